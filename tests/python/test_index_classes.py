"""What the index classes share: one method surface with one text signature per
behaviour, the docstrings PerfectHashIndex promises, and subclassing."""

import gc
import pickle
import sys
import weakref

import pytest

from quembrel._core import ClosedHashIndex, CompactHashIndex, DoubleArrayIndex, PerfectHashIndex, StringIndex

CLASSES = [StringIndex, PerfectHashIndex, CompactHashIndex, ClosedHashIndex, DoubleArrayIndex]

# The text signature of every method, the same wherever a class offers it.
SIGNATURES = {
    "is_empty": "($self)",
    "id": "($self, key)",
    "id_unchecked": "($self, key)",
    "get": "($self, key, default=None)",
    "contains": "($self, key)",
    "key": "($self, id)",
    "keys_of": "($self, ids)",
    "has_fingerprints": "($self)",
    "ids_of": "($self, keys)",
    "ids_of_bytes": "($self, keys)",
    "ids_into": "($self, keys, out)",
    "ids_of_arrow": "($self, column)",
    "ids_into_arrow": "($self, column, out)",
    "to_bytes": "($self)",
    "serialized_len": "($self)",
    "save": "($self, path)",
    "load": "(path)",
    "load_mmap": "(path)",
    "load_mmap_verified": "(path)",
    "from_bytes": "(data)",
    "__reduce__": "($self)",
    "common_prefix": "($self, query)",
    "longest_prefix": "($self, query)",
    "occurrences": "($self, text)",
    "prefix": "($self, prefix, limit=None)",
    "subsequence": "($self, query, limit=None)",
    "fuzzy": "($self, query, max_distance, limit=None)",
    "range": "($self, lo, hi, limit=None)",
    "lower_bound": "($self, query)",
    "range_count": "($self, lo, hi)",
    "prefix_count": "($self, prefix)",
    "prefix_id_range": "($self, prefix)",
    "successor": "($self, query)",
    "predecessor": "($self, query)",
    "from_sorted": "(items)",
    "build_sorted_to_file": "(items, path)",
    "load_untrusted": "(path)",
    "load_mmap_untrusted": "(path)",
    "from_untrusted_bytes": "(data)",
}
CLOSED = {
    "is_empty", "id", "ids_of", "ids_of_bytes", "ids_into", "ids_of_arrow", "ids_into_arrow", "to_bytes",
    "serialized_len", "save", "load", "from_bytes", "__reduce__",
}
COMPACT = CLOSED | {"id_unchecked", "get", "contains", "load_mmap", "load_mmap_verified", "build_to_file"}
METHODS = {
    StringIndex: COMPACT - {"id_unchecked"} | {
        "key", "keys_of", "prefix", "subsequence", "fuzzy", "common_prefix", "longest_prefix", "occurrences",
        "range", "lower_bound", "range_count", "prefix_count", "prefix_id_range", "successor", "predecessor",
        "from_sorted", "build_sorted_to_file", "load_untrusted", "load_mmap_untrusted", "from_untrusted_bytes",
    },
    ClosedHashIndex: CLOSED,
    CompactHashIndex: COMPACT,
    PerfectHashIndex: COMPACT | {"key", "keys_of", "has_fingerprints"},
    DoubleArrayIndex: {
        "is_empty", "id", "get", "contains", "ids_of", "common_prefix", "occurrences", "longest_prefix", "to_bytes",
        "serialized_len", "__reduce__", "from_bytes", "save", "load", "load_mmap",
    },
}
BUILD_TO_FILE = {
    StringIndex: "(items, path)",
    CompactHashIndex: "(items, path, fingerprint_bytes=1, *, fingerprint_bits=None)",
    PerfectHashIndex: "(source, path, *, fingerprints=False)",
}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_method_and_its_text_signature(cls):
    kinds = ("method_descriptor", "staticmethod")
    methods = {name for name, value in vars(cls).items() if type(value).__name__ in kinds}
    assert methods == METHODS[cls]
    for name in methods:
        expected = BUILD_TO_FILE[cls] if name == "build_to_file" else SIGNATURES[name]
        assert getattr(cls, name).__text_signature__ == expected, name
    assert cls.is_empty.__doc__ is None


