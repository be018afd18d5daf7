import inspect
import math
import os
import pickle
import stat

import numpy as np
import pyarrow as pa
import pytest

from quembrel import _core
from quembrel._core import CompactHashIndex

MISSING = 2**32 - 1


@pytest.fixture(scope="module")
def index(vocab):
    return CompactHashIndex(vocab)


def test_class_surface():
    assert CompactHashIndex.__module__ == "quembrel._core"
    assert "CompactHashIndex" in _core.__all__
    assert CompactHashIndex.ID_DTYPE == "uint32"
    assert CompactHashIndex.MISSING_ID == MISSING
    assert CompactHashIndex.__doc__.splitlines()[:3] == [
        "Fingerprint minimal-perfect-hash dictionary: the smallest `string -> dense id` map that can",
        "reject a non-member. Membership is",
        "probabilistic (false-positive rate `2 ** -fingerprint_bits`) and there is no reverse `id -> key`.",
    ]
    assert CompactHashIndex.__text_signature__ == "(items, fingerprint_bytes=1, *, fingerprint_bits=None)"
    assert CompactHashIndex.get.__text_signature__ == "($self, key, default=None)"
    assert str(inspect.signature(CompactHashIndex.build_to_file)) == (
        "(items, path, fingerprint_bytes=1, *, fingerprint_bits=None)"
    )
    assert CompactHashIndex.fingerprint_bits.__doc__ == (
        "Width of the stored fingerprints in bits; the false-positive rate is `2 ** -fingerprint_bits`."
    )
    assert CompactHashIndex.is_empty.__text_signature__ == "($self)"
    assert not hasattr(CompactHashIndex, "key")
    assert not hasattr(CompactHashIndex, "__iter__")


def test_empty_index():
    idx = CompactHashIndex([])
    assert len(idx) == 0 and idx.is_empty()
    assert idx.id("a") is None
    assert idx.get("a", 7) == 7
    assert not idx.contains("a") and "a" not in idx
    with pytest.raises(KeyError):
        idx["a"]
    assert idx.id_unchecked("a") == 0
    assert idx.ids_of(["a", ""]) == [None, None]
    assert np.frombuffer(idx.ids_of_bytes(["a", "b"]), dtype="uint32").tolist() == [MISSING, MISSING]
    blob = idx.to_bytes()
    assert len(blob) == 40 == idx.serialized_len()
    back = CompactHashIndex.from_bytes(blob)
    assert back.is_empty() and back.fingerprint_bits == 8


def test_repeated_keys_count_once():
    idx = CompactHashIndex(["a", "a", "b"])
    assert len(idx) == 2
    assert sorted([idx.id("a"), idx.id("b")]) == [0, 1]


@pytest.mark.parametrize(
    "kwargs, width",
    [
        ({}, 8),
        ({"fingerprint_bytes": 2}, 16),
        ({"fingerprint_bytes": 4}, 32),
        ({"fingerprint_bits": 16}, 16),
        ({"fingerprint_bytes": 1, "fingerprint_bits": 16}, 16),
        ({"fingerprint_bits": 64}, 64),
        ({"fingerprint_bits": 1}, 1),
    ],
)
def test_width_arguments(kwargs, width):
    assert CompactHashIndex(["x", "y"], **kwargs).fingerprint_bits == width


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"fingerprint_bytes": 3}, ValueError, "format error: compact-hash: fingerprint_bytes must be 1, 2, or 4"),
        ({"fingerprint_bits": 0}, ValueError, "format error: compact-hash: fingerprint_bits must be in 1..=64"),
        ({"fingerprint_bits": 65}, ValueError, "format error: compact-hash: fingerprint_bits must be in 1..=64"),
        ({"fingerprint_bytes": 2, "fingerprint_bits": 16}, ValueError,
         "pass fingerprint_bytes or fingerprint_bits, not both"),
        ({"fingerprint_bytes": -1}, OverflowError, None),
        ({"fingerprint_bits": -1}, OverflowError, None),
        ({"fingerprint_bytes": "1"}, TypeError, "fingerprint_bytes"),
    ],
)
def test_width_refusals_come_before_the_items(kwargs, error, message, tmp_path):
    def keys():
        raise AssertionError("the items were touched")
        yield "never"

    with pytest.raises(error) as info:
        CompactHashIndex(keys(), **kwargs)
    if message is not None:
        assert message in str(info.value)
    with pytest.raises(error) as info:
        CompactHashIndex.build_to_file(keys(), tmp_path / "x.bch", **kwargs)
    if message is not None:
        assert message in str(info.value)
    assert os.listdir(tmp_path) == []


def test_construction_failures():
    with pytest.raises(TypeError):
        CompactHashIndex(5)
    with pytest.raises(TypeError, match="int"):
        CompactHashIndex(["a", 3])

    def raising():
        yield "a"
        raise KeyError("from the iterable")

    with pytest.raises(KeyError, match="from the iterable"):
        CompactHashIndex(raising())


