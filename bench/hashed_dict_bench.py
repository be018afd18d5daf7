"""HashedDictIndex lookup costs beside the DictIndex it rides on.

For each shape: ns per key of the sidecar's single-key `id` (a Python loop over member keys,
so the interpreter's call is in the figure), of `id_unchecked`, of the batched `ids_of_bytes`
and `ids_of_arrow`, at 0 and 8 fingerprint bits (at 0 the checked lookups are the
dictionary's own search), and the dictionary's own `id` when it has one; plus the sidecar's
bytes per key beyond the dictionary's blob. Medians of a few repetitions in the process's CPU
time (--clock wall for elapsed time); nothing asserted.

    scripts/dev-python bench --run python3 bench/hashed_dict_bench.py --size 1e6
    python3 bench/hashed_dict_bench.py --shapes words,urls,paths --size 1e6 --repeat 5

With --cache DIR (the directory dict_bench.py --queries --cache uses) the dictionary at
--block and the sidecar blobs come from DIR, built there only when missing; "build s" is
then the recorded build time of the sidecar. The keys are the corpus dict_bench.py's queries
use (its misses set aside), so the two benchmarks share the dictionary's blob. --size takes
a comma-separated list.

    scripts/dev-python bench --run python3 bench/hashed_dict_bench.py --size 1e6,1e7 \
        --cache ~/.cache/quembrel-bench
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dict_bench  # noqa: E402
import index_cache  # noqa: E402

SAMPLE = 200_000  # keys per timed pass


# The lookups run on the calling thread, so the process's CPU time is their cost without the
# waits for a processor that a shared machine adds; --clock wall gives the elapsed time.
CLOCKS = {"cpu": time.process_time_ns, "wall": time.perf_counter_ns}
clock = CLOCKS["cpu"]


def median_ns_per_key(fn, keys, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t = clock()
        fn(keys)
        times.append(clock() - t)
    return statistics.median(times) / max(len(keys), 1)


def loop(method):
    def run(keys):
        for k in keys:
            method(k)
    return run


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shapes", default="words,urls,paths")
    ap.add_argument("--size", default="1e6", help="key counts, comma-separated")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--bits", default="0,8", help="fingerprint bits, comma-separated")
    ap.add_argument("--block", type=int, default=dict_bench.SIDECAR_BLOCK)
    ap.add_argument("--cache", default=None, metavar="DIR", help="load (or build and keep) the indexes in DIR")
    ap.add_argument("--rebuild", action="store_true", help="build the cached indexes afresh")
    ap.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                    help="time lookups in the process's CPU time (default) or elapsed time")
    args = ap.parse_args()
    global clock
    clock = CLOCKS[args.clock]

    import pyarrow as pa

    cache = index_cache.IndexCache(args.cache, rebuild=args.rebuild)
    started = index_cache.load_average()
    rows = []
    for size in (int(float(s)) for s in args.size.split(",")):
        for shape in args.shapes.split(","):
            corpus = cache.corpus(shape, size, dict_bench.SAMPLE)
            keys = index_cache.Keys(corpus)
            dictionary, _ = index_cache.dict_index(cache, shape, size, keys, args.block)
            sample = corpus.hits.slice(0, SAMPLE).to_pylist()
            column = pa.chunked_array([pa.array(sample, type=pa.string())])
            dict_ns = median_ns_per_key(loop(dictionary.id), sample, args.repeat)
            for bits in (int(b) for b in args.bits.split(",")):
                side, record = index_cache.hashed_dict(cache, shape, size, keys, args.block, bits, dictionary)
                extra = (side.serialized_len() - dictionary.serialized_len()) / size
                rows.append((
                    shape, bits, size, record["build_s"],
                    extra,
                    median_ns_per_key(loop(side.id), sample, args.repeat),
                    median_ns_per_key(loop(side.id_unchecked), sample, args.repeat),
                    median_ns_per_key(side.ids_of_bytes, sample, args.repeat),
                    median_ns_per_key(lambda _: side.ids_of_arrow(column), sample, args.repeat),
                    dict_ns,
                    index_cache.load_average(),
                ))
                del side
            del dictionary
            keys.drop()

    head = ("shape", "bits", "keys", "build s", "B/key extra", "id ns", "unchecked ns", "batch ns", "arrow ns",
            "dict id ns", "load average")
    print(" | ".join(head))
    for r in rows:
        print(f"{r[0]} | {r[1]} | {r[2]} | {r[3]:.2f} | {r[4]:.2f} | {r[5]:.0f} | {r[6]:.0f} | {r[7]:.0f} | "
              f"{r[8]:.0f} | {r[9]:.0f} | {r[10]}")
    print(f"\nblock {args.block}; {args.clock} time, median of {args.repeat}; load average {started} at start, "
          f"{index_cache.load_average()} at end")


if __name__ == "__main__":
    main()
