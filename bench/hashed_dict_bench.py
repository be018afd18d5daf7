"""HashedDictIndex lookup costs beside the DictIndex it rides on.

For each shape: ns per key of the sidecar's single-key `id` (a Python loop over member keys,
so the interpreter's call is in the figure), of `id_unchecked`, of the batched `ids_of_bytes`
and `ids_of_arrow`, at 0 and 8 fingerprint bits (at 0 the checked lookups are the
dictionary's own search), and the dictionary's own `id` when it has one; plus the sidecar's
bytes per key beyond the dictionary's blob. Medians of a few repetitions; nothing asserted.

    scripts/dev-python bench --run python3 bench/hashed_dict_bench.py --size 1e6
    python3 bench/hashed_dict_bench.py --shapes words,urls,paths --size 1e6 --repeat 5
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402

CACHE = Path(__file__).resolve().parent.parent / "build" / "bench" / "corpora"
SAMPLE = 200_000  # keys per timed pass


def median_ns_per_key(fn, keys, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn(keys)
        times.append(time.perf_counter() - t)
    return statistics.median(times) / max(len(keys), 1) * 1e9


def loop(method):
    def run(keys):
        for k in keys:
            method(k)
    return run


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shapes", default="words,urls,paths")
    ap.add_argument("--size", type=float, default=1e6)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    import pyarrow as pa

    from quembrel import DictIndex, HashedDictIndex

    size = int(args.size)
    rows = []
    for shape in args.shapes.split(","):
        corpus = corpora.make(shape, size, 0, cache_dir=CACHE)
        keys = corpus.hits.to_pylist()
        dictionary = DictIndex(keys)
        sample = keys[:SAMPLE]
        column = pa.chunked_array([pa.array(sample, type=pa.string())])
        dict_id = getattr(dictionary, "id", None)
        dict_ns = median_ns_per_key(loop(dict_id), sample, args.repeat) if dict_id else float("nan")
        for bits in (0, 8):
            t = time.perf_counter()
            side = HashedDictIndex.from_dict(dictionary, bits)
            build_s = time.perf_counter() - t
            extra = (side.serialized_len() - dictionary.serialized_len()) / len(keys)
            rows.append((
                shape, bits, len(keys), build_s,
                extra,
                median_ns_per_key(loop(side.id), sample, args.repeat),
                median_ns_per_key(loop(side.id_unchecked), sample, args.repeat),
                median_ns_per_key(side.ids_of_bytes, sample, args.repeat),
                median_ns_per_key(lambda _: side.ids_of_arrow(column), sample, args.repeat),
                dict_ns,
            ))

    head = ("shape", "bits", "keys", "build s", "B/key extra", "id ns", "unchecked ns", "batch ns", "arrow ns",
            "dict id ns")
    print(" | ".join(head))
    for r in rows:
        print(f"{r[0]} | {r[1]} | {r[2]} | {r[3]:.2f} | {r[4]:.2f} | {r[5]:.0f} | {r[6]:.0f} | {r[7]:.0f} | "
              f"{r[8]:.0f} | {r[9]:.0f}")


if __name__ == "__main__":
    main()
