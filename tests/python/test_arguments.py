"""The binding layer's argument handling, seen through PerfectHashIndex (and the
test hooks for adapters whose classes live elsewhere)."""
import os
import sys
import threading

import numpy as np
import pytest

from quembrel._core import (ClosedHashIndex, CompactHashIndex, DictIndex, DoubleArrayIndex, PerfectHashIndex,
                            StringIndex)


@pytest.fixture(scope="module")
def index():
    return PerfectHashIndex(["a", "b", "é"])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda i: i.id(), "id() missing required argument 'key' (pos 1)"),
        (lambda i: i.id("a", "b"), "id() takes at most 1 argument (2 given)"),
        (lambda i: i.id(ky="a"), "id() missing required argument 'key' (pos 1)"),
        (lambda i: i.id("a", key="a"), "id() takes at most 1 argument (2 given)"),
        (lambda i: i.get("a", key="b"), "argument for get() given by name ('key') and position (1)"),
        (lambda i: i.get("a", fallback=1), "'fallback' is an invalid keyword argument for get()"),
        (lambda i: i.get(default=1), "get() missing required argument 'key' (pos 1)"),
        (lambda i: i.get(1, 2, 3), "get() takes at most 2 arguments (3 given)"),
        (lambda i: i.ids_into(keys=[], out=bytearray(), x=1), "ids_into() takes at most 2 keyword arguments (3 given)"),
        (lambda i: PerfectHashIndex(), "PerfectHashIndex() missing required argument 'items' (pos 1)"),
        (lambda i: PerfectHashIndex([], True), "PerfectHashIndex() takes exactly 1 positional argument (2 given)"),
        (lambda i: PerfectHashIndex([], fingerprints=1), "PerfectHashIndex() argument 'fingerprints' must be bool, not int"),
        (lambda i: PerfectHashIndex.build_to_file(list, "p", True), "build_to_file() takes exactly 2 positional arguments (3 given)"),
        (lambda i: i.is_empty(1), "PerfectHashIndex.is_empty() takes no arguments (1 given)"),
        (lambda i: i.id(5), "id() argument 'key' must be str, not int"),
        (lambda i: i.get(5, -1), "get() argument 'key' must be str, not int"),
        (lambda i: 5 in i, "__contains__() argument 'key' must be str, not int"),
        (lambda i: i[b"a"], "__getitem__() argument 'key' must be str, not bytes"),
        (lambda i: i.key("1"), "'str' object cannot be interpreted as an integer"),
        (lambda i: i.key(1.0), "'float' object cannot be interpreted as an integer"),
    ],
)
def test_type_errors_name_the_call_and_argument(index, call, message):
    with pytest.raises(TypeError) as info:
        call(index)
    assert str(info.value) == message


class Plain:
    pass


@pytest.mark.parametrize(
    "value, shown",
    [(None, "None"), (1, "int"), (np.int64(1), "numpy.int64"), (np.zeros(1), "numpy.ndarray"), (Plain(), "Plain"),
     (iter([]), "list_iterator"), (PerfectHashIndex([]), "quembrel._core.PerfectHashIndex")],
)
def test_type_names_are_spelled_as_the_interpreter_spells_them(index, value, shown):
    # The interpreter's own wording for the same mistake, for comparison.
    with pytest.raises(TypeError) as theirs:
        "a".encode(value)
    assert str(theirs.value) == f"encode() argument 'encoding' must be str, not {shown}"
    with pytest.raises(TypeError) as ours:
        index.id(value)
    assert str(ours.value) == f"id() argument 'key' must be str, not {shown}"
    with pytest.raises(TypeError) as item:
        PerfectHashIndex(["a", value])
    assert str(item.value) == f"PerfectHashIndex() argument 'items' must contain only str, not {shown}"


def test_keywords_and_defaults(index):
    assert PerfectHashIndex(items=["x"]).id(key="x") == 0
    assert index.get(key="zz", default=-1) == -1
    assert index.get("zz") is None
    assert PerfectHashIndex([], fingerprints=np.bool_(True)).has_fingerprints()
    assert not PerfectHashIndex([], fingerprints=np.bool_(False)).has_fingerprints()


def test_str_subclasses_are_keys(index):
    class Word(str):
        pass

    assert index.id(Word("b")) == index.id("b")
    assert PerfectHashIndex([Word("q")]).key(0) == "q"


def test_lone_surrogate_is_the_interpreters_unicode_error(index):
    with pytest.raises(UnicodeEncodeError):
        index.id("\ud800")
    with pytest.raises(UnicodeEncodeError):
        PerfectHashIndex(["ok", "\ud800"])
    with pytest.raises(UnicodeEncodeError):
        index.ids_of(["a", "\udfff"])


