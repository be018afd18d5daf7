"""DictIndex sizes and build speeds beside marisa-trie, dawg2 and the PerfectHashIndex blob.

For each shape and size: blob bytes per key at blocks 32, 256 and 1024; the in-memory build's
MB/s of key text on one thread and on every core; the streamed build's MB/s and its peak memory
above the process's baseline (a child process per streamed build, so one build's pages do not
hide another's). Peers are built over the same keys in the same run.

    scripts/dev-python bench --run python3 bench/dict_bench.py --sizes 1e6
    python3 bench/dict_bench.py --shapes words,urls,paths --sizes 1e6,1e7

The in-memory build takes its thread count from the processors it may run on, so the
1-thread figure runs in a child restricted to one CPU (os.sched_setaffinity).

With --queries it measures the queries instead, per shape and block, unrouted and after
route_microblocks(): id() and key() ns per call (hits and misses), the batched ids_of_bytes
and ids_of_arrow ns per key, prefix and range of 10 results, and iteration ns per key, beside
marisa-trie (Trie: key_id / restore_key / keys by prefix / iteration) and dawg2 (IntDAWG for
ids, CompletionDAWG for prefixes and iteration) on the same keys. Every figure is the best of
a few passes over the same sample, Python's call overhead included for everyone, in the
process's CPU time (the lookups run on the calling thread), so that a busy machine's waits
for a processor do not count.

    scripts/dev-python bench --run python3 bench/dict_bench.py --queries --sizes 1e6
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402

CACHE = Path(__file__).resolve().parent.parent / "build" / "bench" / "corpora"


def keys_of(shape: str, size: int) -> list[str]:
    return corpora.make(shape, size, 0, cache_dir=CACHE).hits.to_pylist()


def key_bytes(keys: list[str]) -> int:
    return sum(len(k.encode()) for k in keys)


def pc_sum_lengths(chunk) -> int:
    import pyarrow.compute as pc

    return pc.sum(pc.binary_length(chunk)).as_py() or 0


def high_water_kib() -> int:
    """This process's peak resident set in KiB. VmHWM starts afresh at exec; ru_maxrss would
    carry the parent's peak into the child (Linux keeps it across execve), which hid the build's
    own peak whenever the parent held more keys than the build needed."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def child(args) -> None:
    """One measured build in this process: prints a JSON line."""
    import quembrel

    if args.child == "stream":
        # Keys drawn lazily from the memory-mapped corpus, so the peak is the build's own.
        hits = corpora.make(args.shape, args.size, 0, cache_dir=CACHE).hits

        def stream():
            for chunk in hits.chunks:
                for at in range(0, len(chunk), 65536):
                    yield from chunk.slice(at, 65536).to_pylist()

        base = high_water_kib()
        with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
            path = os.path.join(tmp, "d.bdx")
            n, s = timed(lambda: quembrel.DictIndex.build_to_file(stream(), path, args.block))
            peak = high_water_kib()
            text = sum(pc_sum_lengths(c) for c in hits.chunks)
            print(json.dumps({"seconds": s, "text": text, "bytes": os.path.getsize(path), "n": n,
                              "peak_kib": peak, "base_kib": base}))
        return
    keys = keys_of(args.shape, args.size)
    text = key_bytes(keys)
    if args.child == "memory":
        if args.one_cpu:
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        d, s = timed(lambda: quembrel.DictIndex(keys, block=args.block))
        print(json.dumps({"seconds": s, "text": text, "bytes": d.serialized_len()}))


