import os
import pickle

import numpy as np
import pyarrow as pa
import pytest

from quembrel import _core
from quembrel._core import ClosedHashIndex


@pytest.fixture(scope="module")
def index(vocab):
    return ClosedHashIndex(vocab)


def test_class_surface():
    assert ClosedHashIndex.__module__ == "quembrel._core"
    assert _core.__all__.index("ClosedHashIndex") == _core.__all__.index("CompactHashIndex") + 1
    assert ClosedHashIndex.ID_DTYPE == "uint32"
    assert ClosedHashIndex.__text_signature__ == "(items)"
    assert ClosedHashIndex.__doc__.splitlines()[0] == (
        "Minimal perfect hash and nothing else: `string -> dense id` for a vocabulary known to be closed."
    )
    assert ClosedHashIndex.ids_into.__text_signature__ == "($self, keys, out)"
    for missing in ("get", "contains", "id_unchecked", "MISSING_ID", "fingerprint_bits", "load_mmap",
                    "load_mmap_verified", "build_to_file", "__iter__"):
        assert not hasattr(ClosedHashIndex, missing), missing


def test_empty_index():
    idx = ClosedHashIndex([])
    assert len(idx) == 0 and idx.is_empty()
    assert idx.id("anything") == 0 and idx.id("") == 0
    assert idx.ids_of(["a", "b"]) == [0, 0]
    assert idx.ids_of_bytes(["a", "b"]) == bytes(8)
    blob = idx.to_bytes()
    assert len(blob) == 36 == idx.serialized_len()
    assert ClosedHashIndex.from_bytes(blob).is_empty()


def test_members_get_dense_ids_and_strangers_some_id(index, vocab, strangers):
    ids = [index.id(k) for k in vocab]
    assert sorted(ids) == list(range(len(vocab)))
    assert len(ClosedHashIndex(vocab + vocab[:50])) == len(vocab)
    for k in strangers:
        assert 0 <= index.id(k) < len(vocab)


def test_every_form_agrees(index, vocab, strangers):
    keys = vocab[:300] + strangers
    ids = [index.id(k) for k in keys]
    assert index.ids_of(keys) == ids
    assert np.frombuffer(index.ids_of_bytes(keys), dtype="uint32").tolist() == ids
    out = np.zeros(len(keys), dtype="uint32")
    index.ids_into(keys, out)
    assert out.tolist() == ids
    assert np.frombuffer(index.ids_of_arrow(pa.array(keys)), dtype="uint32").tolist() == ids
    chunked = pa.chunked_array([pa.array(keys[:100]), pa.array(keys[100:], type=pa.string())])
    out[:] = 0
    index.ids_into_arrow(chunked, out)
    assert out.tolist() == ids


def test_no_membership_syntax(index):
    with pytest.raises(TypeError):
        "a" in index
    with pytest.raises(TypeError):
        index["a"]


def test_nulls_are_refused(index, vocab):
    message = "a closed vocabulary has no id for a null: fill the nulls first"
    late_null = pa.chunked_array([pa.array(vocab[:10]), pa.array(["x", None])])
    with pytest.raises(ValueError) as info:
        index.ids_of_arrow(late_null)
    assert str(info.value) == message
    out = np.full(12, 5, dtype="uint32")
    with pytest.raises(ValueError, match=message):
        index.ids_into_arrow(late_null, out)
    assert out.tolist() == [5] * 12
    read_only = np.zeros(12, dtype="uint32")
    read_only.flags.writeable = False
    with pytest.raises(BufferError, match="out is read-only"):
        index.ids_into_arrow(late_null, read_only)
    # A validity buffer without nulls is fine.
    assert len(index.ids_of_arrow(pa.array([None, "a", "b"]).slice(1))) == 8


def test_buffer_and_argument_rules(index, vocab):
    with pytest.raises(ValueError, match="out holds 2 items but 3 keys were given"):
        index.ids_into(vocab[:3], np.zeros(2, dtype="uint32"))
    with pytest.raises(BufferError):
        index.ids_into(vocab[:3], np.zeros(3, dtype="int64"))
    with pytest.raises(TypeError):
        index.ids_of("abc")
    with pytest.raises(TypeError):
        index.id(3)


def test_persistence(index, vocab, strangers, tmp_path):
    blob = index.to_bytes()
    assert index.serialized_len() == len(blob)
    path = tmp_path / "idx.bcl"
    index.save(path)
    assert path.read_bytes() == blob
    assert os.listdir(tmp_path) == ["idx.bcl"]
    keys = vocab + strangers
    assert ClosedHashIndex.load(str(path)).ids_of(keys) == index.ids_of(keys)
    assert ClosedHashIndex.from_bytes(blob).ids_of(keys) == index.ids_of(keys)
    assert pickle.loads(pickle.dumps(index)).ids_of(keys) == index.ids_of(keys)

    damaged = bytearray(blob)
    damaged[-3] ^= 1
    path.write_bytes(bytes(damaged))
    with pytest.raises(ValueError) as info:
        ClosedHashIndex.load(path)
    assert str(info.value) == "format error: payload checksum mismatch"
    with pytest.raises(ValueError, match="bad magic or truncated header"):
        ClosedHashIndex.from_bytes(blob[:35])
    with pytest.raises(TypeError, match="data"):
        ClosedHashIndex.from_bytes(memoryview(blob))
    with pytest.raises(OSError, match="^io error: "):
        ClosedHashIndex.load(tmp_path / "missing")


def test_truncations_and_flipped_header_bytes_raise(vocab):
    blob = ClosedHashIndex(vocab[:300]).to_bytes()
    for length in range(len(blob)):
        with pytest.raises(ValueError):
            ClosedHashIndex.from_bytes(blob[:length])
    for i in range(36):
        with pytest.raises(ValueError):
            ClosedHashIndex.from_bytes(blob[:i] + bytes([blob[i] ^ 0x04]) + blob[i + 1:])
