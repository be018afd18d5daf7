"""PerfectHashIndex: construction, single-key and batched lookups."""
import array
import random
import threading

import numpy as np
import pyarrow as pa
import pytest

from quembrel._core import PerfectHashIndex

MISSING = 2**32 - 1


def every_form(index, keys):
    """The answers of every batched form, as lists with None for absent."""
    def unpacked(raw):
        return [None if v == MISSING else int(v) for v in np.frombuffer(raw, dtype=np.uint32)]

    out = np.full(len(keys) + 3, 7, dtype=np.uint32)
    index.ids_into(keys, out)
    assert list(out[len(keys):]) == [7, 7, 7]
    into_arrow = np.full(len(keys), 7, dtype=np.uint32)
    index.ids_into_arrow(pa.array(keys, pa.string()), into_arrow)
    return {
        "ids_of": index.ids_of(keys),
        "ids_of_bytes": unpacked(index.ids_of_bytes(keys)),
        "ids_into": unpacked(out[: len(keys)].tobytes()),
        "ids_of_arrow": unpacked(index.ids_of_arrow(pa.array(keys, pa.large_string()))),
        "ids_into_arrow": unpacked(into_arrow.tobytes()),
    }


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "fingerprints"])
def built(request, vocab):
    return PerfectHashIndex(vocab, fingerprints=request.param), request.param


def test_members_get_dense_ids_and_their_keys_back(built, vocab):
    index, fingerprints = built
    assert len(index) == len(vocab) and not index.is_empty()
    assert index.has_fingerprints() is fingerprints
    ids = [index.id(k) for k in vocab]
    assert sorted(ids) == list(range(len(vocab)))
    for k, i in zip(vocab, ids):
        assert index.get(k) == index[k] == index.id_unchecked(k) == i
        assert index.contains(k) and k in index
        assert index.key(i) == k
    assert index.keys_of(ids) == vocab


def test_strangers_are_absent(built, strangers, vocab):
    index, _ = built
    for k in strangers:
        assert index.id(k) is None and index.get(k) is None and index.get(k, -1) == -1
        assert not index.contains(k) and k not in index
        assert 0 <= index.id_unchecked(k) < len(vocab)
    with pytest.raises(KeyError) as info:
        index["absent"]
    assert info.value.args == ("absent",)


def test_batched_forms_equal_the_single_lookups(built, vocab, strangers):
    index, _ = built
    mixed = vocab[:300] + strangers[:100] + vocab[:50]  # repeats answer each time
    random.Random(3).shuffle(mixed)
    expected = [index.id(k) for k in mixed]
    for form, got in every_form(index, mixed).items():
        assert got == expected, form


def test_fingerprints_change_no_answer(vocab, strangers):
    plain = PerfectHashIndex(vocab)
    marked = PerfectHashIndex(vocab, fingerprints=True)
    queries = vocab + strangers
    assert every_form(plain, queries) == every_form(marked, queries)
    assert [plain.id_unchecked(k) for k in queries] == [marked.id_unchecked(k) for k in queries]
    assert plain.keys_of(range(len(vocab) + 1)) == marked.keys_of(range(len(vocab) + 1))


def test_input_order_and_repeats_do_not_change_the_index(vocab):
    shuffled = vocab * 2
    random.Random(9).shuffle(shuffled)
    for fingerprints in (False, True):
        assert (PerfectHashIndex(shuffled, fingerprints=fingerprints).to_bytes()
                == PerfectHashIndex(vocab, fingerprints=fingerprints).to_bytes())


def test_small_cases():
    two = PerfectHashIndex(["a", "a", "b"])
    assert len(two) == 2 and {two.id("a"), two.id("b")} == {0, 1}
    other = PerfectHashIndex(["b", "a"])
    assert (other.id("a"), other.id("b")) == (two.id("a"), two.id("b"))
    chars = PerfectHashIndex("abc")
    assert sorted(chars.keys_of(range(3))) == ["a", "b", "c"]
    one = PerfectHashIndex([""])
    assert one.id("") == 0 and one.key(0) == "" and one.id("x") is None
    assert one.keys_of([0, 1]) == ["", None]


