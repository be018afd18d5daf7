"""Built indexes kept on disk between benchmark runs, so that a new build of the code only
loads and queries what an earlier run built.

A cache directory holds the generated corpora (`corpora/`) and, per shape and size, one file
per built index (`<shape>-<size>/<name>`) with a small JSON beside it recording how long the
build took and which quembrel built it. An index is built only when its file is missing (or
when asked to rebuild); it is written under a temporary name and renamed, so an interrupted
build leaves nothing that a later run would take for whole. Whatever is returned was loaded
back from its file, so a run that built the cache measures the same objects as a run that
only read it.

Without a directory nothing is kept: every index is built in memory, as before there was a
cache.
"""

from __future__ import annotations

import json
import os
import pickle
import time
from pathlib import Path
from typing import Any, Callable

import corpora

DEFAULT_CORPORA = Path(__file__).resolve().parent.parent / "build" / "bench" / "corpora"


class Keys:
    """A corpus's member keys as a list of str, made only when some build needs them."""

    def __init__(self, corpus: corpora.Corpus):
        self.corpus = corpus
        self._list: list[str] | None = None

    @property
    def list(self) -> list[str]:
        if self._list is None:
            self._list = self.corpus.hits.to_pylist()
        return self._list

    def drop(self) -> None:
        self._list = None


class IndexCache:
    def __init__(self, root: str | Path | None, rebuild: bool = False):
        self.root = Path(root) if root else None
        self.rebuild = rebuild

    @property
    def corpora_dir(self) -> Path:
        return self.root / "corpora" if self.root else DEFAULT_CORPORA

    def corpus(self, shape: str, size: int, misses: int) -> corpora.Corpus:
        return corpora.make(shape, size, misses, cache_dir=self.corpora_dir)

    def path(self, shape: str, size: int, name: str) -> Path | None:
        return self.root / f"{shape}-{size}" / name if self.root else None

    def has(self, shape: str, size: int, name: str) -> bool:
        path = self.path(shape, size, name)
        return path is not None and not self.rebuild and path.is_file()

    def get(self, shape: str, size: int, name: str, build: Callable[[], Any],
            save: Callable[[Any, str], None], load: Callable[[str], Any]) -> tuple[Any, dict]:
        """The index called `name`: loaded from the cache, or built (and cached). Returns it
        with its record: {"build_s": seconds, "built_by": ..., "cached": bool}."""
        path = self.path(shape, size, name)
        if path is None:
            t = time.perf_counter()
            obj = build()
            return obj, {"build_s": time.perf_counter() - t, "cached": False}
        record_path = path.with_name(path.name + ".json")
        if self.rebuild or not path.is_file():
            path.parent.mkdir(parents=True, exist_ok=True)
            t = time.perf_counter()
            obj = build()
            seconds = time.perf_counter() - t
            tmp = path.with_name(f"{path.name}.{os.getpid()}.tmp")
            save(obj, str(tmp))
            del obj
            record = {"build_s": seconds, "built_by": _origin(), "built_at": _now()}
            record_tmp = record_path.with_name(f"{record_path.name}.{os.getpid()}.tmp")
            record_tmp.write_text(json.dumps(record) + "\n")
            os.replace(tmp, path)
            os.replace(record_tmp, record_path)
            cached = False
        else:
            cached = True
        try:
            record = json.loads(record_path.read_text())
        except (OSError, ValueError):
            record = {}
        record["cached"] = cached
        return load(str(path)), record

    def value(self, shape: str, size: int, name: str, make: Callable[[], Any]) -> Any:
        """A plain Python value (query samples and the like), pickled in the cache."""
        path = self.path(shape, size, name)
        if path is None:
            return make()
        if not self.rebuild and path.is_file():
            with open(path, "rb") as f:
                return pickle.load(f)
        path.parent.mkdir(parents=True, exist_ok=True)
        value = make()
        tmp = path.with_name(f"{path.name}.{os.getpid()}.tmp")
        with open(tmp, "wb") as f:
            pickle.dump(value, f, protocol=5)
        os.replace(tmp, path)
        return value


def _origin() -> str:
    try:
        import quembrel

        return f"{getattr(quembrel, '__version__', '?')} from {os.path.dirname(quembrel.__file__)}"
    except ImportError:
        return "?"


def _now() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def load_average() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f}"


# ---- the indexes both dictionary benchmarks use ----------------------------------------------

def dict_index(cache: IndexCache, shape: str, size: int, keys: Keys, block: int):
    import quembrel

    return cache.get(shape, size, f"dict-b{block}.bdx",
                     lambda: quembrel.DictIndex(keys.list, block=block),
                     lambda d, path: d.save(path), quembrel.DictIndex.load)


def hashed_dict(cache: IndexCache, shape: str, size: int, keys: Keys, block: int, bits: int, dictionary=None):
    """The sidecar over the cached dictionary at `block` (its blob holds the dictionary); the
    dictionary is loaded before the timed build when the caller has none to give."""
    import quembrel

    name = f"hashed-b{block}-f{bits}.bhd"
    if dictionary is None and not cache.has(shape, size, name):
        dictionary, _ = dict_index(cache, shape, size, keys, block)
    return cache.get(shape, size, name, lambda: quembrel.HashedDictIndex.from_dict(dictionary, bits),
                     lambda h, path: h.save(path), quembrel.HashedDictIndex.load)


def marisa(cache: IndexCache, shape: str, size: int, keys: Keys):
    import marisa_trie

    return cache.get(shape, size, "marisa.trie", lambda: marisa_trie.Trie(keys.list),
                     lambda t, path: t.save(path), lambda path: marisa_trie.Trie().load(path))


def dawg_ranked(cache: IndexCache, shape: str, size: int, keys: Keys):
    """dawg2's IntDAWG holding each key's rank."""
    import dawg

    return cache.get(shape, size, "dawg-ranked.dawg",
                     lambda: dawg.IntDAWG(zip(sorted(keys.list), range(len(keys.list)))),
                     lambda d, path: d.save(path), lambda path: dawg.IntDAWG().load(path))


def dawg_completion(cache: IndexCache, shape: str, size: int, keys: Keys):
    import dawg

    return cache.get(shape, size, "dawg-completion.dawg", lambda: dawg.CompletionDAWG(keys.list),
                     lambda d, path: d.save(path), lambda path: dawg.CompletionDAWG().load(path))
