"""Deterministic key corpora for the benchmarks.

Every corpus is a set of distinct UTF-8 keys in random order, held as an Arrow string
column, together with a disjoint set of misses of the same shape. The same shape, size, miss
count and seed always give the same keys (on any machine, for the same word list), so runs
can be compared with one another.

Shapes:
  words    words-like keys: the Debian word list when one is installed, then words from a
           seeded syllable model (onset, nucleus, coda, weighted towards the common ones)
  urls     URL-like keys: few hosts and sections, so long shared prefixes
  paths    file-path-like keys: few users and projects, deep shared directories
  ids      random 16-character ids over [A-Za-z0-9]
  numbers  decimal numbers: a random permutation of 0 .. size + misses - 1

Generated corpora are cached as Arrow IPC files (default build/bench/corpora/) and read
back memory-mapped.
"""

from __future__ import annotations

import hashlib
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

SHAPES = ("words", "urls", "paths", "ids", "numbers")
WORD_LIST = Path("/usr/share/dict/words")

# Bump when any generator changes, so that cached corpora are not reused.
GENERATOR_VERSION = 2

# Arrow's utf8 type has 32-bit offsets; keep chunks well below that.
_CHUNK = 1 << 20

# Ordered roughly by frequency in English: the weights fall along each list.
_ONSETS = ["", "t", "s", "r", "n", "l", "d", "c", "m", "p", "b", "h", "f", "g", "v", "w",
           "k", "st", "pr", "tr", "ch", "th", "sh", "br", "cr", "gr", "pl", "bl", "fl", "cl",
           "dr", "fr", "sp", "j", "y", "qu", "z", "sc", "sl", "gl", "sm", "sn", "sk", "sw",
           "str", "wh"]
_NUCLEI = ["a", "e", "i", "o", "u", "y", "ea", "ou", "ai", "ee", "io", "oo", "ie", "au",
           "oa", "oi", "ei"]
_CODAS = ["", "n", "r", "s", "t", "l", "d", "m", "nt", "st", "ng", "ck", "nd", "p", "ll",
          "ss", "rt", "g", "b", "x", "rd", "th", "sh", "nk", "ff", "rk", "rn"]
_SUFFIXES = ["", "s", "ed", "ing", "er", "ly", "ness", "ment", "able", "ation"]
_SYLLABLES_P = [0.22, 0.40, 0.24, 0.10, 0.04]  # 1 .. 5 syllables
_SUFFIX_P = [0.70, 0.10, 0.05, 0.05, 0.03, 0.02, 0.02, 0.01, 0.01, 0.01]

_TLDS = ["com", "org", "net", "io", "de", "co.uk", "fr", "edu"]
_SECTIONS = ["articles", "products", "users", "docs", "blog", "news", "search", "category",
             "item", "wiki", "forum", "api/v2/objects", "static/assets", "images"]
_USERS_ROOTS = ["/home", "/srv", "/var/lib", "/opt"]
_PATH_MIDDLE = ["projects", "src", "work", "repos", "data", "build"]
_EXTENSIONS = [".py", ".cpp", ".hpp", ".rs", ".md", ".txt", ".json", ".go", ".c", ".h",
               ".toml", ".yaml", ".html", ".js"]
