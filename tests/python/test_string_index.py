"""StringIndex against plain models: a sorted list for ids, order and scans, brute force for
fuzzy, subsequence and dictionary matching; its batched and Arrow forms against its single
lookups; its builds, loaders and pickling; its iterator."""
import bisect
import gc
import os
import pickle
import random

import numpy as np
import pyarrow as pa
import pytest

from conftest import with_transducer_checksum, words
from quembrel._core import StringIndex, StringIndexIterator

MISSING = 2**64 - 1


@pytest.fixture(scope="module")
def keys():
    return words(3000, seed=11)  # sorted, distinct, with "" and multi-byte characters


@pytest.fixture(scope="module")
def index(keys):
    shuffled = keys + keys[:100]
    random.Random(3).shuffle(shuffled)
    return StringIndex(shuffled)


@pytest.fixture(scope="module")
def queries(keys):
    """Members, their prefixes and extensions, and strangers, non-ASCII among them."""
    rng = random.Random(4)
    out = ["", "a", "zzzz", "\U0010ffff", "é", "漢字"]
    for _ in range(300):
        k = rng.choice(keys)
        out += [k, k[: rng.randrange(len(k) + 1)], k + rng.choice("a~é🙂"), rng.choice("ab漢") + k]
    return out


def internal_failure(e):
    return type(e).__name__ == "InternalFailure" and not isinstance(e, Exception)


# ---- exact lookups ------------------------------------------------------------------------


def test_ids_are_ranks_and_keys_spell_them_back(index, keys, queries):
    assert len(index) == len(keys) and not index.is_empty()
    assert [index.id(k) for k in keys] == list(range(len(keys)))
    assert [index.key(i) for i in range(len(keys))] == keys
    assert index.keys_of(list(range(len(keys))) + [len(keys), 2**64 - 1]) == keys + [None, None]
    members = set(keys)
    for q in queries:
        expected = keys.index(q) if q in members else None
        assert index.id(q) == expected
        assert index.contains(q) is (q in index) is (expected is not None)
        assert index.get(q, -1) == (-1 if expected is None else expected)
        if expected is None:
            with pytest.raises(KeyError) as info:
                index[q]
            assert info.value.args == (q,)
        else:
            assert index[q] == expected


@pytest.mark.parametrize(
    "items, expected",
    [
        ([], []),
        (["b", "a", "b"], ["a", "b"]),
        ("abca", ["a", "b", "c"]),  # a str is iterated character by character
        (["", "x"], ["", "x"]),
        ([""], [""]),
    ],
)
def test_construction_tables(items, expected):
    index = StringIndex(items)
    assert list(index) == [(k, i) for i, k in enumerate(expected)]
    assert len(index) == len(expected) and index.is_empty() is (not expected)
    assert index.key(len(expected)) is None
    assert StringIndex.from_bytes(index.to_bytes()).to_bytes() == index.to_bytes()
    assert pickle.loads(pickle.dumps(index)).to_bytes() == index.to_bytes()


def test_argument_refusals():
    index = StringIndex(["a", "b"])
    with pytest.raises(TypeError):
        1 in index
    with pytest.raises(OverflowError):
        index.key(-1)
    with pytest.raises(TypeError, match="keys"):
        index.ids_of("ab")
    for bad in (-1, "x", 2**64):
        with pytest.raises((OverflowError, TypeError)):
            index.prefix("a", bad)
    with pytest.raises(TypeError, match="data"):
        StringIndex.from_bytes(bytearray(index.to_bytes()))
    with pytest.raises(UnicodeEncodeError):
        index.id("\ud800")
    with pytest.raises(UnicodeEncodeError):
        index.ids_of(["a", "\ud800"])
    with pytest.raises(TypeError):
        StringIndex(["a", 1])
    with pytest.raises(OverflowError):
        index.fuzzy("a", -1)


# ---- ordered queries and scans against a sorted list ------------------------------------------