EM = "\u2014"
PERFECT_DOCS = {
    "has_fingerprints": "Whether the index was built with `fingerprints=True`.",
    "id": "Dense id of `key` (membership verified), or `None` if absent.",
    "id_unchecked": "Dense id of `key` **without** membership verification "
    f"{EM} `key` must be in the dictionary, or the\nresult is an arbitrary valid slot. Fastest lookup for a fixed "
    "vocabulary.",
    "contains": "Whether `key` is present.",
    "get": f'Dense id of `key`, or `default` (`None` unless given) {EM} `idx.get("apple", -1)`.',
    "key": "Key for `id`, or `None` if out of range.",
    "keys_of": "Batched `key`: one call for many ids, aligned with `ids` (`None` where out of range).",
    "ids_of": "Batched `id`: one call for many keys, aligned with `keys` (`None` where absent).",
    "ids_of_bytes": "Batched `id` packed into a `bytes` buffer instead of a list, for callers who hand the result\n"
    "to `numpy` or `array` rather than reading it item by item.\n\n"
    "One `4`-byte native-endian item per key, aligned with `keys`, `MISSING_ID` where a key is\n"
    "absent. `np.frombuffer(buf, dtype=index.ID_DTYPE)` shares the memory rather than copying it;\n"
    "`ids_of` has to build one Python `int` per key, which is what this avoids.\n\n"
    f"Native endianness {EM} unlike the blobs, which are little-endian everywhere {EM} because the\n"
    "buffer is meant for `np.frombuffer` on the machine that produced it, not for the wire.",
    "ids_into": "`ids_of_bytes` written into memory the caller owns instead of a fresh `bytes` per call:\n"
    f"`out` is any writable C-contiguous buffer of `ID_DTYPE` items {EM}\n"
    f"`np.empty(len(keys), dtype=index.ID_DTYPE)` is the usual one {EM} so a hot loop can reuse one\n"
    "array. The first `len(keys)` items are written; the rest are left as they were. With no keys\n"
    "nothing is written and `out` need only be a writable buffer.\n\n"
    "A read-only, strided or mistyped buffer is a `BufferError` (a `uint64` array handed to this\n"
    "index is refused rather than half-filled); one shorter than `keys` is a `ValueError`.",
    "ids_of_arrow": f"Batched `id` over an Arrow `utf8` / `large_utf8` column {EM} a pyarrow `Array` or\n"
    f"`ChunkedArray`, a pandas column of `ArrowDtype`, a polars `Series` {EM} packed like\n"
    "`ids_of_bytes`: one `ID_DTYPE` item per element, `MISSING_ID` for an absent key and for a\n"
    "null. The keys are read from the column's offset and data buffers, so no Python string\n"
    f"exists per key {EM} building and borrowing those was half to two thirds of what the list forms\n"
    "cost.",
    "ids_into_arrow": "`ids_of_arrow` written into memory the caller owns, as `ids_into` does for a list: `out` is\n"
    "a writable C-contiguous buffer of `ID_DTYPE` items at least as long as the column.",
    "to_bytes": "Serialise to a `bytes` blob.",
    "serialized_len": "Length of the `to_bytes` blob in bytes, without producing it.",
    "save": "Write the dictionary to `path`.",
    "load": "Load a dictionary previously written with `save`. Validated like `from_bytes`.",
    "load_mmap": "Memory-map the file and borrow the key arena zero-copy (only the small MPH is read into RAM).\n\n"
    "The mapped file must not be modified or truncated by any process while the dictionary is\n"
    f"alive {EM} the bytes are borrowed, so a concurrent write is undefined behaviour. See\n"
    "`StringIndex.load_mmap` for the full contract; use `load` if the file may change.",
    "load_mmap_verified": "`load_mmap` plus the payload checksum `load` makes: one pass over the mapping at load,\n"
    "the key arena still borrowed. For a file you wrote but did not carry yourself.\n\n"
    "The same obligation as `load_mmap`: the file must not change while the index is alive. The\n"
    "checksum is computed once, at load, and says nothing about later.",
    "__reduce__": "Pickle support: the blob, and the loader that reads it back.\n\n"
    "An index pickles by **copying its bytes**, including one opened with `load_mmap`, whose\n"
    f"pages are borrowed from a file the unpickling process may not have {EM} a path would not\n"
    "survive a `spawn`ed worker on another machine, and a borrowed mapping would not survive\n"
    "the file changing. Pickling a large index therefore costs its serialised size in the\n"
    "pickle; `save` + `load_mmap` is what to use when both ends can see the same file.",
    "build_to_file": "Build straight to `path` **without ever holding the keys**, for a corpus that does not fit\n"
    "in memory. Returns the number of keys written.\n\n"
    "`source` is a zero-argument callable returning an iterable of `str`, and it is **called\n"
    "twice**: the build hashes every key first and can only place a key once the perfect hash\n"
    f"exists, so a one-shot generator cannot serve {EM} hand it `lambda: open(path)`-style factories,\n"
    "never the iterable itself (that is a `TypeError`). Keys must be distinct; a repeated key, or\n"
    "a second pass that yields different keys, is refused with `ValueError` and `path` is left\n"
    "untouched. Runs with the GIL held throughout: every key comes from a Python iterator.",
}