_ID_ALPHABET = np.frombuffer(
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", dtype=np.uint8)


@dataclass
class Corpus:
    shape: str
    hits: pa.ChunkedArray     # `size` distinct keys, random order
    misses: pa.ChunkedArray   # `misses` distinct keys, none of them among `hits`
    source: str               # how the keys were made (word list used or not)

    @property
    def mean_length(self) -> float:
        n = len(self.hits)
        return pc.sum(pc.binary_length(self.hits)).as_py() / n if n else 0.0


def _zipf(count: int, exponent: float = 1.0) -> np.ndarray:
    weights = 1.0 / np.arange(1, count + 1, dtype=np.float64) ** exponent
    return weights / weights.sum()


def _pick(rng: np.random.Generator, table: list[str] | pa.Array, n: int,
          p: np.ndarray | list[float] | None = None) -> pa.Array:
    values = table if isinstance(table, pa.Array) else pa.array(table, pa.string())
    idx = rng.choice(len(values), size=n, p=p)
    return values.take(pa.array(idx))


def _join(*parts) -> pa.Array:
    return pc.binary_join_element_wise(*parts, "")


def _syllable_words(rng: np.random.Generator, n: int, suffixes: bool = True) -> pa.Array:
    """Words from the syllable model: 1 to 5 syllables and, sometimes, a common suffix."""
    syllables = rng.choice(len(_SYLLABLES_P), size=n, p=_SYLLABLES_P) + 1
    p_on, p_nu, p_co = _zipf(len(_ONSETS), 0.9), _zipf(len(_NUCLEI), 1.1), _zipf(len(_CODAS), 1.0)
    word = pa.array([""] * n, pa.string()) if n else pa.array([], pa.string())
    for position in range(len(_SYLLABLES_P)):
        syllable = _join(_pick(rng, _ONSETS, n, p_on), _pick(rng, _NUCLEI, n, p_nu),
                         _pick(rng, _CODAS, n, p_co))
        word = _join(word, pc.if_else(pa.array(syllables > position), syllable, ""))
    if suffixes:
        word = _join(word, _pick(rng, _SUFFIXES, n, _SUFFIX_P))
    return word


def _vocabulary(seed: int, count: int) -> pa.Array:
    """A fixed vocabulary of distinct syllable words for URL and path components."""
    rng = np.random.default_rng([seed, 0x70CAB])
    words = pc.unique(_syllable_words(rng, count * 2, suffixes=False))
    return words.slice(0, count)


def _urls(rng: np.random.Generator, n: int, seed: int) -> pa.Array:
    vocab = _vocabulary(seed, 20_000)
    p_vocab = _zipf(len(vocab), 0.9)
    hosts = _join(_pick(rng, ["www.", "", "shop.", "docs.", "m."], 200, [0.5, 0.2, 0.1, 0.1, 0.1]),
                  vocab.slice(0, 200), ".", _pick(rng, _TLDS, 200))
    host = _pick(rng, hosts, n, _zipf(len(hosts), 1.1))
    section = _pick(rng, _SECTIONS, n, _zipf(len(_SECTIONS), 0.8))
    first = _pick(rng, vocab, n, p_vocab)
    second = _pick(rng, vocab, n, p_vocab)
    number = pc.cast(pa.array(rng.integers(0, 10**8, size=n)), pa.string())
    tail_kind = rng.choice(4, size=n, p=[0.4, 0.25, 0.2, 0.15])
    tails = [
        _join("/", second, "-", number),
        _join("/", second, ".html"),
        _join("?id=", number),
        _join("/", number, "/", second),
    ]
    tail = tails[0]
    for kind in range(1, len(tails)):
        tail = pc.if_else(pa.array(tail_kind == kind), tails[kind], tail)
    scheme = _pick(rng, ["https://", "http://"], n, [0.85, 0.15])
    return _join(scheme, host, "/", section, "/", first, tail)


def _paths(rng: np.random.Generator, n: int, seed: int) -> pa.Array:
    vocab = _vocabulary(seed, 20_000)
    p_vocab = _zipf(len(vocab), 0.9)
    users = vocab.slice(200, 60)
    projects = vocab.slice(300, 800)
    root = _join(_pick(rng, _USERS_ROOTS, n, [0.7, 0.1, 0.1, 0.1]), "/",
                 _pick(rng, users, n, _zipf(len(users), 1.0)), "/",
                 _pick(rng, _PATH_MIDDLE, n, _zipf(len(_PATH_MIDDLE), 1.0)), "/",
                 _pick(rng, projects, n, _zipf(len(projects), 1.0)))
    depth = rng.choice(4, size=n, p=[0.15, 0.35, 0.3, 0.2])
    path = root
    dirs = vocab.slice(0, 2_000)
    for level in range(3):
        part = _join("/", _pick(rng, dirs, n, _zipf(len(dirs), 1.0)))
        path = _join(path, pc.if_else(pa.array(depth > level), part, ""))
    stem = _join(_pick(rng, vocab, n, p_vocab),
                 pc.if_else(pa.array(rng.random(n) < 0.5),
                            _join("_", _pick(rng, vocab, n, p_vocab)), ""),
                 pc.if_else(pa.array(rng.random(n) < 0.3),
                            _join("_", pc.cast(pa.array(rng.integers(0, 1000, size=n)),
                                               pa.string())), ""))
    return _join(path, "/", stem, _pick(rng, _EXTENSIONS, n, _zipf(len(_EXTENSIONS), 0.8)))


def _ids(rng: np.random.Generator, n: int) -> pa.Array:
    letters = _ID_ALPHABET[rng.integers(0, len(_ID_ALPHABET), size=n * 16, dtype=np.uint8)]
    offsets = np.arange(0, 16 * (n + 1), 16, dtype=np.int32)
    return pa.Array.from_buffers(pa.string(), n, [None, pa.py_buffer(offsets),
                                                  pa.py_buffer(letters)])


def _word_list(path: Path | None) -> tuple[pa.Array | None, str]:
    """The distinct lines of the word list in a seeded order, and a tag naming the list."""
    if path is None or not path.is_file():
        return None, "syllables"
    raw = path.read_bytes()
    words = sorted({w for w in raw.decode("utf-8", errors="ignore").split("\n") if w.strip()})
    digest = hashlib.sha256("\n".join(words).encode()).hexdigest()[:12]
    order = np.random.default_rng([0x60D5, len(words)]).permutation(len(words))
    return pa.array([words[i] for i in order], pa.string()), f"{path.name}-{digest}"


def _candidates(shape: str, rng: np.random.Generator, n: int, seed: int) -> pa.Array:
    if shape == "words":
        return _syllable_words(rng, n)
    if shape == "urls":
        return _urls(rng, n, seed)
    if shape == "paths":
        return _paths(rng, n, seed)
    if shape == "ids":
        return _ids(rng, n)
    raise ValueError(f"unknown shape {shape!r}")


def _distinct(shape: str, total: int, seed: int, prefix: pa.Array | None) -> pa.ChunkedArray:
    """`total` distinct keys: `prefix` first (already distinct), then generated ones in the
    order the seeded generator gives them, repeats dropped."""
    if shape == "numbers":
        perm = np.random.default_rng([seed, 0x4E]).permutation(total)
        chunks = [pc.cast(pa.array(perm[i:i + _CHUNK]), pa.string())
                  for i in range(0, total, _CHUNK)]
        return pa.chunked_array(chunks, pa.string())

    # large_string while deduplicating: the whole set may pass 2 GiB of key bytes.
    kept = pa.chunked_array([] if prefix is None else [prefix.slice(0, total)], pa.string())
    kept = pa.chunked_array([c.cast(pa.large_string()) for c in kept.chunks], pa.large_string())
    round_ = 0
    while len(kept) < total:
        want = total - len(kept)
        want += want // 8 + 64
        fresh = []
        for start in range(0, want, _CHUNK):
            rng = np.random.default_rng([seed, 0xC0, round_])
            round_ += 1
            fresh.append(_candidates(shape, rng, min(_CHUNK, want - start), seed)
                         .cast(pa.large_string()))
        # unique keeps first occurrences in order, so earlier keys win and the order stays
        # the generator's.
        kept = pa.chunked_array(
            [pc.unique(pa.chunked_array(kept.chunks + fresh, pa.large_string()))])
    kept = kept.slice(0, total)
    return pa.chunked_array([kept.slice(i, _CHUNK).combine_chunks().cast(pa.string())
                             for i in range(0, total, _CHUNK)], pa.string())


def _cache_stem(shape: str, size: int, misses: int, seed: int, tag: str) -> str:
    return f"{shape}-{size}-{misses}-s{seed}-v{GENERATOR_VERSION}-{tag}"


def _write(path: Path, column: pa.ChunkedArray) -> None:
    tmp = path.with_name(f"{path.name}.{os.getpid()}.tmp")
    table = pa.table({"key": column})
    with pa.OSFile(str(tmp), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=_CHUNK)
    os.replace(tmp, path)


def _read(path: Path) -> pa.ChunkedArray:
    source = pa.memory_map(str(path), "r")
    return pa.ipc.open_file(source).read_all().column("key")


def make(shape: str, size: int, misses: int, seed: int = 1,
         cache_dir: Path | None = None, word_list: Path | None = WORD_LIST) -> Corpus:
    """The corpus of `size` keys and `misses` misses of a shape; cached when `cache_dir` is
    given."""
    if shape not in SHAPES:
        raise ValueError(f"unknown shape {shape!r}; known: {', '.join(SHAPES)}")
    words, tag = _word_list(word_list) if shape == "words" else (None, "gen")
    source = f"word list {word_list} then syllable model" if words is not None else (
        "syllable model" if shape == "words" else "generated")
    stem = _cache_stem(shape, size, misses, seed, tag)
    if cache_dir is not None:
        hits_path = cache_dir / f"{stem}.hits.arrow"
        misses_path = cache_dir / f"{stem}.misses.arrow"
        if hits_path.is_file() and misses_path.is_file():
            return Corpus(shape, _read(hits_path), _read(misses_path), source)
    keys = _distinct(shape, size + misses, seed, words)
    corpus = Corpus(shape, keys.slice(0, size), keys.slice(size, misses), source)
    if cache_dir is not None:
        cache_dir.mkdir(parents=True, exist_ok=True)
        _write(hits_path, corpus.hits)
        _write(misses_path, corpus.misses)
        corpus = Corpus(shape, _read(hits_path), _read(misses_path), source)
    return corpus


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="print a sample of each corpus shape")
    parser.add_argument("--size", type=float, default=1e4)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    args = parser.parse_args()
    for shape in args.shapes.split(","):
        c = make(shape, int(args.size), int(args.size) // 10)
        print(f"{shape}: {len(c.hits)} keys, {len(c.misses)} misses, mean length "
              f"{c.mean_length:.1f}, {c.source}")
        for key in c.hits.slice(0, 5).to_pylist():
            print("   ", key)