def test_ordered_queries(index, keys, queries):
    n = len(keys)
    for q in queries:
        lb = bisect.bisect_left(keys, q)
        assert index.lower_bound(q) == lb
        assert index.successor(q) == ((keys[lb], lb) if lb < n else None)
        le = bisect.bisect_right(keys, q)
        assert index.predecessor(q) == ((keys[le - 1], le - 1) if le else None)
        count = sum(1 for k in keys[lb:] if k.startswith(q))
        assert index.prefix_id_range(q) == (lb, lb + count)
        assert index.prefix_count(q) == count
    rng = random.Random(6)
    for _ in range(200):
        lo, hi = rng.choice(queries), rng.choice(queries)
        inside = [(k, i) for i, k in enumerate(keys) if lo <= k < hi]
        assert index.range_count(lo, hi) == len(inside)
        assert index.range(lo, hi) == inside
        limit = rng.choice([0, 1, 5, None])
        assert index.range(lo, hi, limit) == inside[:limit]


def test_prefix_and_subsequence_scans(index, keys, queries):
    def is_subsequence(q, k):
        it = iter(k)
        return all(c in it for c in q)

    rng = random.Random(7)
    for q in queries[::7]:
        expected = [(k, i) for i, k in enumerate(keys) if k.startswith(q)]
        assert index.prefix(q) == expected
        assert index.prefix(q, 3) == expected[:3]
        assert index.prefix(q, limit=0) == []
    for q in ["", "é", "a漢", "ab", "🙂a", "ßz"] + [rng.choice(keys)[:3] for _ in range(10)]:
        expected = [(k, i) for i, k in enumerate(keys) if is_subsequence(q, k)]
        assert index.subsequence(q) == expected
        assert index.subsequence(q, limit=2) == expected[:2]


def test_dictionary_matching(index, keys):
    ids = {k: i for i, k in enumerate(keys)}
    rng = random.Random(8)
    texts = ["", "x"] + ["".join(rng.choice(keys) for _ in range(3)) for _ in range(40)]
    for text in texts:
        prefixes = [(text[:j], ids[text[:j]]) for j in range(len(text) + 1) if text[:j] in ids]
        assert index.common_prefix(text) == prefixes
        assert index.longest_prefix(text) == (prefixes[-1] if prefixes else None)
        found = [(s, e, ids[text[s:e]]) for s in range(len(text)) for e in range(s + 1, len(text) + 1)
                 if text[s:e] in ids]
        assert index.occurrences(text) == found


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda i: i.successor("c"), ("c", 1)),
        (lambda i: i.successor("ca"), ("d", 2)),
        (lambda i: i.successor("e"), None),
        (lambda i: i.predecessor("c"), ("c", 1)),
        (lambda i: i.predecessor("ca"), ("c", 1)),
        (lambda i: i.predecessor("a"), None),
        (lambda i: [i.lower_bound(q) for q in ("a", "ca", "z")], [0, 2, 3]),
        (lambda i: i.range("d", "b"), []),
        (lambda i: i.range_count("d", "b"), 0),
        (lambda i: i.prefix_id_range(""), (0, 3)),
        (lambda i: i.prefix_id_range("ca"), (2, 2)),
    ],
)
def test_neighbours_of_b_c_d(call, expected):
    assert call(StringIndex(["b", "c", "d"])) == expected


def test_an_empty_index_and_one_holding_only_the_empty_key():
    empty = StringIndex([])
    assert empty.range("", "z") == [] and empty.successor("") is None and empty.predecessor("z") is None
    assert (empty.lower_bound("a"), empty.range_count("", "z"), empty.prefix_count("")) == (0, 0, 0)
    assert empty.prefix_id_range("") == (0, 0) and list(empty) == []
    assert empty.prefix("") == empty.subsequence("") == empty.fuzzy("", 3) == empty.common_prefix("x") == []
    assert empty.longest_prefix("x") is None and empty.occurrences("abc") == []
    only = StringIndex([""])
    assert only.common_prefix("abc") == [("", 0)] and only.longest_prefix("abc") == ("", 0)
    assert only.occurrences("abc") == [] and only.prefix("") == [("", 0)] and only.prefix("a") == []