def test_perfect_hash_index_docstrings():
    for name, doc in PERFECT_DOCS.items():
        assert getattr(PerfectHashIndex, name).__doc__ == doc, name
    assert PerfectHashIndex.from_bytes.__doc__.startswith(
        "Reconstruct from a `to_bytes` blob.\n\n"
        "Every length the index will read is validated against the bytes present, so arbitrary input\n"
        "raises rather than misbehaving. "
    )
    assert "rebuilt from its keys" in PerfectHashIndex.from_bytes.__doc__


# ---- subclasses -------------------------------------------------------------------

KEYS = ["apple", "banana", "cherry", ""]


MAPPED_LOADERS = ("load_mmap", "load_mmap_verified", "load_untrusted", "load_mmap_untrusted")


def subclass_of(cls):
    class Sub(cls):
        label = "sub"

        def __new__(cls, items, note=None):
            return super().__new__(cls, items)

        def __init__(self, items, note=None):
            self.note = note

        def ids_doubled(self, keys):
            return [2 * i for i in self.ids_of(keys)]

    return Sub


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_a_subclass_is_built_as_itself_and_inherits_the_class(cls):
    Sub = subclass_of(cls)
    sub = Sub(KEYS, note="n")
    base = cls(KEYS)
    assert type(sub) is Sub and isinstance(sub, cls)
    assert sub.note == "n" and sub.label == "sub"
    assert len(sub) == 4 and not sub.is_empty()
    assert [sub.id(k) for k in KEYS] == [base.id(k) for k in KEYS]
    assert sub.ids_doubled(KEYS) == [2 * i for i in base.ids_of(KEYS)]
    assert sub.to_bytes() == base.to_bytes()
    for owner in (Sub, sub):
        assert getattr(owner, "ID_DTYPE", None) == {DoubleArrayIndex: None, StringIndex: "uint64"}.get(cls, "uint32")
        assert getattr(owner, "MISSING_ID", None) == getattr(cls, "MISSING_ID", None)
    if hasattr(cls, "contains"):
        assert "apple" in sub and sub["apple"] == base["apple"] and sub.get("durian", -1) == -1
    # Messages name the subclass as the interpreter does: by its bare name.
    with pytest.raises(TypeError, match=r"id\(\) argument 'key' must be str, not Sub$"):
        sub.id(sub)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_loaders_and_pickling_give_the_class_itself(cls, tmp_path):
    Sub = subclass_of(cls)
    sub = Sub(KEYS)
    assert sub.__reduce__()[0] == cls.from_bytes
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(sub, protocol))
        assert type(back) is cls
        assert back.ids_of(KEYS) == sub.ids_of(KEYS)
    assert type(Sub.from_bytes(sub.to_bytes())) is cls
    if hasattr(Sub, "from_untrusted_bytes"):
        assert type(Sub.from_untrusted_bytes(sub.to_bytes())) is cls
    path = tmp_path / "index.bin"
    sub.save(path)
    loaders = [Sub.load] + [getattr(Sub, n) for n in MAPPED_LOADERS if hasattr(Sub, n)]
    for load in loaders:
        assert type(load(path)) is cls


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_subclass_instances_are_freed_with_their_type_references(cls):
    Sub = subclass_of(cls)

    class Slotted(cls):  # no __dict__, no __new__ of its own
        __slots__ = ("other",)

    for kind in (Sub, Slotted, cls):
        before = sys.getrefcount(kind)
        for _ in range(50):
            obj = kind(KEYS)
            ref = weakref.ref(obj) if kind is Sub else None
            if kind is Slotted:
                obj.other = obj  # a cycle only the collector breaks
            else:
                obj = None
            if ref is not None:
                assert ref() is None
        obj = None
        gc.collect()
        assert sys.getrefcount(kind) == before, kind