def run_child(**kw) -> dict:
    cmd = [sys.executable, __file__, "--child", kw.pop("child")]
    for k, v in kw.items():
        if v is None:
            continue
        if v is True:
            cmd.append(f"--{k.replace('_', '-')}")
        elif v is not False:
            cmd += [f"--{k.replace('_', '-')}", str(v)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def peers(keys: list[str]) -> dict:
    out = {}
    try:
        import marisa_trie

        t, s = timed(lambda: marisa_trie.Trie(keys))
        with tempfile.NamedTemporaryFile() as f:
            t.save(f.name)
            out["marisa-trie"] = (os.path.getsize(f.name), s)
    except ImportError:
        out["marisa-trie"] = None
    try:
        import dawg  # the dawg2 distribution's module

        d, s = timed(lambda: dawg.CompletionDAWG(keys))
        out["dawg2"] = (len(d.tobytes()), s)
    except ImportError:
        out["dawg2"] = None
    import quembrel

    p, s = timed(lambda: quembrel.PerfectHashIndex(keys))
    out["PerfectHashIndex"] = (p.serialized_len(), s)
    return out


# ---- queries ------------------------------------------------------------------------------

SAMPLE = 100_000
PASSES = 3


def best_ns(fn, count: int) -> float:
    """The best of PASSES runs of fn(), in CPU ns per item of its `count`."""
    best = float("inf")
    for _ in range(PASSES):
        t = time.process_time_ns()
        fn()
        best = min(best, time.process_time_ns() - t)
    return best / max(count, 1)


def drain(it) -> None:
    for _ in it:
        pass


def dict_rows(d, hits, misses, ids, prefixes, ranges, hits_arrow) -> dict:
    import collections
    import itertools

    sink = collections.deque(maxlen=0).extend
    n = len(d)
    walk = min(n, 10 * SAMPLE)
    return {
        "id hit": best_ns(lambda: sink(map(d.id, hits)), len(hits)),
        "id miss": best_ns(lambda: sink(map(d.id, misses)), len(misses)),
        "key": best_ns(lambda: sink(map(d.key, ids)), len(ids)),
        "ids_of_bytes": best_ns(lambda: d.ids_of_bytes(hits), len(hits)),
        "ids_of_arrow": best_ns(lambda: d.ids_of_arrow(hits_arrow), len(hits)),
        "prefix 10": best_ns(lambda: sink(d.prefix(p, 10) for p in prefixes), len(prefixes)),
        "range 10": best_ns(lambda: sink(d.range(lo, hi, 10) for lo, hi in ranges), len(ranges)),
        "iter/key": best_ns(lambda: drain(itertools.islice(iter(d), walk)), walk),
    }


def peer_rows(keys, hits, misses, ids, prefixes) -> dict:
    import collections
    import itertools

    sink = collections.deque(maxlen=0).extend
    walk = min(len(keys), 10 * SAMPLE)
    out = {}
    try:
        import marisa_trie

        t = marisa_trie.Trie(keys)
        ids = [i % len(t) for i in ids]
        out["marisa-trie"] = {
            "id hit": best_ns(lambda: sink(map(t.key_id, hits)), len(hits)),
            "id miss": best_ns(lambda: sink(map(t.get, misses)), len(misses)),
            "key": best_ns(lambda: sink(map(t.restore_key, ids)), len(ids)),
            "prefix 10": best_ns(lambda: sink(list(itertools.islice(t.iterkeys(p), 10)) for p in prefixes),
                                 len(prefixes)),
            "iter/key": best_ns(lambda: drain(itertools.islice(t.iteritems(), walk)), walk),
        }
        del t
    except ImportError:
        pass
    try:
        import dawg

        ranked = dawg.IntDAWG(zip(sorted(keys), range(len(keys))))
        completion = dawg.CompletionDAWG(keys)
        out["dawg2"] = {
            "id hit": best_ns(lambda: sink(map(ranked.get, hits)), len(hits)),
            "id miss": best_ns(lambda: sink(map(ranked.get, misses)), len(misses)),
            "prefix 10": best_ns(lambda: sink(list(itertools.islice(completion.iterkeys(p), 10)) for p in prefixes),
                                 len(prefixes)),
            "iter/key": best_ns(lambda: drain(itertools.islice(completion.iterkeys(), walk)), walk),
        }
        del ranked, completion
    except ImportError:
        pass
    return out


COLUMNS = ["id hit", "id miss", "key", "ids_of_bytes", "ids_of_arrow", "prefix 10", "range 10", "iter/key"]


def print_row(name: str, row: dict) -> None:
    cells = " ".join(f"{row[c]:>12.0f}" if c in row else f"{'-':>12}" for c in COLUMNS)
    print(f"{name:24} {cells}")


def query_tables(shapes: list[str], sizes: list[int], blocks: list[int]) -> None:
    import random

    import pyarrow as pa
    import quembrel

    for size in sizes:
        for shape in shapes:
            corpus = corpora.make(shape, size, SAMPLE, cache_dir=CACHE)
            keys = corpus.hits.to_pylist()
            rng = random.Random(1)
            hits = rng.sample(keys, min(SAMPLE, len(keys)))
            misses = corpus.misses.to_pylist()[:SAMPLE]
            ordered = sorted(keys)
            ids = [rng.randrange(len(keys)) for _ in range(SAMPLE)]
            # Prefixes and ranges that hold at least 10 keys: a key's start, and the key 10 ranks on.
            starts = [rng.randrange(len(ordered) - 20) for _ in range(SAMPLE // 10)]
            prefixes = [ordered[i][: max(1, len(ordered[i]) * 2 // 3)] for i in starts]
            ranges = [(ordered[i], ordered[i + 15]) for i in starts]
            hits_arrow = pa.array(hits, pa.utf8())
            print(f"\n## queries: {shape}, {size:,} keys (ns per call or per key)")
            print(f"{'':24} " + " ".join(f"{c:>12}" for c in COLUMNS))
            results = {}
            for block in blocks:
                d = quembrel.DictIndex(keys, block=block)
                results[block] = dict_rows(d, hits, misses, ids, prefixes, ranges, hits_arrow)
                print_row(f"DictIndex {block}", results[block])
                words = d.route_microblocks()
                results[(block, "routed")] = dict_rows(d, hits, misses, ids, prefixes, ranges, hits_arrow)
                print_row(f"DictIndex {block} routed", results[(block, "routed")])
                print(f"{'':24} route words {words / len(keys):.2f} B/key; routed id hit "
                      f"{1 - results[(block, 'routed')]['id hit'] / results[block]['id hit']:+.0%} time saved")
                del d
            peers_ = peer_rows(keys, hits, misses, ids, prefixes)
            for name, row in peers_.items():
                print_row(name, row)
            marisa = peers_.get("marisa-trie")
            if marisa and 256 in results:
                r = results[256]
                print(f"block 256 / marisa-trie: id hit {r['id hit'] / marisa['id hit']:.2f}, id miss "
                      f"{r['id miss'] / marisa['id miss']:.2f}, key {r['key'] / marisa['key']:.2f} (goal <= 0.5)")
            for block in blocks:
                r = results[block]
                print(f"block {block}: single / batched id: ids_of_bytes {r['id hit'] / r['ids_of_bytes']:.1f}x, "
                      f"ids_of_arrow {r['id hit'] / r['ids_of_arrow']:.1f}x (goal >= 3)")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--shapes", default="words,urls,paths")
    ap.add_argument("--sizes", default="1e6")
    ap.add_argument("--blocks", default="32,256,1024")
    ap.add_argument("--tmp", default=None, help="where the streamed builds write (default: the system's)")
    ap.add_argument("--child", default=None)
    ap.add_argument("--shape")
    ap.add_argument("--size", type=int)
    ap.add_argument("--block", type=int, default=256)
    ap.add_argument("--one-cpu", action="store_true")
    ap.add_argument("--queries", action="store_true", help="measure the queries instead of the builds")
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    blocks = [int(b) for b in args.blocks.split(",")]
    if args.queries:
        query_tables(args.shapes.split(","), [int(float(s)) for s in args.sizes.split(",")], blocks)
        return
    print(f"cores: {len(os.sched_getaffinity(0))}")
    for size in (int(float(s)) for s in args.sizes.split(",")):
        for shape in args.shapes.split(","):
            keys = keys_of(shape, size)
            text = key_bytes(keys)
            print(f"\n## {shape}, {size:,} keys, {text / size:.1f} B/key of text")
            rows = {}
            for block in blocks:
                all_cores = run_child(child="memory", shape=shape, size=size, block=block)
                one = run_child(child="memory", shape=shape, size=size, block=block, one_cpu=True)
                streamed = run_child(child="stream", shape=shape, size=size, block=block, tmp=args.tmp)
                assert streamed["bytes"] == all_cores["bytes"], "streamed and in-memory blobs differ in size"
                rows[block] = (all_cores, one, streamed)
                mb = text / 1e6
                print(f"block {block:4}: {all_cores['bytes'] / size:6.3f} B/key | in memory "
                      f"{mb / one['seconds']:7.1f} MB/s 1 thread, {mb / all_cores['seconds']:7.1f} MB/s all | "
                      f"streamed {mb / streamed['seconds']:6.1f} MB/s, peak "
                      f"{(streamed['peak_kib'] - streamed['base_kib']) / 1024:7.1f} MiB above the keys")
            del keys
            peer = peers(keys_of(shape, size))
            for name, got in peer.items():
                if got is None:
                    print(f"{name:17}: not installed")
                    continue
                nbytes, seconds = got
                print(f"{name:17}: {nbytes / size:6.3f} B/key, built in {seconds:6.2f} s")
            marisa = peer.get("marisa-trie")
            if marisa:
                ratio = rows[1024][0]["bytes"] / marisa[0] if 1024 in rows else float("nan")
                print(f"block 1024 / marisa-trie: {ratio:.3f} (goal <= 0.8)")


if __name__ == "__main__":
    main()
