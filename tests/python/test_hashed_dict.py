"""HashedDictIndex: the hash sidecar over a DictIndex, checked against a sorted list."""

import array
import inspect
import pickle
import struct

import numpy as np
import pyarrow as pa
import pytest

from conftest import words
from quembrel import _core

DictIndex = _core.DictIndex
HashedDictIndex = _core.HashedDictIndex
MISSING = 2**64 - 1


@pytest.fixture(scope="module", params=[0, 1, 9, 32])
def built(request, vocab):
    d = DictIndex(vocab, block=32)
    return d, HashedDictIndex.from_dict(d, request.param)


def test_class_surface():
    assert HashedDictIndex.__module__ == "quembrel._core"
    assert HashedDictIndex.ID_DTYPE == "uint64"
    assert HashedDictIndex.MISSING_ID == MISSING
    assert HashedDictIndex.__doc__.startswith("A `DictIndex` with a hash sidecar answering `id(key)`")
    names = _core.__all__
    assert names.index("DictIndex") < names.index("HashedDictIndex") < names.index("DoubleArrayIndex")
    with pytest.raises(TypeError, match="cannot create 'quembrel._core.HashedDictIndex' instances"):
        HashedDictIndex()
    assert str(inspect.signature(HashedDictIndex.from_dict)) == "(dict, fingerprint_bits)"
    assert str(inspect.signature(HashedDictIndex.get)) == "(self, /, key, default=None)"
    assert HashedDictIndex.is_empty.__doc__ in (None, "")
    assert HashedDictIndex.dict.__doc__.startswith("The dictionary the sidecar rides on")
    assert HashedDictIndex.fingerprint_bits.__doc__.startswith("Width of the stored fingerprints")
    assert HashedDictIndex.__reduce__.__doc__ == "Pickle support: the blob, and the loader that reads it back."


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("dict", 33), ValueError, "format error: hashed-dict: fingerprint_bits must be in 0..=32"),
        (("dict", -1), OverflowError, None),
        (("dict", 2**32), OverflowError, None),
        (("dict", "8"), TypeError, "fingerprint_bits"),
        (("not a dict", 8), TypeError, "argument 'dict' must be DictIndex, not str"),
    ],
)
def test_from_dict_refusals(args, error, message):
    d = DictIndex(["a", "b"])
    args = tuple(d if a == "dict" else a for a in args)
    with pytest.raises(error, match=message):
        HashedDictIndex.from_dict(*args)


def test_a_dictionary_subclass_is_accepted():
    class Mine(DictIndex):
        pass

    h = HashedDictIndex.from_dict(Mine(["x", "y"]), 4)
    assert h.id("y") == 1
    assert type(h.dict) is DictIndex


def test_members_get_their_ranks(built, vocab):
    d, h = built
    assert len(h) == len(vocab) and not h.is_empty()
    for rank, key in enumerate(vocab):
        assert h.id(key) == rank
        assert h[key] == rank
        assert h.get(key, 7) == rank
        assert key in h and h.contains(key)
        assert h.id_unchecked(key) == rank


def test_strangers(built, strangers, vocab):
    d, h = built
    for key in strangers:
        unchecked = h.id_unchecked(key)
        assert 0 <= unchecked < len(vocab)
        found = h.id(key)
        if h.fingerprint_bits == 0:
            assert found is None
        if found is None:
            assert key not in h and not h.contains(key)
            assert h.get(key, 7) == 7 and h.get(key) is None and h.get(key, None) is None
            with pytest.raises(KeyError) as raised:
                h[key]
            assert raised.value.args == (key,)
        else:
            assert 0 <= found < len(vocab)
    if h.fingerprint_bits >= 9:
        assert sum(h.id(k) is not None for k in strangers) < len(strangers) // 8


@pytest.mark.parametrize("call", ["id", "id_unchecked", "get", "contains", "in", "[]"])
def test_keys_must_be_str(built, call):
    d, h = built
    with pytest.raises(TypeError, match="key"):
        if call == "in":
            b"a" in h
        elif call == "[]":
            h[b"a"]
        else:
            getattr(h, call)(b"a")


def test_the_dict_getter_shares_the_dictionary(built, vocab):
    d, h = built
    first, second = h.dict, h.dict
    assert first is not second and first is not d
    assert type(first) is DictIndex
    assert first.to_bytes() == second.to_bytes() == d.to_bytes()
    assert len(first) == len(vocab) and first.block == 32
    assert h.fingerprint_bits in (0, 1, 9, 32)


def test_an_empty_dictionary():
    for bits in (0, 5, 32):
        h = HashedDictIndex.from_dict(DictIndex([]), bits)
        assert len(h) == 0 and h.is_empty()
        assert h.id("a") is None and h.id("") is None
        assert "a" not in h
        assert h.id_unchecked("a") == 0
        with pytest.raises(KeyError):
            h["a"]
        assert h.ids_of(["a", ""]) == [None, None]
        assert h.ids_of_bytes(["a"]) == struct.pack("=Q", MISSING)


def packed(ids):
    return struct.pack(f"={len(ids)}Q", *(MISSING if i is None else i for i in ids))


