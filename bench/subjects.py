"""What the benchmarks measure: quembrel's index kinds and the peers they are held against.

Each subject knows how to build itself from a list of str, persist itself to a file, load
that file back (copied, and memory-mapped where it can), and look keys up one at a time, in
a batch from a list, and in a batch from an Arrow column. A member left as None is a figure
the subject does not have; the table shows a dash there.

The peers answer the same question with what a Python user would otherwise reach for:
  dict     {key: id}: dict.get per key, a list comprehension for a batch, pickle to persist
  set      membership only (no ids): shown for reference, never taken as the best peer
  marisa   marisa-trie's Trie: key ids, its own file format, load and mmap
  arrow    pyarrow.compute.index_in against the keys as an Arrow column; it hashes the
           value set anew on every call, which is part of what it costs per batch
"""

from __future__ import annotations

import os
import pickle
from pathlib import Path
from typing import Callable

try:
    import quembrel
    QUEMBREL_ERROR = None
except Exception as exc:  # the module may not be built or installed at all
    quembrel = None
    QUEMBREL_ERROR = f"{type(exc).__name__}: {exc}"


class Subject:
    name = ""
    peer = False
    best_peer = True          # may stand as the best peer of a figure
    has_single = True         # answers one key per call
    note = ""

    def available(self) -> str | None:
        """None when the subject can run here, else why not."""
        return None

    def build(self, keys: list[str]):
        raise NotImplementedError

    build_to_file: Callable | None = None      # (keys, path) -> None
    load_mmap: Callable | None = None          # (path) -> object

    def save(self, obj, path: Path) -> None:
        raise NotImplementedError

    def blob_bytes(self, obj, path: Path) -> int:
        return path.stat().st_size

    def load(self, path: Path):
        raise NotImplementedError

    def single(self, obj) -> Callable | None:
        """A callable taking one key, for single-call timing; None if there is none."""
        return None

    def batch_list(self, obj) -> Callable | None:
        return None

    def batch_arrow(self, obj) -> Callable | None:
        return None

    def bytes_per_key_estimate(self, mean_length: float) -> float:
        """Rough peak bytes per key while building, to skip what cannot fit."""
        return 64 + mean_length


# --- quembrel ------------------------------------------------------------------------------

KIND_CLASSES = {
    "perfect": "PerfectHashIndex",
    "perfect-fp": "PerfectHashIndex",
    "compact": "CompactHashIndex",
    "closed": "ClosedHashIndex",
}


class QuembrelKind(Subject):
    def __init__(self, name: str):
        self.name = name
        self.class_name = KIND_CLASSES[name]
        self.kwargs = {"fingerprints": True} if name == "perfect-fp" else {}
        self.note = {
            "perfect": "PerfectHashIndex",
            "perfect-fp": "PerfectHashIndex(fingerprints=True)",
            "compact": "CompactHashIndex, 8-bit fingerprints",
            "closed": "ClosedHashIndex (misses get some id)",
        }[name]

    @property
    def cls(self):
        return getattr(quembrel, self.class_name)

    def available(self):
        if quembrel is None:
            return f"quembrel does not import ({QUEMBREL_ERROR})"
        if not hasattr(quembrel, self.class_name):
            return f"quembrel has no {self.class_name} yet"
        return None

    def build(self, keys):
        return self.cls(keys, **self.kwargs)

    @property
    def build_to_file(self):
        if not hasattr(self.cls, "build_to_file"):
            return None
        if self.class_name == "PerfectHashIndex":
            # Two passes: the source is a callable that hands out the keys afresh.
            return lambda keys, path: self.cls.build_to_file(lambda: keys, str(path),
                                                             **self.kwargs)
        return lambda keys, path: self.cls.build_to_file(keys, str(path), **self.kwargs)

    def save(self, obj, path):
        obj.save(str(path))

    def blob_bytes(self, obj, path):
        return obj.serialized_len()

    def load(self, path):
        return self.cls.load(str(path))

    @property
    def load_mmap(self):
        if not hasattr(self.cls, "load_mmap"):
            return None
        return lambda path: self.cls.load_mmap(str(path))

    def single(self, obj):
        return obj.id

    def batch_list(self, obj):
        return obj.ids_of_bytes

    def batch_arrow(self, obj):
        return obj.ids_of_arrow

    def bytes_per_key_estimate(self, mean_length):
        return (2 * mean_length + 96) if self.class_name == "PerfectHashIndex" else 64


