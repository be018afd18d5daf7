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

With --cache DIR the indexes the queries run on (DictIndex blobs per shape, size and block,
marisa-trie's trie and dawg2's two DAWGs) and the corpora and query samples are kept in DIR:
a run builds only what DIR lacks and loads the rest, so a new build of quembrel is measured
against the same blobs and peers without building them again (the blob format being the
same). --prepare builds what is missing and measures nothing, with the HashedDictIndex blobs
that hashed_dict_bench.py --cache DIR reads (block 256, --sidecar-bits). After the per-shape
tables come the ratios the goals are stated in, and one markdown table of every case with
unrouted / routed figures in each cell; --json FILE keeps the figures.

    taskset -c 2-7 scripts/dev-python bench --run python3 bench/dict_bench.py --queries \
        --sizes 1e6,1e7 --cache ~/.cache/quembrel-bench --prepare
    scripts/dev-python bench --run python3 bench/dict_bench.py --queries --sizes 1e7 \
        --cache ~/.cache/quembrel-bench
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
import index_cache  # noqa: E402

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


def dict_rows(d, sample: dict) -> dict:
    import collections
    import itertools

    sink = collections.deque(maxlen=0).extend
    hits, misses, ids = sample["hits"], sample["misses"], sample["ids"]
    prefixes, ranges, hits_arrow = sample["prefixes"], sample["ranges"], sample["hits_arrow"]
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


def peer_rows(cache: index_cache.IndexCache, shape: str, size: int, keys: index_cache.Keys,
              sample: dict) -> dict:
    import collections
    import itertools

    sink = collections.deque(maxlen=0).extend
    hits, misses, prefixes = sample["hits"], sample["misses"], sample["prefixes"]
    walk = min(size, 10 * SAMPLE)
    out = {}
    try:
        import marisa_trie  # noqa: F401

        t, _ = index_cache.marisa(cache, shape, size, keys)
        ids = [i % len(t) for i in sample["ids"]]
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
        import dawg  # noqa: F401

        ranked, _ = index_cache.dawg_ranked(cache, shape, size, keys)
        out["dawg2"] = {
            "id hit": best_ns(lambda: sink(map(ranked.get, hits)), len(hits)),
            "id miss": best_ns(lambda: sink(map(ranked.get, misses)), len(misses)),
        }
        del ranked
        completion, _ = index_cache.dawg_completion(cache, shape, size, keys)
        out["dawg2"].update({
            "prefix 10": best_ns(lambda: sink(list(itertools.islice(completion.iterkeys(p), 10)) for p in prefixes),
                                 len(prefixes)),
            "iter/key": best_ns(lambda: drain(itertools.islice(completion.iterkeys(), walk)), walk),
        })
        del completion
    except ImportError:
        pass
    return out


COLUMNS = ["id hit", "id miss", "key", "ids_of_bytes", "ids_of_arrow", "prefix 10", "range 10", "iter/key"]


def print_row(name: str, row: dict) -> None:
    cells = " ".join(f"{row[c]:>12.0f}" if c in row else f"{'-':>12}" for c in COLUMNS)
    print(f"{name:24} {cells}", flush=True)


