"""The planner: how long a plan takes, and how near its modelled sizes come to the built ones.

For each corpus and size: the time of `plan` over keys in memory and over a keys file (the
planner's external-sort reader), the time of one DictIndex build at block 256 over the same
keys, and, per kind and block, the modelled size against the size of the index built over
every key (the trial builds the planner itself uses for small corpora, run on the whole
corpus), with the error in percent. A last column says whether the modelled winner is the
truly smallest kind (a plan marked close is allowed to miss).

Goals: every modelled size within 10% of the built one; the winner the truly smallest in
every Memory plan not marked close; planning 10^7 keys faster than one DictIndex build.

Needs the test hooks (the keys-file planner and the full builds are reached through them):

    scripts/dev-python planner --run python3 bench/plan_bench.py --sizes 1e6
    scripts/dev-python planner --run python3 bench/plan_bench.py --shapes words --sizes 1e7 --no-build
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402

CACHE = Path(__file__).resolve().parent.parent / "build" / "bench" / "corpora"
SHAPES = ("words", "urls", "paths", "cyrillic")

# Latin letters to Cyrillic ones (two UTF-8 bytes each), so that the words corpus becomes a
# corpus of mostly non-ASCII keys of the same shape.
_CYRILLIC = str.maketrans("abcdefghijklmnopqrstuvwxyz", "абцдефгхийклмнопярстужвьыз")


def keys_of(shape: str, size: int) -> list[str]:
    if shape == "cyrillic":
        keys = [k.translate(_CYRILLIC) for k in keys_of("words", size)]
        random.Random(size).shuffle(keys)  # in random order, as the other corpora are
        return keys
    return corpora.make(shape, size, 0, cache_dir=CACHE).hits.to_pylist()


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def run(shape: str, size: int, build: bool) -> None:
    import quembrel
    from quembrel import _core

    keys = keys_of(shape, size)
    n = len(keys)
    planned, t_mem = timed(lambda: quembrel.plan(keys))
    with tempfile.TemporaryDirectory(dir=CACHE) as d:
        path = os.path.join(d, "keys.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(keys))
            f.write("\n")
        from_file, t_file = timed(lambda: _core._plan_file_probe(path))
    same = "same" if from_file == planned else "DIFFERENT"
    _, t_dict = timed(lambda: quembrel.DictIndex(keys, 256))
    print(f"\n{shape} {n:,} keys, mean length {planned['mean_length']:.1f}, "
          f"mean shared prefix {planned['mean_lcp']:.1f}")
    print(f"  plan in memory {t_mem:6.2f} s   plan from a file {t_file:6.2f} s ({same} plan)   "
          f"DictIndex build at 256 {t_dict:6.2f} s   plan/build {t_mem / t_dict:4.2f}")
    if not build:
        return
    built, t_built = timed(lambda: _core._weigh_probe(keys))
    sizes = {(k, b): s for k, b, s in built}
    print(f"  {'kind':<17} {'block':>5} {'modelled':>13} {'built':>13} {'error':>8}   (builds {t_built:.1f} s)")
    worst = 0.0
    for e in planned["estimates"]:
        real = sizes[(e["kind"], e["block"])]
        err = (e["bytes"] - real) / real * 100
        worst = max(worst, abs(err))
        block = "" if e["block"] is None else e["block"]
        print(f"  {e['kind']:<17} {block:>5} {e['bytes']:>13,} {real:>13,} {err:>+7.2f}%")
    print(f"  worst error {worst:.2f}%")
    # The winner of the Memory plan of each set of needs against the smallest built candidate.
    for needs in ({}, {"exact": True}, {"ordered": True}):
        p = planned if not needs else quembrel.plan(keys, **needs)
        offered = {(e["kind"], e["block"]) for e in p["estimates"]}
        smallest = min((s, k) for k, s in sizes.items() if k in offered)[1]
        winner = (p["best"]["kind"], p["best"]["block"])
        verdict = "yes" if winner[0] == smallest[0] else ("no, marked close" if p["close"] else "NO")
        label = ",".join(needs) or "no needs"
        print(f"  {label:<9} winner {winner[0]:<16} {str(winner[1] or ''):>5}   truly smallest kind: {verdict}"
              f"{'   (close)' if p['close'] else ''}{'   (thin)' if p['thin'] else ''}")

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--sizes", default="1e6")
    parser.add_argument("--no-build", action="store_true", help="time the plans only")
    args = parser.parse_args()
    CACHE.mkdir(parents=True, exist_ok=True)
    for size in args.sizes.split(","):
        for shape in args.shapes.split(","):
            run(shape, int(float(size)), not args.no_build)


if __name__ == "__main__":
    main()