def test_worked_examples_of_the_scans():
    fruit = StringIndex(["app", "apple", "apply", "banana"])
    assert fruit.prefix("app") == [("app", 0), ("apple", 1), ("apply", 2)]
    assert fruit.prefix("app", 1) == [("app", 0)] and fruit.prefix("c") == []
    assert StringIndex(["abc", "acb", "axbxc", "bc"]).subsequence("bc") == [("abc", 0), ("axbxc", 2), ("bc", 3)]
    assert StringIndex(["ã", "ãé", "é"]).subsequence("é") == [("ãé", 1), ("é", 2)]
    assert StringIndex(["é", "éa"]).occurrences("xéa") == [(1, 2, 0), (1, 3, 1)]
    assert StringIndex(["aa"]).occurrences("aaa") == [(0, 2, 0), (1, 3, 0)]
    abc = StringIndex(["a", "ab", "abc"])
    assert abc.common_prefix("abcd") == [("a", 0), ("ab", 1), ("abc", 2)]
    assert abc.longest_prefix("abx") == ("ab", 1) and abc.longest_prefix("x") is None
    astral = StringIndex(["🙂", "🙂a"])
    assert astral.occurrences("x🙂a") == [(1, 2, 0), (1, 3, 1)]


# ---- fuzzy against brute-force edit distance ----------------------------------------------


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[-1]


def test_fuzzy_against_brute_force_on_a_non_ascii_corpus():
    rng = random.Random(9)
    # Characters that share lead bytes (é è ß: 0xc3; 漢 字: 0xe5/0xe6) and a four-byte one.
    alphabet = "abéèß漢字🙂"
    corpus = sorted({"".join(rng.choice(alphabet) for _ in range(rng.randrange(6))) for _ in range(400)})
    index = StringIndex(corpus)
    queries = ["", "a", "éè", "ß漢", "🙂🙂", "abc"] + [rng.choice(corpus) for _ in range(15)]
    queries += ["".join(rng.choice(alphabet + "xy") for _ in range(rng.randrange(1, 5))) for _ in range(15)]
    for q in queries:
        for d in (0, 1, 2):
            expected = [(k, i) for i, k in enumerate(corpus) if edit_distance(q, k) <= d]
            assert index.fuzzy(q, d) == expected, (q, d)
            assert index.fuzzy(q, d, limit=2) == expected[:2]


def test_fuzzy_counts_characters_and_bounds_its_automaton():
    index = StringIndex(["a", "ab", "abcd", "abd", "xabc", "zzzz"])
    assert index.fuzzy("abc", 1) == [("ab", 1), ("abcd", 2), ("abd", 3), ("xabc", 4)]
    assert index.fuzzy("abc", 0) == [] and index.fuzzy("abd", 0) == [("abd", 3)]
    assert len(index.fuzzy("", 526)) == 6
    for limit in (None, 0):
        with pytest.raises(ValueError, match="^automaton error: Levenshtein automaton exceeds size limit of 10000 states$"):
            index.fuzzy("", 527, limit)


# ---- batched forms equal the single lookups --------------------------------------------------