def query_sample(corpus) -> dict:
    """The queries every subject answers: SAMPLE member keys drawn at random, SAMPLE misses,
    SAMPLE random ids, and SAMPLE / 10 prefixes and ranges that hold at least 10 keys each (a
    key's first two thirds, and the span from a key to the key 15 ranks on). The keys are
    drawn from the Arrow column by position, so the full corpus never becomes Python strings;
    the draws are those a shuffled list of the keys would give."""
    import random

    import pyarrow as pa
    import pyarrow.compute as pc

    hits_column = corpus.hits
    n = len(hits_column)
    rng = random.Random(1)
    hits = hits_column.take(pa.array(rng.sample(range(n), min(SAMPLE, n)), pa.int64())).to_pylist()
    misses = corpus.misses.slice(0, SAMPLE).to_pylist()
    ids = [rng.randrange(n) for _ in range(SAMPLE)]
    starts = [rng.randrange(n - 20) for _ in range(SAMPLE // 10)]
    # Byte order of UTF-8 is the code-point order Python's sorted() gives.
    order = pc.sort_indices(hits_column)
    firsts = hits_column.take(order.take(pa.array(starts, pa.int64()))).to_pylist()
    lasts = hits_column.take(order.take(pa.array([i + 15 for i in starts], pa.int64()))).to_pylist()
    return {
        "hits": hits,
        "misses": misses,
        "ids": ids,
        "prefixes": [k[: max(1, len(k) * 2 // 3)] for k in firsts],
        "ranges": list(zip(firsts, lasts)),
    }


def prepare_queries(cache: index_cache.IndexCache, shape: str, size: int):
    """The corpus, its query sample, and the lazily made key list the builds need."""
    corpus = cache.corpus(shape, size, SAMPLE)
    sample = cache.value(shape, size, f"queries-{SAMPLE}.pickle", lambda: query_sample(corpus))
    return corpus, sample, index_cache.Keys(corpus)


def build_cache(cache: index_cache.IndexCache, shapes: list[str], sizes: list[int], blocks: list[int],
                sidecar_bits: list[int]) -> None:
    """Builds whatever the query runs would load and the cache lacks, one index at a time."""
    for size in sizes:
        for shape in shapes:
            _, _, keys = prepare_queries(cache, shape, size)
            made = []

            def note(name, record):
                made.append(f"{name} cached" if record["cached"] else f"{name} built in {record['build_s']:.1f} s")

            for block in blocks:
                _, record = index_cache.dict_index(cache, shape, size, keys, block)
                note(f"dict b{block}", record)
            for bits in sidecar_bits:
                _, record = index_cache.hashed_dict(cache, shape, size, keys, SIDECAR_BLOCK, bits)
                note(f"sidecar f{bits}", record)
            for name, get in (("marisa-trie", index_cache.marisa), ("dawg2 ranks", index_cache.dawg_ranked),
                              ("dawg2 completion", index_cache.dawg_completion)):
                try:
                    _, record = get(cache, shape, size, keys)
                    note(name, record)
                except ImportError:
                    made.append(f"{name} not installed")
            keys.drop()
            print(f"{shape} {size:,}: " + "; ".join(made) + f" (load average {index_cache.load_average()})",
                  flush=True)


SIDECAR_BLOCK = 256


def query_tables(cache: index_cache.IndexCache, shapes: list[str], sizes: list[int],
                 blocks: list[int]) -> dict:
    import pyarrow as pa

    results = {}
    for size in sizes:
        for shape in shapes:
            _, sample, keys = prepare_queries(cache, shape, size)
            sample = dict(sample, hits_arrow=pa.array(sample["hits"], pa.utf8()))
            load_start = index_cache.load_average()
            print(f"\n## queries: {shape}, {size:,} keys (ns per call or per key; load average {load_start})")
            print(f"{'':24} " + " ".join(f"{c:>12}" for c in COLUMNS))
            case = {"shape": shape, "size": size, "blocks": {}, "routed": {}, "route_bpk": {}}
            for block in blocks:
                d, _ = index_cache.dict_index(cache, shape, size, keys, block)
                plain = case["blocks"][block] = dict_rows(d, sample)
                print_row(f"DictIndex {block}", plain)
                words = d.route_microblocks()
                routed = case["routed"][block] = dict_rows(d, sample)
                case["route_bpk"][block] = words / len(d)
                print_row(f"DictIndex {block} routed", routed)
                print(f"{'':24} route words {words / len(d):.2f} B/key; routed id hit "
                      f"{1 - routed['id hit'] / plain['id hit']:+.0%} time saved")
                del d
            case["peers"] = peer_rows(cache, shape, size, keys, sample)
            keys.drop()
            for name, row in case["peers"].items():
                print_row(name, row)
            case["load_average"] = [load_start, index_cache.load_average()]
            results[(size, shape)] = case
            for line in ratio_lines(case):
                print(line)
    return results


def ratio(a: float | None, b: float | None) -> float | None:
    return a / b if a is not None and b else None


def goals(case: dict) -> dict:
    """The figures the goals are stated in, at block 256 (None where a figure is missing)."""
    plain, routed = case["blocks"].get(256), case["routed"].get(256)
    marisa = case["peers"].get("marisa-trie", {})
    out = {}
    if plain is None:
        return out
    for col in ("id hit", "id miss", "key"):
        out[f"{col} / marisa"] = (ratio(plain[col], marisa.get(col)), ratio(routed[col], marisa.get(col)))
    for col in ("ids_of_bytes", "ids_of_arrow"):
        # ns per key batched over ns per single id(): at most 1/3 meets "3x faster".
        out[f"{col} / id hit"] = (ratio(plain[col], plain["id hit"]), ratio(routed[col], routed["id hit"]))
    for col in ("id hit", "id miss"):
        out[f"route saves {col}"] = 1 - routed[col] / plain[col]
    return out


def ratio_lines(case: dict) -> list[str]:
    lines = []
    marisa = case["peers"].get("marisa-trie")
    if marisa and 256 in case["blocks"]:
        for label, row in (("", case["blocks"][256]), (" routed", case["routed"][256])):
            lines.append(f"block 256{label} / marisa-trie: id hit {row['id hit'] / marisa['id hit']:.2f}, id miss "
                         f"{row['id miss'] / marisa['id miss']:.2f}, key {row['key'] / marisa['key']:.2f} (goal <= 0.5)")
    for block, row in case["blocks"].items():
        r = case["routed"][block]
        lines.append(f"block {block}: batched / single id() ns: ids_of_bytes {row['ids_of_bytes'] / row['id hit']:.2f} "
                     f"({row['id hit'] / row['ids_of_bytes']:.1f}x) / r {r['ids_of_bytes'] / r['id hit']:.2f}, "
                     f"ids_of_arrow {row['ids_of_arrow'] / row['id hit']:.2f} ({row['id hit'] / row['ids_of_arrow']:.1f}x)"
                     f" / r {r['ids_of_arrow'] / r['id hit']:.2f} (goal <= 0.33, 3x)")
        lines.append(f"block {block}: route_microblocks() saves id hit {1 - r['id hit'] / row['id hit']:+.0%}, "
                     f"id miss {1 - r['id miss'] / row['id miss']:+.0%}, key {1 - r['key'] / row['key']:+.0%}")
    return lines


def cell(plain: dict | None, routed: dict | None, col: str) -> str:
    def one(row):
        return f"{row[col]:.0f}" if row and col in row else "-"

    if routed is None:
        return one(plain)
    return f"{one(plain)} / {one(routed)}"


def markdown(results: dict) -> list[str]:
    """Every case as one table: a row per shape and block, unrouted / routed in each cell, and
    the peers' row (marisa-trie / dawg2); then the goals' ratios at block 256."""
    cols = ["id hit", "id miss", "key", "ids_of_bytes", "ids_of_arrow", "prefix 10", "range 10", "iter/key"]
    out = []
    for size in sorted({s for s, _ in results}):
        out += ["", f"### {size:,} keys (CPU ns per call or per key, best of {PASSES}; \"/ r\" is after "
                "route_microblocks())", "",
                "| shape, block | " + " | ".join(c if c != "iter/key" else "iteration" for c in cols) + " |",
                "|---|" + "---|" * len(cols)]
        for (s, shape), case in results.items():
            if s != size:
                continue
            for block in case["blocks"]:
                out.append(f"| {shape} {block} / r | " + " | ".join(
                    cell(case["blocks"][block], case["routed"][block], c) for c in cols) + " |")
            peers = case["peers"]
            if peers:
                out.append(f"| {shape} marisa-trie / dawg2 | " + " | ".join(
                    cell(peers.get("marisa-trie"), peers.get("dawg2"), c) for c in cols) + " |")
        out += ["", f"Goals at {size:,} keys, block 256 (unrouted / routed): id() and key() over marisa-trie's "
                "(goal <= 0.5); batched ns per key over single id() ns (goal <= 0.33, i.e. 3x faster); time "
                "route_microblocks() saves on id() (goal: its docstring's 19-31 % at 10^6, 13-22 % at 10^7).", "",
                "| shape | id hit / marisa | id miss / marisa | key / marisa | ids_of_bytes / id | "
                "ids_of_arrow / id | route saves id hit | route saves id miss | load average |",
                "|---|---|---|---|---|---|---|---|---|"]
        for (s, shape), case in results.items():
            if s != size:
                continue
            g = goals(case)
            if not g:
                continue

            def pair(v):
                return " / ".join("-" if x is None else f"{x:.2f}" for x in v)

            out.append(f"| {shape} | {pair(g['id hit / marisa'])} | {pair(g['id miss / marisa'])} | "
                       f"{pair(g['key / marisa'])} | {pair(g['ids_of_bytes / id hit'])} | "
                       f"{pair(g['ids_of_arrow / id hit'])} | {g['route saves id hit']:+.0%} | "
                       f"{g['route saves id miss']:+.0%} | {' → '.join(case['load_average'])} |")
    return out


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
    ap.add_argument("--cache", default=None, metavar="DIR",
                    help="with --queries: keep the built indexes (and corpora) in DIR and load them from there")
    ap.add_argument("--prepare", action="store_true",
                    help="with --queries --cache: build what the cache lacks, measure nothing")
    ap.add_argument("--rebuild", action="store_true", help="build the cached indexes afresh")
    ap.add_argument("--sidecar-bits", default="0,8",
                    help="with --prepare: the fingerprint bits of the HashedDictIndex blobs to cache too")
    ap.add_argument("--json", default=None, metavar="FILE", help="with --queries: write the figures to FILE")
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    blocks = [int(b) for b in args.blocks.split(",")]
    if args.queries:
        cache = index_cache.IndexCache(args.cache, rebuild=args.rebuild)
        shapes, sizes = args.shapes.split(","), [int(float(s)) for s in args.sizes.split(",")]
        if args.prepare:
            if not args.cache:
                ap.error("--prepare needs --cache")
            bits = [int(b) for b in args.sidecar_bits.split(",") if b]
            build_cache(cache, shapes, sizes, blocks, bits)
            return
        started = index_cache.load_average()
        results = query_tables(cache, shapes, sizes, blocks)
        print("\n".join(markdown(results)))
        print(f"\nload average {started} at start, {index_cache.load_average()} at end")
        if args.json:
            with open(args.json, "w") as f:
                json.dump([dict(case, blocks={str(b): r for b, r in case["blocks"].items()},
                                routed={str(b): r for b, r in case["routed"].items()})
                           for case in results.values()], f, indent=1)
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