@pytest.mark.parametrize("length", [0, 1, 31, 32, 33, 700])
def test_batches_equal_single_lookups(built, vocab, strangers, length):
    d, h = built
    mixed = [k for pair in zip(vocab, strangers) for k in pair]
    keys = (mixed * 2)[:length]
    single = [h.id(k) for k in keys]
    assert h.ids_of(keys) == single
    assert h.ids_of_bytes(keys) == packed(single)
    assert len(h.ids_of_bytes(keys)) == 8 * length
    out = np.full(length + 1, 5, dtype=np.uint64)
    assert h.ids_into(keys, out) is None
    assert out[:length].tobytes() == packed(single) and out[length] == 5
    column = pa.array(keys + [None, keys[0] if keys else "x"], type=pa.string())
    expected = single + [None, h.id(keys[0] if keys else "x")]
    for col in (column, column.cast(pa.large_string()), pa.chunked_array([column[:3], column[3:]])):
        assert h.ids_of_arrow(col) == packed(expected)
        out = np.zeros(len(expected), dtype=np.uint64)
        assert h.ids_into_arrow(col, out) is None
        assert out.tobytes() == packed(expected)


def test_arrow_nulls_and_bytes_that_are_not_text(built, vocab):
    d, h = built
    member = vocab[1].encode()
    data = member + b"\xff\xfe" + member
    offsets = array.array("i", [0, len(member), len(member) + 2, len(data)]).tobytes()
    validity = bytes([0b011])  # the third element is null, though its bytes spell a member
    column = pa.Array.from_buffers(pa.string(), 3, [pa.py_buffer(validity), pa.py_buffer(offsets), pa.py_buffer(data)],
                                   null_count=1)
    ids = struct.unpack("=3Q", h.ids_of_arrow(column))
    assert ids[0] == 1 and ids[2] == MISSING
    if h.fingerprint_bits == 0:
        assert ids[1] == MISSING
    else:
        assert ids[1] == MISSING or ids[1] < len(vocab)


def test_ids_into_checks_before_writing(built, vocab):
    d, h = built
    keys = vocab[:4]
    short = np.full(3, 9, dtype=np.uint64)
    with pytest.raises(ValueError, match="out holds 3 items but 4 keys were given"):
        h.ids_into(keys, short)
    assert list(short) == [9, 9, 9]
    with pytest.raises(BufferError):
        h.ids_into(keys, np.zeros(4, dtype=np.uint32))
    with pytest.raises(BufferError, match="out is read-only"):
        h.ids_into([], bytes(8))
    assert h.ids_into([], bytearray(1)) is None
    assert h.ids_into_arrow(pa.array([], type=pa.string()), bytearray(1)) is None
    with pytest.raises(ValueError, match="out holds 1 items but 2 keys were given"):
        h.ids_into_arrow(pa.array(["a", "b"]), np.zeros(1, dtype=np.uint64))


def test_persistence_and_pickling(built, vocab, strangers, tmp_path):
    d, h = built
    blob = h.to_bytes()
    assert len(blob) == h.serialized_len()
    assert blob[:4] == b"BHD1"
    path = tmp_path / "side.bhd"
    assert h.save(path) is None
    assert path.read_bytes() == blob
    probes = vocab[::7] + strangers[:200]
    expected = [(h.id(k), h.id_unchecked(k)) for k in probes]
    for loaded in (HashedDictIndex.from_bytes(blob), HashedDictIndex.load(path), HashedDictIndex.load_mmap(str(path)),
                   HashedDictIndex.load_mmap_verified(path)):
        assert type(loaded) is HashedDictIndex
        assert loaded.fingerprint_bits == h.fingerprint_bits and len(loaded) == len(h)
        assert [(loaded.id(k), loaded.id_unchecked(k)) for k in probes] == expected
        assert loaded.to_bytes() == blob
        again = pickle.loads(pickle.dumps(loaded))
        assert [(again.id(k), again.id_unchecked(k)) for k in probes] == expected
        assert loaded.dict.to_bytes() == d.to_bytes()
    assert h.__reduce__() == (HashedDictIndex.from_bytes, (blob,))


def test_load_refusals(tmp_path):
    h = HashedDictIndex.from_dict(DictIndex(words(300, seed=4)), 8)
    blob = h.to_bytes()
    with pytest.raises(TypeError, match="data"):
        HashedDictIndex.from_bytes(bytearray(blob))
    with pytest.raises(ValueError, match="^format error: bad magic or truncated header$"):
        HashedDictIndex.from_bytes(blob[:47])
    # The last byte of the rank table: only the payload checksum can tell.
    side_entries = struct.unpack_from("<I", blob, 32)[0]
    flipped = bytearray(blob)
    flipped[len(blob) - 24 * side_entries - 1] ^= 0x01
    path = tmp_path / "flipped.bhd"
    path.write_bytes(bytes(flipped))
    assert len(HashedDictIndex.load_mmap(path)) == len(h)
    for load in (lambda: HashedDictIndex.from_bytes(bytes(flipped)), lambda: HashedDictIndex.load(path),
                 lambda: HashedDictIndex.load_mmap_verified(path)):
        with pytest.raises(ValueError, match="^format error: payload checksum mismatch$"):
            load()
    with pytest.raises(OSError):
        HashedDictIndex.load(tmp_path / "missing.bhd")
    with pytest.raises(OSError):
        h.save(tmp_path / "no" / "such" / "dir.bhd")