def test_every_member_gets_its_id_and_ids_are_dense(index, vocab):
    ids = [index.id(k) for k in vocab]
    assert sorted(ids) == list(range(len(vocab)))
    for k, i in zip(vocab, ids):
        assert index.id_unchecked(k) == i == index.get(k) == index[k]
        assert index.contains(k) and k in index
    assert index.ids_of(vocab) == ids
    assert np.frombuffer(index.ids_of_bytes(vocab), dtype=index.ID_DTYPE).tolist() == ids
    out = np.zeros(len(vocab), dtype="uint32")
    assert index.ids_into(tuple(vocab), out) is None
    assert out.tolist() == ids
    assert np.frombuffer(index.ids_of_arrow(pa.array(vocab)), dtype="uint32").tolist() == ids
    out[:] = 0
    index.ids_into_arrow(pa.array(vocab, type=pa.large_string()), out)
    assert out.tolist() == ids


def test_rejected_keys(index, strangers):
    answers = index.ids_of(strangers)
    packed = np.frombuffer(index.ids_of_bytes(strangers), dtype="uint32").tolist()
    arrow = np.frombuffer(index.ids_of_arrow(pa.array(strangers)), dtype="uint32").tolist()
    for k, a, p, r in zip(strangers, answers, packed, arrow):
        assert a == index.id(k)
        assert p == r == (MISSING if a is None else a)
    rejected = next(k for k, a in zip(strangers, answers) if a is None)
    assert index.get(rejected) is None
    assert index.get(rejected, None) is None
    sentinel = object()
    assert index.get(rejected, sentinel) is sentinel
    with pytest.raises(KeyError) as info:
        index[rejected]
    assert info.value.args == (rejected,)


@pytest.mark.parametrize("bits", [1, 8])
def test_false_positive_rate(bits):
    idx = CompactHashIndex([f"member-{i}" for i in range(3000)], fingerprint_bits=bits)
    strangers = [f"stranger-{i}" for i in range(100_000)]
    hits = int(np.count_nonzero(np.frombuffer(idx.ids_of_bytes(strangers), dtype="uint32") != MISSING))
    mean = len(strangers) * 2.0**-bits
    assert abs(hits - mean) <= 6 * math.sqrt(mean * (1 - 2.0**-bits)) + 2


def test_key_argument_types(index):
    for call in (index.id, index.get, index.contains, index.id_unchecked):
        with pytest.raises(TypeError, match="key"):
            call(b"bytes")
    with pytest.raises(TypeError):
        1 in index
    with pytest.raises(UnicodeEncodeError):
        index.id("\ud800")


def test_sequence_arguments(index):
    with pytest.raises(TypeError, match="keys"):
        index.ids_of("abc")
    with pytest.raises(TypeError, match="keys"):
        index.ids_of(k for k in ["a"])
    with pytest.raises(TypeError):
        index.ids_of(["a", 1])
    with pytest.raises(TypeError):
        index.ids_of_bytes(["a", None])


def test_ids_into_buffer_rules(index, vocab):
    keys = vocab[:5]
    wide = np.zeros(5, dtype="uint64")
    with pytest.raises(BufferError):
        index.ids_into(keys, wide)
    assert not wide.any()
    read_only = np.zeros(5, dtype="uint32")
    read_only.flags.writeable = False
    with pytest.raises(BufferError, match="out is read-only"):
        index.ids_into(keys, read_only)
    strided = np.zeros(10, dtype="uint32")[::2]
    with pytest.raises(BufferError, match="out is not C-contiguous"):
        index.ids_into(keys, strided)
    with pytest.raises(ValueError, match="out holds 3 items but 5 keys were given"):
        index.ids_into(keys, np.zeros(3, dtype="uint32"))
    long = np.full(10, 7, dtype="uint32")
    index.ids_into(keys, long)
    assert long[:5].tolist() == index.ids_of(keys) and long[5:].tolist() == [7] * 5
    any_type = np.full(3, 9, dtype="float64")
    index.ids_into([], any_type)
    assert any_type.tolist() == [9, 9, 9]
    with pytest.raises(BufferError, match="out is read-only"):
        index.ids_into([], read_only)
    with pytest.raises(ValueError, match="out holds 3 items but 5 keys were given"):
        index.ids_into_arrow(pa.array(keys), np.zeros(3, dtype="uint32"))


def test_arrow_columns(index, vocab):
    column = pa.array([vocab[0], None, vocab[1], None])
    assert np.frombuffer(index.ids_of_arrow(column), dtype="uint32").tolist() == [
        index.id(vocab[0]), MISSING, index.id(vocab[1]), MISSING]
    chunked = pa.chunked_array([pa.array(vocab[:3]), pa.array([], type=pa.string()), pa.array(vocab[3:5])])
    assert np.frombuffer(index.ids_of_arrow(chunked), dtype="uint32").tolist() == index.ids_of(vocab[:5])
    # A sliced array starts inside its buffers.
    sliced = pa.array([None] + vocab[:20]).slice(3, 9)
    assert np.frombuffer(index.ids_of_arrow(sliced), dtype="uint32").tolist() == index.ids_of(vocab[2:11])
    assert index.ids_of_arrow(pa.array([], type=pa.string())) == b""
    with pytest.raises(TypeError):
        index.ids_of_arrow(vocab)