@pytest.mark.parametrize("value, expected", [(-1, OverflowError), (2**32, OverflowError), (2**70, OverflowError)])
def test_ids_outside_u32(index, value, expected):
    with pytest.raises(expected) as info:
        index.key(value)
    if value in (-1, 2**32):
        assert str(info.value) == "out of range integral type conversion attempted"
    with pytest.raises(expected):
        index.keys_of([0, value])


def test_bool_and_index_objects_are_ids(index):
    assert index.key(True) == index.key(1)
    assert index.keys_of([np.uint64(0), False]) == [index.key(0)] * 2


# ---- collecting keys ---------------------------------------------------------

def test_constructor_takes_any_iterable():
    expected = PerfectHashIndex(["a", "b", "c"]).to_bytes()
    for items in (iter(["c", "b", "a"]), (k for k in "abc"), {"a", "b", "c"}, "abc", {"a": 1, "b": 2, "c": 3}):
        assert PerfectHashIndex(items).to_bytes() == expected


class FreshKeys:
    """A sequence whose items exist only while the caller holds them: every
    access makes a new str, so nothing else keeps the key bytes alive while
    the lookup runs without the interpreter lock."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        return f"fresh-key-{i:06d}-" + "x" * (i % 50)


def test_keys_made_on_the_fly_stay_alive_through_the_lookup():
    stable = [FreshKeys(3000)[i] for i in range(3000)]
    index = PerfectHashIndex(FreshKeys(3000))
    assert index.to_bytes() == PerfectHashIndex(stable).to_bytes()
    assert index.ids_of(FreshKeys(3000)) == index.ids_of(stable)
    assert index.ids_of_bytes(FreshKeys(3000)) == index.ids_of_bytes(stable)
    out = np.zeros(3000, np.uint32)
    index.ids_into(FreshKeys(3000), out)
    assert out.tobytes() == index.ids_of_bytes(stable)
    assert sorted(out.tolist()) == list(range(3000))


def test_constructor_survives_a_lying_len():
    class Liar:
        def __len__(self):
            return 2**62

        def __iter__(self):
            return iter(["x", "y"])

    assert len(PerfectHashIndex(Liar())) == 2


def test_constructor_refuses_non_str_items_before_building():
    with pytest.raises(TypeError) as info:
        PerfectHashIndex(["a", 1])
    assert str(info.value) == "PerfectHashIndex() argument 'items' must contain only str, not int"
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        PerfectHashIndex(5)


def test_an_iterable_that_raises_wins():
    def keys():
        yield "a"
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        PerfectHashIndex(keys())


@pytest.mark.parametrize(
    "keys, shown", [("ab", "str"), (iter(["a"]), "list_iterator"), ({"a"}, "set"), ({"a": 1}, "dict"), (None, "None")]
)
def test_batched_keys_must_be_a_sequence_not_a_str(index, keys, shown):
    for method in ("ids_of", "ids_of_bytes"):
        with pytest.raises(TypeError) as info:
            getattr(index, method)(keys)
        assert str(info.value) == f"{method}() argument 'keys' must be a sequence of str, not {shown}"
    with pytest.raises(TypeError):
        index.ids_into(keys, np.zeros(4, np.uint32))


def test_batched_keys_refuse_non_str_items(index):
    with pytest.raises(TypeError) as info:
        index.ids_of(["a", None])
    assert str(info.value) == "ids_of() argument 'keys' must contain only str, not None"
    assert index.ids_of(("a", "b")) == [index.id("a"), index.id("b")]


def test_keys_of_needs_a_sequence(index):
    with pytest.raises(TypeError, match="must be a sequence of int, not str"):
        index.keys_of("01")
    with pytest.raises(TypeError):
        index.keys_of(i for i in range(2))
    assert index.keys_of(range(4)) == [index.key(i) for i in range(3)] + [None]


@pytest.mark.parametrize("cls", [PerfectHashIndex, StringIndex, DictIndex])
@pytest.mark.parametrize("item, shown", [("a", "str"), (1.0, "float"), (None, "None")])
def test_keys_of_refuses_non_int_items(cls, item, shown):
    with pytest.raises(TypeError) as info:
        cls(["a", "b"]).keys_of([0, item])
    assert str(info.value) == f"keys_of() argument 'ids' must contain only int, not {shown}"


# ---- paths -------------------------------------------------------------------

class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


def test_paths_accept_str_and_path_like(index, tmp_path):
    for path in (str(tmp_path / "a.bmp"), tmp_path / "b.bmp", FsPath(str(tmp_path / "c.bmp"))):
        index.save(path)
        assert PerfectHashIndex.load(path).to_bytes() == index.to_bytes()


@pytest.mark.parametrize(
    "path, error, message",
    [
        (b"x.bmp", TypeError, "save() argument 'path' must be str or os.PathLike, not bytes"),
        (FsPath(b"x.bmp"), TypeError, "save() argument 'path' must be str or os.PathLike, not bytes"),
        (5, TypeError, "save() argument 'path' must be str or os.PathLike, not int"),
        (FsPath(RuntimeError("no path")), RuntimeError, "no path"),
        ("x\0y.bmp", ValueError, "embedded null byte"),
    ],
)
def test_bad_paths_touch_no_file(index, tmp_path, monkeypatch, path, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as info:
        index.save(path)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


# ---- adapters other classes use (test hooks) -----------------------------------

@pytest.fixture
def hooks(core):
    if not hasattr(core, "_block_probe"):
        pytest.skip("module built without QUEMBREL_TEST_HOOKS")
    return core


@pytest.mark.parametrize("block, size", [(None, 256), ("fast", 32), ("balanced", 256), ("compact", 1024),
                                         (0, 0), (2000, 2000), (True, 1), (2**64 - 1, 2**64 - 1), (np.int64(7), 7)])
def test_block_argument(hooks, block, size):
    args = () if block is None else (block,)
    assert hooks._block_probe(*args) == size


@pytest.mark.parametrize("block", [-1, 1.5, 2**64, b"fast", None])
def test_block_argument_of_neither_kind_is_a_type_error(hooks, block):
    with pytest.raises(TypeError, match="argument 'block' must be an int in 0..2\\*\\*64-1 or a str"):
        hooks._block_probe(block)


@pytest.mark.parametrize("name, shown", [("Fast", '"Fast"'), (" fast", '" fast"'), ('a"b\\c', '"a\\"b\\\\c"'),
                                         ("x\ny\t\x01", '"x\\ny\\t\\u{1}"'), ("漢", '"漢"')])
def test_unknown_block_names(hooks, name, shown):
    with pytest.raises(ValueError) as info:
        hooks._block_probe(name)
    assert str(info.value) == (
        "dict: block must be an int in 1..=1024 or one of 'fast', 'balanced', 'compact', not " + shown)


def test_collect_pairs_from_a_generator_matches_the_list(hooks):
    keys = [f"g{i}" for i in range(20000)]
    assert hooks._pairs_probe(k for k in keys) == hooks._pairs_probe(keys)


@pytest.mark.parametrize("n", [0, 1, 4095, 4096, 4097, 9000])
def test_collect_pairs_gives_one_pair_per_item(hooks, n):
    keys = [f"k{i % 5000}" for i in range(n)]
    pairs = hooks._pairs_probe(keys)
    assert len(pairs) == n
    assert hooks._pairs_probe(iter(keys)) == pairs
    by_key = dict(zip(keys, pairs))
    assert all(by_key[k] == p for k, p in zip(keys, pairs))
    assert len(set(by_key.values())) == len(by_key)


def test_collect_pairs_asks_an_exhausted_iterator_again(hooks):
    class Revived:
        """Ends after each round, then yields the next one when asked again."""

        def __init__(self, *rounds):
            self.rounds = [list(r) for r in rounds]

        def __iter__(self):
            return self

        def __next__(self):
            if self.rounds and self.rounds[0]:
                return self.rounds[0].pop()
            if self.rounds:
                self.rounds.pop(0)
            raise StopIteration

    assert len(hooks._pairs_probe(Revived(["a"] * 10, ["b"]))) == 11
    # A full batch did not see the end; the end seen on an empty batch is final.
    assert len(hooks._pairs_probe(Revived(["a"] * 4096, ["b"]))) == 4096
    assert len(hooks._pairs_probe(Revived(["a"] * 10, [], ["b"]))) == 10


def test_collect_pairs_failures(hooks):
    with pytest.raises(TypeError, match="must contain only str, not bytes"):
        hooks._pairs_probe(["a"] * 5000 + [b"x"])

    def failing():
        yield from ["a"] * 5000
        raise ValueError("after 5000")

    with pytest.raises(ValueError, match="after 5000"):
        hooks._pairs_probe(failing())


@pytest.mark.parametrize("cls", [PerfectHashIndex, CompactHashIndex, ClosedHashIndex, DoubleArrayIndex])
def test_keys_stay_alive_while_another_thread_empties_the_list(cls):
    index = cls([f"member-{i}" for i in range(5000)])
    # Fresh str objects that only the list holds: freed at once when the list
    # is emptied, unless the lookup holds its own references to them.
    keys = ["".join(["key-", str(i), "-", "x" * (i % 50)]) for i in range(300_000)]
    expected = index.ids_of(list(keys))
    go = threading.Event()
    emptier = threading.Thread(target=lambda: (go.wait(), keys.clear()))
    emptier.start()
    interval = sys.getswitchinterval()
    # The emptier cannot take the lock before the lookup releases it.
    sys.setswitchinterval(5.0)
    try:
        go.set()
        got = index.ids_of(keys)
    finally:
        sys.setswitchinterval(interval)
        emptier.join()
    assert keys == []
    assert got == expected
