"""StringIndex query costs beside marisa-trie and dawg2, over the same keys in one run.

For each shape and size, nanoseconds per call of:
- id: the id of a present key (`StringIndex.id`, marisa `key_id`, dawg2 `IntCompletionDAWG[k]`
  holding each key's rank);
- miss: the same for an absent key (marisa and dawg2 raise KeyError, which is caught);
- key: the key of an id (`StringIndex.key`, marisa `restore_key`; dawg2 has no reverse lookup);
- prefix: every (key, id) pair under a prefix, a present key less its last two characters
  (the whole key when it has at most four) (`StringIndex.prefix`, marisa `items`, dawg2 `items`);
- fuzzy1, fuzzy2: every key within edit distance 1 and 2 of a present key (StringIndex alone:
  neither peer searches by edit distance); a query whose automaton passes its state limit (a
  long key at distance 2) is left out of the timed set, and the report counts them;
and the blob's bytes per key and the build's seconds. Medians of --repeats rounds; every
subject answers the same queries. Peers that are not installed are skipped.

    scripts/dev-python bench --run python3 bench/string_index_bench.py --sizes 1e6
    python3 bench/string_index_bench.py --shapes words,urls,paths --sizes 1e5,1e6
"""

from __future__ import annotations

import argparse
import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402
from report import number  # noqa: E402

CACHE = Path(__file__).resolve().parent.parent / "build" / "bench" / "corpora"
FIGURES = ["id", "miss", "key", "prefix", "fuzzy1", "fuzzy2", "bytes/key", "build s"]
QUERIES = {"id": 200_000, "miss": 200_000, "key": 200_000, "prefix": 20_000, "fuzzy1": 2_000, "fuzzy2": 300}


def per_call_ns(fn, args) -> float:
    t = time.perf_counter()
    for a in args:
        fn(a)
    return (time.perf_counter() - t) * 1e9 / max(1, len(args))


def catching(fn):
    def call(a):
        try:
            return fn(a)
        except KeyError:
            return None

    return call


def subjects(keys: list[str]):
    """(name, build, {figure: per-query callable of the built object}) for every subject here."""
    import quembrel

    out = [("StringIndex", lambda: quembrel.StringIndex(keys), lambda ix: {
        "id": ix.id, "miss": ix.id, "key": ix.key, "prefix": ix.prefix,
        "fuzzy1": lambda q: ix.fuzzy(q, 1), "fuzzy2": lambda q: ix.fuzzy(q, 2),
        "bytes/key": lambda: ix.serialized_len(),
    })]
    try:
        import marisa_trie

        out.append(("marisa-trie", lambda: marisa_trie.Trie(keys), lambda t: {
            "id": t.key_id, "miss": catching(t.key_id), "key": t.restore_key, "prefix": t.items,
            "bytes/key": lambda: len(t.tobytes()),
        }))
    except ImportError:
        print("marisa-trie is not installed: skipped", file=sys.stderr)
    try:
        import dawg  # the dawg2 distribution's module

        ranked = sorted(keys)
        out.append(("dawg2", lambda: dawg.IntCompletionDAWG(zip(ranked, range(len(ranked)))), lambda d: {
            "id": d.__getitem__, "miss": catching(d.__getitem__), "prefix": d.items,
            "bytes/key": lambda: len(d.tobytes()),
        }))
    except ImportError:
        print("dawg2 is not installed: skipped", file=sys.stderr)
    return out


def bounded(index, query: str, distance: int) -> bool:
    try:
        index.fuzzy(query, distance, 0)  # builds the automaton, walks nothing
        return True
    except ValueError:
        return False


def queries(keys: list[str], misses: list[str], ids: int, seed: int) -> dict[str, list]:
    rng = random.Random(seed)

    def sample(pool, n):
        return [rng.choice(pool) for _ in range(n)]

    present = sample(keys, QUERIES["id"])
    return {
        "id": present,
        "miss": sample(misses, QUERIES["miss"]),
        "key": [rng.randrange(ids) for _ in range(QUERIES["key"])],
        "prefix": [k[:-2] if len(k) > 4 else k for k in present[: QUERIES["prefix"]]],
        "fuzzy1": present[: QUERIES["fuzzy1"]],
        "fuzzy2": present[: QUERIES["fuzzy2"]],
    }


def run_case(shape: str, size: int, repeats: int, seed: int) -> dict[str, dict[str, float]]:
    corpus = corpora.make(shape, size, size // 10, cache_dir=CACHE)
    keys, misses = corpus.hits.to_pylist(), corpus.misses.to_pylist()
    qs = queries(keys, misses, len(keys), seed)
    results: dict[str, dict[str, float]] = {}
    for name, build, figures_of in subjects(keys):
        samples: dict[str, list[float]] = {}
        t = time.perf_counter()
        built = build()
        samples["build s"] = [time.perf_counter() - t]
        calls = figures_of(built)
        if name == "StringIndex":
            for fig, d in (("fuzzy1", 1), ("fuzzy2", 2)):
                kept = [q for q in qs[fig] if bounded(built, q, d)]
                if len(kept) < len(qs[fig]):
                    print(f"{fig}: {len(qs[fig]) - len(kept)} of {len(qs[fig])} queries pass the automaton's "
                          "state limit and are left out", file=sys.stderr)
                qs[fig] = kept
        samples["bytes/key"] = [calls.pop("bytes/key")() / len(keys)]
        for _ in range(repeats):
            for fig, fn in calls.items():
                samples.setdefault(fig, []).append(per_call_ns(fn, qs[fig]))
        results[name] = {fig: statistics.median(v) for fig, v in samples.items()}
        del built, calls
    return results


def table(results: dict[str, dict[str, float]]) -> list[str]:
    ours = results.get("StringIndex", {})
    lines = ["| | " + " | ".join(FIGURES) + " |", "|---|" + "---:|" * len(FIGURES)]
    for name, figs in results.items():
        cells = []
        for fig in FIGURES:
            value = figs.get(fig)
            if value is None:
                cells.append("\u2014")
            elif name != "StringIndex" and fig in ours and value > 0:
                cells.append(f"{number(value)} ({ours[fig] / value:.2f}\u00d7)")
            else:
                cells.append(number(value))
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", default="words,urls,paths")
    parser.add_argument("--sizes", default="1e6")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    print("# StringIndex beside marisa-trie and dawg2\n")
    print("ns per call (id, miss, key, prefix, fuzzy); in brackets StringIndex's figure over the peer's.\n")
    for size in (int(float(s)) for s in args.sizes.split(",")):
        for shape in args.shapes.split(","):
            print(f"## {shape}, {size:,} keys\n")
            print("\n".join(table(run_case(shape, size, args.repeats, args.seed))) + "\n", flush=True)


if __name__ == "__main__":
    main()
