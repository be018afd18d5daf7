#!/usr/bin/env python3
"""DoubleArrayIndex beside the dictionary-matching peers a Python user would reach for.

    python bench/trie_bench.py                       # 10^3, 10^5 and 10^6 words
    python bench/trie_bench.py --sizes 1e3,1e5 --repeats 5 --mb 10

Against the working tree: scripts/dev-python bench --run python3 bench/trie_bench.py

Subjects, all in one run over the same keys, queries and text: `DoubleArrayIndex`;
pyahocorasick (`Automaton`: `get` for `id`, its `iter` over the text for occurrences);
marisa-trie (`Trie`: `trie[key]`... `get`, `prefixes` for the prefix queries, a `prefixes`
call per start for occurrences); datrie (`Trie`, up to 10^5 keys: its inserts are slow) when
it is installed; and a dict (`get`; prefixes by slicing every length). A peer that is not
installed is skipped. Figures are medians of --repeats rounds:

  build s         from a Python list of str (the automaton: add_word each key and make_automaton)
  B/key           the serialised blob per key (marisa: tobytes; automaton: its reported size;
                  dict: pickle)
  slots/nodes     DoubleArrayIndex only: slot words over the trie's nodes (root excluded)
  id hit, miss    ns per call in a Python loop
  longest ns      ns per longest_prefix call on a key followed by more text
  occ MB/s        every key occurring in --mb MB of text (words of the vocabulary, some
                  strangers, spaces and commas): UTF-8 MB per second, the Python result list
                  built (peers that need a call per start run over a 1/20 slice and are scaled)

Nothing is asserted.
"""

from __future__ import annotations

import argparse
import gc
import os
import pickle
import random
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import corpora  # noqa: E402

from quembrel import _core  # noqa: E402

try:
    import ahocorasick
except ImportError:
    ahocorasick = None
try:
    import marisa_trie
except ImportError:
    marisa_trie = None
try:
    import datrie
except ImportError:
    datrie = None


def timed(fn, repeats):
    samples = []
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        result = fn()
        samples.append(time.perf_counter() - t0)
        gc.enable()
    return statistics.median(samples), result


def per_call_ns(fn, queries, repeats):
    def loop():
        for q in queries:
            fn(q)
    loop()  # warm-up
    seconds, _ = timed(loop, repeats)
    return seconds * 1e9 / len(queries)


def trie_nodes(keys):
    """Nodes of the character trie of the keys, the root excluded."""
    ordered = sorted(keys, key=lambda s: s.encode())
    total, previous = 0, ""
    for k in ordered:
        common = os.path.commonprefix([previous, k])
        total += len(k) - len(common)
        previous = k
    return total


class Subject:
    name = ""
    max_keys = 10**9
    per_start = False  # occurrences need one call per start

    def __init__(self, keys):
        self.keys = keys

    def build(self):
        raise NotImplementedError

    def blob_bytes(self):
        return None


class DoubleArray(Subject):
    name = "DoubleArrayIndex"

    def build(self):
        self.index = _core.DoubleArrayIndex(self.keys)
        self.id = self.index.id
        self.longest = self.index.longest_prefix

    def blob_bytes(self):
        return self.index.serialized_len()

    def occurrences(self, text):
        return len(self.index.occurrences(text))


class AhoCorasick(Subject):
    name = "pyahocorasick"

    def build(self):
        a = ahocorasick.Automaton()
        for i, k in enumerate(self.keys):
            a.add_word(k, i)
        a.make_automaton()
        self.a = a
        self.id = lambda k, get=a.get: get(k, None)
        self.longest = None

    def blob_bytes(self):
        return self.a.get_stats()["total_size"]

    def occurrences(self, text):
        return len(list(self.a.iter(text)))


class Marisa(Subject):
    name = "marisa-trie"
    per_start = True

    def build(self):
        self.t = marisa_trie.Trie(self.keys)
        self.id = self.t.get
        prefixes = self.t.prefixes
        self.longest = lambda q: (lambda p: p[-1] if p else None)(prefixes(q))

    def blob_bytes(self):
        return len(self.t.tobytes())

    def occurrences(self, text):
        prefixes = self.t.prefixes
        return sum(len(prefixes(text[i:i + 64])) for i in range(len(text)))


class Datrie(Subject):
    name = "datrie"
    max_keys = 100_000
    per_start = True

    def build(self):
        t = datrie.Trie("".join(sorted(set("".join(self.keys)) | set(" ,"))))
        for i, k in enumerate(self.keys):
            t[k] = i
        self.t = t
        self.id = t.get
        item = t.longest_prefix_item

        def longest(q):
            try:
                return item(q)
            except KeyError:
                return None
        self.longest = longest

    def occurrences(self, text):
        items = self.t.prefix_items
        return sum(len(items(text[i:i + 64])) for i in range(len(text)))