@pytest.mark.parametrize("n", [0, 1, 31, 32, 33])
def test_batched_forms_equal_single_lookups(index, queries, n):
    batch = queries[:n]
    single = [index.id(k) for k in batch]
    assert index.ids_of(batch) == single
    packed = [MISSING if i is None else i for i in single]
    assert np.frombuffer(index.ids_of_bytes(batch), dtype=np.uint64).tolist() == packed
    out = np.full(n + 1, 7, dtype=np.uint64)
    index.ids_into(batch, out)
    assert out.tolist() == packed + [7]
    # The same keys as an Arrow column, with nulls over members and elements that are not UTF-8.
    values = list(batch)
    for j in range(0, n, 5):
        values[j] = None
    data, offsets, valid = b"", [0], []
    for j, v in enumerate(values):
        raw = b"\xff" + str(j).encode() if (v is not None and j % 7 == 3) else (v or "a").encode()
        data += raw
        offsets.append(len(data))
        valid.append(v is not None)
    column = pa.Array.from_buffers(
        pa.string(), n,
        [pa.py_buffer(np.packbits(np.array(valid, dtype=bool), bitorder="little").tobytes()),
         pa.py_buffer(np.array(offsets, dtype="<i4").tobytes()), pa.py_buffer(data)],
        null_count=valid.count(False),
    )
    expected = []
    for j, v in enumerate(values):
        raw = data[offsets[j]:offsets[j + 1]]
        expected.append(MISSING if v is None or raw.startswith(b"\xff") else packed[j])
    assert np.frombuffer(index.ids_of_arrow(column), dtype=np.uint64).tolist() == expected
    chunked = pa.chunked_array([column.slice(0, n // 2), column.slice(n // 2)], pa.string())
    out = np.full(n + 1, 7, dtype=np.uint64)
    index.ids_into_arrow(chunked, out)
    assert out.tolist() == expected + [7]


def test_caller_buffers_are_checked_before_any_lookup():
    index = StringIndex(["a", "b"])
    assert index.ID_DTYPE == "uint64" and index.MISSING_ID == MISSING
    for out, error, message in [
        (np.zeros(2, dtype=np.uint32), BufferError, None),
        (memoryview(bytes(16)).cast("Q"), BufferError, "out is read-only"),
        (np.zeros(4, dtype=np.uint64)[::2], BufferError, "out is not C-contiguous"),
        (np.zeros(1, dtype=np.uint64), ValueError, "out holds 1 items but 2 keys were given"),
    ]:
        with pytest.raises(error) as info:
            index.ids_into(["a", "zz"], out)
        if message:
            assert str(info.value) == message
    index.ids_into([], bytearray(3))
    with pytest.raises(BufferError, match="out is read-only"):
        index.ids_into([], b"abc")
    two = np.frombuffer(index.ids_of_bytes(["b", "nope"]), dtype=np.uint64).tolist()
    assert two == [1, 2**64 - 1]


# ---- builds ------------------------------------------------------------------------------


def leftovers(directory, keep):
    return sorted(p.name for p in directory.iterdir() if p.name not in keep)


def test_streamed_builds_equal_the_in_memory_one(keys, index, tmp_path):
    saved = tmp_path / "saved.bix"
    index.save(saved)
    assert saved.read_bytes() == index.to_bytes() and len(index.to_bytes()) == index.serialized_len()
    assert StringIndex.from_sorted(iter(keys)).to_bytes() == index.to_bytes()
    sorted_path, any_path = tmp_path / "sorted.bix", tmp_path / "any.bix"
    assert StringIndex.build_sorted_to_file((k for k in keys for _ in range(2)), sorted_path) == len(keys)
    shuffled = keys * 2
    random.Random(1).shuffle(shuffled)
    assert StringIndex.build_to_file(shuffled, any_path) == len(keys)
    assert sorted_path.read_bytes() == any_path.read_bytes() == index.to_bytes()
    assert leftovers(tmp_path, {"saved.bix", "sorted.bix", "any.bix"}) == []


def test_streamed_builds_of_nothing(tmp_path):
    assert len(StringIndex.from_sorted([])) == 0
    for build in (StringIndex.build_sorted_to_file, StringIndex.build_to_file):
        path = tmp_path / build.__name__
        assert build([], path) == 0
        assert path.read_bytes() == StringIndex([]).to_bytes()
    assert StringIndex.from_sorted(["a", "a", "b"]).to_bytes() == StringIndex(["a", "b"]).to_bytes()
    assert StringIndex.build_to_file(["b", "a", "b", "a"], tmp_path / "x") == 2
    assert leftovers(tmp_path, {"build_sorted_to_file", "build_to_file", "x"}) == []


@pytest.mark.parametrize("build", ["from_sorted", "build_sorted_to_file"])
def test_a_sorted_build_stops_reading_at_the_first_key_out_of_order(build, tmp_path):
    items = iter(["a", "c", "b", "d", "e"])
    with pytest.raises(ValueError, match="^fst error: FST error$"):
        getattr(StringIndex, build)(*((items,) if build == "from_sorted" else (items, tmp_path / "x")))
    assert list(items) == ["d", "e"]


def failing(after):
    yield from after
    raise RuntimeError("the source broke")


@pytest.mark.parametrize(
    "items, error, message",
    [
        (["a", "c", "b"], ValueError, "^fst error: FST error$"),
        (["a", 2, "b"], TypeError, None),
        (lambda: failing(["a", "b"]), RuntimeError, "the source broke"),
        (5, TypeError, None),
    ],
)
@pytest.mark.parametrize("build", ["from_sorted", "build_sorted_to_file", "build_to_file"])
def test_streamed_build_failures_leave_the_target_untouched(build, items, error, message, tmp_path):
    if build == "build_to_file" and items == ["a", "c", "b"]:
        pytest.skip("order does not matter there")
    items = items() if callable(items) else items
    target = tmp_path / "target"
    target.write_bytes(b"old")
    args = (items,) if build == "from_sorted" else (items, target)
    with pytest.raises(error, match=message):
        getattr(StringIndex, build)(*args)
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path, {"target"}) == []


# ---- loaders and pickling ------------------------------------------------------------------


LOADERS = ["load", "load_untrusted", "load_mmap", "load_mmap_verified", "load_mmap_untrusted"]


def test_every_loader_and_pickling_round_trip(index, keys, tmp_path):
    path = tmp_path / "index.bix"
    index.save(path)
    blob = index.to_bytes()
    loaded = [getattr(StringIndex, name)(path) for name in LOADERS]
    loaded += [StringIndex.from_bytes(blob), StringIndex.from_untrusted_bytes(blob)]
    mapped = StringIndex.load_mmap(path)
    os.remove(path)  # the mapping outlives the file's name
    loaded.append(pickle.loads(pickle.dumps(mapped)))
    for other in loaded:
        assert type(other) is StringIndex
        assert other.to_bytes() == blob
        assert other.ids_of(keys[::97]) == index.ids_of(keys[::97])
        assert other.prefix("a", 5) == index.prefix("a", 5)
    assert index.__reduce__() == (StringIndex.from_bytes, (blob,))


def test_loaders_refuse_short_and_empty_blobs(tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    for name in LOADERS:
        with pytest.raises(ValueError, match="^format error: bad magic or truncated header$"):
            getattr(StringIndex, name)(empty)
    for blob in (b"BIX", b"BIX5" + bytes(40)):
        for load in (StringIndex.from_bytes, StringIndex.from_untrusted_bytes):
            with pytest.raises(ValueError, match="^format error: bad magic or truncated header$"):
                load(blob)
    with pytest.raises(ValueError, match="^fst error: "):
        StringIndex.from_untrusted_bytes(b"BIX4" + bytes(10))
    with pytest.raises(OSError, match=r"^io error: .*\(os error 2\)$"):
        StringIndex.load_untrusted(tmp_path / "missing")


def test_crafted_blobs_with_a_matching_checksum():
    keys = ["", "a", "ab", "abc", "b", "é", "éa", "漢", "🙂", "zz"]
    good = StringIndex(keys).to_bytes()
    assert with_transducer_checksum(good) == good
    refused = 0
    # Every byte of the nodes changed, the checksum made to match again: the untrusted load
    # refuses with ValueError or gives an index that is whole; the verified load and the
    # queries on it end in an error or an internal failure, never a crash.
    for at in range(4 + 16, len(good) - 20):
        for delta in (1, 0x80):
            blob = bytearray(good)
            blob[at] = (blob[at] + delta) & 0xFF
            blob = with_transducer_checksum(bytes(blob))
            try:
                index = StringIndex.from_untrusted_bytes(blob)
            except ValueError as e:
                assert str(e).startswith(("format error: ", "fst error: "))
                refused += 1
            else:
                pairs = list(index)
                assert [i for _, i in pairs] == list(range(len(index)))
                assert [k for k, _ in pairs] == sorted(k for k, _ in pairs)
                assert all(index.id(k) == i and index.key(i) == k for k, i in pairs)
            try:
                verified = StringIndex.from_bytes(blob)
                list(verified), verified.ids_of(keys), verified.fuzzy("a", 1), verified.occurrences("abéa")
            except ValueError:
                pass
            except BaseException as e:
                assert internal_failure(e), e
    assert refused > 0


def test_the_verified_load_checks_the_checksum():
    blob = bytearray(StringIndex(["alpha", "beta"]).to_bytes())
    blob[30] ^= 1
    with pytest.raises(ValueError, match="^fst error: FST error$"):
        StringIndex.from_bytes(bytes(blob))
    assert len(StringIndex.from_bytes(with_transducer_checksum(StringIndex(["alpha", "beta"]).to_bytes()))) == 2


# ---- the iterator -------------------------------------------------------------------------


def test_iteration_refills_and_iterators_are_independent():
    keys = [f"k{i:05}" for i in range(2500)]
    index = StringIndex(keys)
    first, second = iter(index), iter(index)
    assert type(first) is StringIndexIterator and iter(first) is first
    assert [next(first) for _ in range(1500)] == [(k, i) for i, k in enumerate(keys[:1500])]
    assert list(second) == [(k, i) for i, k in enumerate(keys)]
    assert list(first) == [(k, i) for i, k in enumerate(keys)][1500:]
    for it in (first, second):
        with pytest.raises(StopIteration):
            next(it)
    with pytest.raises(TypeError):
        StringIndexIterator()
    with pytest.raises(TypeError):
        pickle.dumps(iter(index))


def test_an_iterator_keeps_its_index_alive():
    it = iter(StringIndex(["x", "y"]))
    gc.collect()
    assert list(it) == [("x", 0), ("y", 1)]


def test_iterator_called_again_from_a_finaliser_during_next():
    # Any allocation may start a collection whose finalisers call the same iterator: it
    # must answer (never wait for itself), and the pairs are handed out once each.
    keys = [f"w{i:05}" for i in range(3000)]
    it = iter(StringIndex(keys))
    taken = []

    class Grabber:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            try:
                taken.append(next(it))
            except StopIteration:
                pass

    thresholds = gc.get_threshold()
    gc.set_threshold(1, 1, 1)
    try:
        while True:
            Grabber()
            try:
                taken.append(next(it))
            except StopIteration:
                break
    finally:
        gc.set_threshold(*thresholds)
    gc.collect()
    assert sorted(taken, key=lambda p: p[1]) == [(k, i) for i, k in enumerate(keys)]


def test_an_internal_failure_leaves_the_iterator_broken(tmp_path):
    keys = [f"entry-{i:04}" for i in range(3000)]
    good = StringIndex(keys).to_bytes()
    path = tmp_path / "damaged.bix"
    # Find a damaged node that only the walk meets (load_mmap checks no checksum).
    for at in range(len(good) // 2, len(good) - 40):
        blob = bytearray(good)
        blob[at] ^= 0xFF
        path.write_bytes(bytes(blob))
        try:
            index = StringIndex.load_mmap(path)
        except ValueError:
            continue
        it = iter(index)
        try:
            list(it)
        except BaseException as e:
            assert internal_failure(e)
            break
    else:
        pytest.fail("no damaged byte made the walk fail")
    for _ in range(2):
        with pytest.raises(BaseException, match="left broken by an earlier internal failure") as info:
            next(it)
        assert internal_failure(info.value)
    with pytest.raises(BaseException) as info:
        list(iter(index))
    assert internal_failure(info.value)