@pytest.mark.parametrize("fingerprints", [False, True])
def test_an_index_of_no_keys(fingerprints):
    index = PerfectHashIndex([], fingerprints=fingerprints)
    assert len(index) == 0 and index.is_empty()
    assert index.has_fingerprints() is fingerprints
    for k in ("", "a", "zz"):
        assert index.id(k) is None and not index.contains(k) and k not in index
        assert index.id_unchecked(k) == 0
    assert index.key(0) is None
    assert every_form(index, ["a", ""]) == dict.fromkeys(every_form(index, []), [None, None])
    assert index.ids_of([]) == [] and index.ids_of_bytes([]) == b""


def test_class_attributes():
    index = PerfectHashIndex(["a"])
    for owner in (PerfectHashIndex, index):
        assert owner.ID_DTYPE == "uint32"
        assert owner.MISSING_ID == 4294967295


def test_docstrings_and_signatures():
    assert PerfectHashIndex.__text_signature__ == "(items, *, fingerprints=False)"
    assert PerfectHashIndex.__doc__.startswith("Minimal-perfect-hash dictionary: exact `string → dense id`")
    assert PerfectHashIndex.is_empty.__doc__ is None
    assert PerfectHashIndex.is_empty.__text_signature__ == "($self)"
    assert PerfectHashIndex.get.__text_signature__ == "($self, key, default=None)"
    assert PerfectHashIndex.build_to_file.__text_signature__ == "(source, path, *, fingerprints=False)"
    assert PerfectHashIndex.id.__doc__ == "Dense id of `key` (membership verified), or `None` if absent."


def test_ids_into_writes_only_its_items_into_other_buffers(vocab):
    index = PerfectHashIndex(vocab)
    keys = vocab[:5]
    expected = [index.id(k) for k in keys]
    buf = array.array("I", [9] * 8)
    index.ids_into(keys, buf)
    assert list(buf) == expected + [9, 9, 9]
    raw = bytearray(4 * 6)
    index.ids_into(keys, memoryview(raw).cast("I"))
    assert list(memoryview(raw).cast("I"))[:5] == expected


def test_ids_of_bytes_layout():
    index = PerfectHashIndex(["member"])
    raw = index.ids_of_bytes(["member", "stranger"])
    assert raw == (0).to_bytes(4, "little") + b"\xff\xff\xff\xff"


# ---- a large vocabulary: batched evaluation pipelines past 1.2 million keys ----

@pytest.fixture(scope="module")
def large():
    keys = [f"{i:x}/{i * 2654435761 % 1000003}" for i in range(1_250_000)]
    return keys, PerfectHashIndex(keys)


def test_large_index_ids_are_exactly_0_to_n(large):
    keys, index = large
    ids = np.frombuffer(index.ids_of_bytes(keys), dtype=np.uint32)
    assert len(index) == len(keys)
    assert np.array_equal(np.sort(ids), np.arange(len(keys), dtype=np.uint32))
    assert index.keys_of(ids.tolist()) == keys


def test_large_index_bytes_do_not_depend_on_order_or_repeats(large):
    keys, index = large
    shuffled = keys + keys[::3]
    random.Random(11).shuffle(shuffled)
    assert PerfectHashIndex(shuffled).to_bytes() == index.to_bytes()


def test_large_index_single_and_batched_agree(large):
    keys, index = large
    single = [index.id(k) for k in keys]
    assert all(index.key(i) == k for k, i in zip(keys, single))
    assert index.ids_of(keys) == single
    assert np.frombuffer(index.ids_of_bytes(keys), dtype=np.uint32).tolist() == single
    out = np.empty(len(keys), dtype=np.uint32)
    index.ids_into(keys, out)
    assert out.tolist() == single
    assert np.frombuffer(index.ids_of_arrow(pa.array(keys)), dtype=np.uint32).tolist() == single
    strangers = [k + "!" for k in keys[:200_000]]
    assert index.ids_of(strangers) == [None] * len(strangers)


# ---- threads -------------------------------------------------------------------

def test_concurrent_batched_calls(vocab):
    index = PerfectHashIndex(vocab)
    expected = index.ids_of(vocab)
    results = []

    def work():
        for _ in range(20):
            results.append(index.ids_of(vocab) == expected and index.ids_of_bytes(vocab) == index.ids_of_bytes(vocab))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 80