class Dict(Subject):
    name = "dict"
    per_start = True

    def build(self):
        self.d = {k: i for i, k in enumerate(self.keys)}
        self.id = self.d.get
        self.width = max(map(len, self.keys))

        def longest(q, d=self.d, width=self.width):
            for n in range(min(len(q), width), 0, -1):
                if q[:n] in d:
                    return q[:n], d[q[:n]]
            return None
        self.longest = longest

    def blob_bytes(self):
        return len(pickle.dumps(self.d, protocol=5))

    def occurrences(self, text):
        d, width, found = self.d, self.width, 0
        for i in range(len(text)):
            for n in range(1, width + 1):
                if text[i:i + n] in d:
                    found += 1
        return found


SUBJECTS = [DoubleArray, AhoCorasick, Marisa, Datrie, Dict]
AVAILABLE = {DoubleArray: True, AhoCorasick: ahocorasick is not None, Marisa: marisa_trie is not None,
             Datrie: datrie is not None, Dict: True}


def make_text(hits, misses, megabytes, seed):
    rng = random.Random(seed)
    parts, size = [], 0
    while size < megabytes * 1_000_000:
        word = rng.choice(misses) if misses and rng.random() < 0.2 else rng.choice(hits)
        piece = word + (", " if rng.random() < 0.1 else " ")
        parts.append(piece)
        size += len(piece.encode())
    return "".join(parts)


def run_size(size, args):
    corpus = corpora.make("words", size, max(size // 10, 100), seed=args.seed)
    keys = corpus.hits.to_pylist()
    misses = corpus.misses.to_pylist()
    rng = random.Random(args.seed)
    queries = rng.sample(keys, min(len(keys), args.queries))
    miss_queries = [rng.choice(misses) for _ in range(len(queries))]
    longest_queries = [q + " " + rng.choice(keys) for q in queries]
    text = make_text(keys, misses, args.mb, args.seed)
    text_mb = len(text.encode()) / 1e6
    slice_text = text[: len(text) // 20]
    slice_mb = len(slice_text.encode()) / 1e6
    rows = []
    for cls in SUBJECTS:
        if not AVAILABLE[cls] or size > cls.max_keys:
            continue
        subject = cls(keys)
        build_s, _ = timed(subject.build, 1 if size >= 10**6 else args.repeats)
        row = {"subject": cls.name, "build s": build_s}
        blob = subject.blob_bytes()
        row["B/key"] = blob / size if blob is not None else None
        row["id hit ns"] = per_call_ns(subject.id, queries, args.repeats)
        row["id miss ns"] = per_call_ns(subject.id, miss_queries, args.repeats)
        row["longest ns"] = per_call_ns(subject.longest, longest_queries, args.repeats) if subject.longest else None
        piece, mb = (slice_text, slice_mb) if cls.per_start else (text, text_mb)
        seconds, found = timed(lambda: subject.occurrences(piece), args.repeats)
        row["occ MB/s"] = mb / seconds
        row["matches"] = found
        if cls is DoubleArray:
            blob = subject.index.to_bytes()
            slots = int.from_bytes(blob[20:28], "little")
            row["slots/nodes"] = slots / trie_nodes(keys)
        rows.append(row)
        del subject
        gc.collect()
    return rows, text_mb


def fmt(v, digits=1):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:,.{digits}f}" if v < 1000 else f"{v:,.0f}"
    return f"{v:,}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1e3,1e5,1e6")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--mb", type=float, default=10)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}; peers:",
          ", ".join(c.name for c in SUBJECTS if AVAILABLE[c]) or "none")
    columns = ["build s", "B/key", "slots/nodes", "id hit ns", "id miss ns", "longest ns", "occ MB/s"]
    for size in (int(float(s)) for s in args.sizes.split(",")):
        rows, text_mb = run_size(size, args)
        print(f"\n### {size:,} words ({text_mb:.1f} MB of text)\n")
        print("| subject | " + " | ".join(columns) + " | matches |")
        print("|---|" + "---|" * (len(columns) + 1))
        for row in rows:
            digits = {"build s": 3, "B/key": 1, "slots/nodes": 3}
            print(f"| {row['subject']} | " + " | ".join(fmt(row.get(c), digits.get(c, 1)) for c in columns)
                  + f" | {fmt(row['matches'])} |")
        sys.stdout.flush()
    print(f"\nload average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
