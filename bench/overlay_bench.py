#!/usr/bin/env python3
"""The Overlay over a large base, beside the bare base and a Python dict with the same edits.

    scripts/dev-python bench --run python3 bench/overlay_bench.py [--keys 1e6] [--adds 1e5]

For each base kind (StringIndex, PerfectHashIndex, CompactHashIndex): `add` of new keys, `id` of base keys, of added keys and of misses,
`compact()`, `to_bytes()` and `from_bytes()`. Beside them: the bare base's `id` of the same
base keys, a dict store, and a dict's lookups. Medians of --repeats rounds; nothing asserted.
"""

from __future__ import annotations

import argparse
import statistics
import time

from quembrel import CompactHashIndex, Overlay, PerfectHashIndex, StringIndex


def keys_of(n: int, prefix: str) -> list[str]:
    return [f"{prefix}{i:08x}/item" for i in range(n)]


def per_key_ns(fn, keys, repeats):
    samples = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn(keys)
        samples.append((time.perf_counter() - t) * 1e9 / len(keys))
    return statistics.median(samples)


def seconds(fn, repeats):
    samples = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples)


def lookups(lookup):
    def run(keys):
        for k in keys:
            lookup(k)

    return run


def bench_kind(name, make_base, base_keys, new_keys, misses, repeats):
    base = make_base(base_keys)
    probes = base_keys[:: max(1, len(base_keys) // len(new_keys))][: len(new_keys)]
    rows = {}

    # add: a fresh overlay per round, so every key is new each time.
    samples = []
    for _ in range(repeats):
        o = Overlay(base)
        add = o.add
        t = time.perf_counter()
        for k in new_keys:
            add(k)
        samples.append((time.perf_counter() - t) * 1e9 / len(new_keys))
    rows["add (new key)"] = statistics.median(samples)

    def base_id_then_store(keys):
        d = {}
        base_id = base.id
        for k in keys:
            base_id(k)
            d[k] = len(d)

    rows["  base.id + dict store"] = per_key_ns(base_id_then_store, new_keys, repeats)
    rows["id, base hit"] = per_key_ns(lookups(o.id), probes, repeats)
    rows["  bare base.id, hit"] = per_key_ns(lookups(base.id), probes, repeats)
    rows["id, added hit"] = per_key_ns(lookups(o.id), new_keys, repeats)
    rows["id, miss"] = per_key_ns(lookups(o.id), misses, repeats)

    d = {k: i for i, k in enumerate(base_keys)}
    for k in new_keys:
        d[k] = len(d)
    rows["  dict.get, base hit"] = per_key_ns(lookups(d.get), probes, repeats)
    rows["  dict.get, added hit"] = per_key_ns(lookups(d.get), new_keys, repeats)
    rows["  dict.get, miss"] = per_key_ns(lookups(d.get), misses, repeats)

    for k in new_keys[::10]:
        o.remove(k)
    secs = {}
    if name in ("StringIndex", "PerfectHashIndex"):  # the kinds that store their keys
        secs["compact()"] = seconds(o.compact, repeats)
    blob = o.to_bytes()
    secs["to_bytes()"] = seconds(o.to_bytes, repeats)
    secs["from_bytes()"] = seconds(lambda: Overlay.from_bytes(blob, type(base)), repeats)
    return rows, secs, len(blob)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=float, default=1e6)
    ap.add_argument("--adds", type=float, default=1e5)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    n, m = int(args.keys), int(args.adds)
    base_keys = keys_of(n, "base-")
    new_keys = keys_of(m, "new-")
    misses = keys_of(m, "miss-")
    kinds = [("StringIndex", StringIndex), ("PerfectHashIndex", PerfectHashIndex), ("CompactHashIndex", CompactHashIndex)]
    print(f"base: {n:,} keys; {m:,} additions; median of {args.repeats}")
    for name, cls in kinds:
        rows, secs, blob_len = bench_kind(name, cls, base_keys, new_keys, misses, args.repeats)
        print(f"\n## Overlay over {name} (blob {blob_len:,} bytes)\n")
        print("| figure | ns/key |\n|---|---:|")
        for label, v in rows.items():
            print(f"| {label} | {v:.0f} |")
        base_ratio = rows["id, base hit"] / rows["  bare base.id, hit"]
        add_ratio = rows["add (new key)"] / rows["  base.id + dict store"]
        print(f"| id on base keys / bare base | {base_ratio:.2f}x (goal 1.3x) |")
        print(f"| add / (base.id + dict store) | {add_ratio:.2f}x (goal 2x) |")
        print("\n| operation | seconds |\n|---|---:|")
        for label, v in secs.items():
            print(f"| {label} | {v:.3f} |")


if __name__ == "__main__":
    main()
