"""Time and peak memory of one hash index kind's build and batched lookups, in a process of its
own, so that two builds of the module can be compared call for call (farm-bench --vs runs two
of these in turn).

    MALLOC_MMAP_THRESHOLD_=131072 python3 bench/batch_probe.py KIND N [METHOD ...] [--rounds R]

KIND is perfect, perfect-fp, compact or closed; N the key count (the queries are the N keys in
build order, a fifth of them replaced by strangers). METHODs are among ids_of_bytes, ids_into,
ids_of_arrow and ids_into_arrow (all by default), and build (the build again, fastest round). Prints one JSON object: the build's seconds
and, per method, the fastest round's nanoseconds per key and how far the first call raised
the process's peak resident memory above what it held when the call began (the peak is reset
through /proc/self/clear_refs). Memory is only meaningful for a method measured first in its
process and with the allocator's mmap threshold fixed as above, so that freed buffers leave the
resident set instead of being reused unseen.
"""

from __future__ import annotations

import gc
import json
import random
import sys
import time

import numpy as np
import pyarrow as pa

from quembrel._core import ClosedHashIndex, CompactHashIndex, PerfectHashIndex

KINDS = {
    "perfect": lambda keys: PerfectHashIndex(keys),
    "perfect-fp": lambda keys: PerfectHashIndex(keys, fingerprints=True),
    "compact": lambda keys: CompactHashIndex(keys),
    "closed": lambda keys: ClosedHashIndex(keys),
}


def status_bytes(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measure(call, arg, rounds: int, count: int) -> dict:
    best = float("inf")
    growth = None
    for _ in range(rounds):
        gc.collect()
        reset_peak()
        before = status_bytes("VmRSS")
        start = time.perf_counter()
        result = call(arg)
        seconds = time.perf_counter() - start
        if growth is None:
            growth = status_bytes("VmHWM") - before
        del result
        best = min(best, seconds)
    return {"ns_per_key": best * 1e9 / max(count, 1), "peak_growth_mb": growth / 2**20}


METHODS = ("ids_of_bytes", "ids_into", "ids_of_arrow", "ids_into_arrow")


def main() -> int:
    args = sys.argv[1:]
    rounds = 3
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    kind, n = args[0], int(float(args[1]))
    methods = args[2:] or list(METHODS)
    rng = random.Random(1)
    keys = [f"{rng.getrandbits(36):x}/{i}" for i in range(n)]
    start = time.perf_counter()
    index = KINDS[kind](keys)
    build = time.perf_counter() - start
    queries = [k if i % 5 else f"~{k}" for i, k in enumerate(keys)]
    del keys
    column = pa.array(queries, pa.string())
    out = np.zeros(n, dtype=np.uint32)  # touched now, so that its pages are not counted later
    calls = {
        "ids_of_bytes": (index.ids_of_bytes, queries),
        "ids_into": (lambda q: index.ids_into(q, out), queries),
        "ids_of_arrow": (index.ids_of_arrow, column),
        "ids_into_arrow": (lambda c: index.ids_into_arrow(c, out), column),
    }
    figures = {
        "kind": kind,
        "n": n,
        "column_mb": column.nbytes / 2**20,
        "result_mb": n * 4 / 2**20,
        "build_s": build,
    }
    for method in methods:
        if method == "build":
            rounds_s = []
            for _ in range(rounds):
                gc.collect()
                start = time.perf_counter()
                again = KINDS[kind](queries)
                rounds_s.append(time.perf_counter() - start)
                del again
            figures["build"] = {"s_min": min(rounds_s), "s_all": rounds_s}
            continue
        call, arg = calls[method]
        figures[method] = measure(call, arg, rounds, n)
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