# --- peers ---------------------------------------------------------------------------------

class DictPeer(Subject):
    name = "dict"
    peer = True
    note = "Python dict {key: id}"

    def build(self, keys):
        return dict(zip(keys, range(len(keys))))

    def save(self, obj, path):
        with open(path, "wb") as f:
            pickle.dump(obj, f, protocol=5)

    def load(self, path):
        with open(path, "rb") as f:
            return pickle.load(f)

    def single(self, obj):
        return obj.get

    def batch_list(self, obj):
        get = obj.get
        return lambda keys: [get(k) for k in keys]

    def batch_arrow(self, obj):
        get = obj.get
        return lambda column: [get(k) for k in column.to_pylist()]

    def bytes_per_key_estimate(self, mean_length):
        return 112


class SetPeer(DictPeer):
    name = "set"
    best_peer = False
    note = "Python set (membership only, no ids)"

    def build(self, keys):
        return set(keys)

    def single(self, obj):
        return obj.__contains__

    def batch_list(self, obj):
        return lambda keys: [k in obj for k in keys]

    def batch_arrow(self, obj):
        return lambda column: [k in obj for k in column.to_pylist()]

    def bytes_per_key_estimate(self, mean_length):
        return 72


class MarisaPeer(Subject):
    name = "marisa"
    peer = True
    note = "marisa_trie.Trie"

    def available(self):
        try:
            import marisa_trie  # noqa: F401
        except ImportError as exc:
            return f"marisa-trie is not installed ({exc})"
        return None

    def build(self, keys):
        import marisa_trie
        return marisa_trie.Trie(keys)

    def save(self, obj, path):
        obj.save(str(path))

    def load(self, path):
        import marisa_trie
        return marisa_trie.Trie().load(str(path))

    @property
    def load_mmap(self):
        import marisa_trie
        return lambda path: marisa_trie.Trie().mmap(str(path))

    def single(self, obj):
        return obj.get

    def batch_list(self, obj):
        get = obj.get
        return lambda keys: [get(k) for k in keys]

    def batch_arrow(self, obj):
        get = obj.get
        return lambda column: [get(k) for k in column.to_pylist()]

    def bytes_per_key_estimate(self, mean_length):
        return 4 * mean_length + 96


class ArrowPeer(Subject):
    name = "arrow"
    peer = True
    note = "pyarrow.compute.index_in (value set hashed per call)"
    has_single = False

    # pyarrow is imported only here: the memory probes start an interpreter per load, and
    # most of them have no use for it.
    def build(self, keys):
        import pyarrow as pa
        return pa.array(keys, pa.string())

    def save(self, obj, path):
        import pyarrow as pa
        table = pa.table({"key": obj})
        with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)

    def load(self, path):
        import pyarrow as pa
        with pa.OSFile(str(path), "rb") as source:
            return pa.ipc.open_file(source).read_all().column(0)

    @property
    def load_mmap(self):
        import pyarrow as pa
        return lambda path: pa.ipc.open_file(pa.memory_map(str(path), "r")).read_all().column(0)

    def batch_list(self, obj):
        import pyarrow as pa
        import pyarrow.compute as pc
        return lambda keys: pc.index_in(pa.array(keys, pa.string()), value_set=obj)

    def batch_arrow(self, obj):
        import pyarrow.compute as pc
        return lambda column: pc.index_in(column, value_set=obj)

    def bytes_per_key_estimate(self, mean_length):
        return 3 * mean_length + 48


PEERS = {p.name: p for p in (DictPeer(), SetPeer(), MarisaPeer(), ArrowPeer())}
KINDS = tuple(KIND_CLASSES)


def subject(name: str) -> Subject:
    if name in PEERS:
        return PEERS[name]
    if name in KIND_CLASSES:
        return QuembrelKind(name)
    raise ValueError(f"unknown subject {name!r}; kinds: {', '.join(KINDS)}; "
                     f"peers: {', '.join(PEERS)}")


def quembrel_origin() -> str:
    if quembrel is None:
        return f"not importable: {QUEMBREL_ERROR}"
    version = getattr(quembrel, "__version__", "?")
    return f"{version} from {os.path.dirname(quembrel.__file__)}"