def test_persistence_round_trips(index, vocab, tmp_path):
    blob = index.to_bytes()
    assert index.serialized_len() == len(blob)
    path = tmp_path / "idx.bch"
    index.save(path)
    assert path.read_bytes() == blob
    assert os.listdir(tmp_path) == ["idx.bch"]
    for loader in (CompactHashIndex.load, CompactHashIndex.load_mmap, CompactHashIndex.load_mmap_verified):
        loaded = loader(str(path))
        assert loaded.ids_of(vocab) == index.ids_of(vocab)
        assert loaded.to_bytes() == blob
    assert CompactHashIndex.from_bytes(blob).ids_of(vocab) == index.ids_of(vocab)


def test_save_keeps_the_targets_permissions(index, tmp_path):
    path = tmp_path / "idx.bch"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    index.save(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["idx.bch"]


def test_damaged_files(index, tmp_path):
    path = tmp_path / "idx.bch"
    index.save(path)
    blob = bytearray(path.read_bytes())
    blob[-1] ^= 0x20
    path.write_bytes(bytes(blob))
    for loader in (CompactHashIndex.load, CompactHashIndex.load_mmap_verified):
        with pytest.raises(ValueError) as info:
            loader(path)
        assert str(info.value) == "format error: payload checksum mismatch"
    CompactHashIndex.load_mmap(path)
    with pytest.raises(ValueError, match="format error: header checksum mismatch"):
        CompactHashIndex.from_bytes(bytes([blob[0]]) + bytes(blob[1:5]) + bytes([blob[5] ^ 1]) + bytes(blob[6:]))
    with pytest.raises(ValueError, match="format error: bad magic or truncated header"):
        CompactHashIndex.from_bytes(bytes(blob[:30]))
    with pytest.raises(OSError) as info:
        CompactHashIndex.load(tmp_path / "missing.bch")
    assert type(info.value) is OSError
    assert str(info.value).startswith("io error: ")
    with pytest.raises(TypeError, match="data"):
        CompactHashIndex.from_bytes(bytearray(index.to_bytes()))


def test_pickle(index, vocab, strangers, tmp_path):
    back = pickle.loads(pickle.dumps(index))
    assert type(back) is CompactHashIndex
    assert back.ids_of(vocab + strangers) == index.ids_of(vocab + strangers)
    path = tmp_path / "idx.bch"
    index.save(path)
    mapped = CompactHashIndex.load_mmap(path)
    data = pickle.dumps(mapped)
    os.remove(path)
    assert pickle.loads(data).ids_of(vocab) == index.ids_of(vocab)
    assert index.__reduce__()[0] == CompactHashIndex.from_bytes


@pytest.mark.parametrize("kwargs", [{}, {"fingerprint_bytes": 2}, {"fingerprint_bits": 11}])
def test_build_to_file_equals_constructor_and_save(vocab, tmp_path, kwargs):
    streamed = tmp_path / "streamed.bch"
    keys = vocab + vocab[:100]
    assert CompactHashIndex.build_to_file(iter(keys), streamed, **kwargs) == len(vocab)
    saved = tmp_path / "saved.bch"
    CompactHashIndex(keys, **kwargs).save(saved)
    assert streamed.read_bytes() == saved.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["saved.bch", "streamed.bch"]


def test_build_to_file_of_nothing(tmp_path):
    path = tmp_path / "empty.bch"
    assert CompactHashIndex.build_to_file([], str(path), fingerprint_bits=5) == 0
    assert path.read_bytes() == CompactHashIndex([], fingerprint_bits=5).to_bytes()


@pytest.mark.parametrize("bad", ["raise", "non-str"])
def test_build_to_file_source_failures_leave_nothing(tmp_path, bad):
    path = tmp_path / "out.bch"
    path.write_bytes(b"keep")

    def items():
        for i in range(5000):
            yield f"k{i}"
        if bad == "raise":
            raise RuntimeError("iterable broke")
        yield 17

    with pytest.raises(RuntimeError if bad == "raise" else TypeError):
        CompactHashIndex.build_to_file(items(), path)
    assert path.read_bytes() == b"keep"
    assert os.listdir(tmp_path) == ["out.bch"]


@pytest.mark.parametrize("bits", [8, 13])
def test_truncations_and_flipped_header_bytes_raise(vocab, tmp_path, bits):
    blob = CompactHashIndex(vocab[:300], fingerprint_bits=bits).to_bytes()
    path = tmp_path / "cut.bch"
    for length in range(len(blob)):
        with pytest.raises(ValueError):
            CompactHashIndex.from_bytes(blob[:length])
        if length % 37 == 0:
            path.write_bytes(blob[:length])
            with pytest.raises(ValueError):
                CompactHashIndex.load_mmap(path)
    for i in range(40):
        with pytest.raises(ValueError):
            CompactHashIndex.from_bytes(blob[:i] + bytes([blob[i] ^ 0x10]) + blob[i + 1:])
