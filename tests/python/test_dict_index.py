"""DictIndex: construction, the streamed build and persistence."""

import os
import pickle
import random

import pytest

from conftest import words
from quembrel import _core

DictIndex = _core.DictIndex

EMPTY_BLOB = bytes.fromhex(
    "42445833000000000000000000010000000000000000000000000000000000000600000073986ebcf952a0eb0000060010000001"
    "0e000000000004000000000000000000d9172a0d020000000000000000000000000000000000000000000000"
)


def test_class_surface():
    assert DictIndex.__module__ == "quembrel._core"
    assert DictIndex.ID_DTYPE == "uint64"
    assert DictIndex.MISSING_ID == 2**64 - 1
    assert DictIndex.__doc__.startswith("Ordered dictionary with the key stored for every id")
    assert DictIndex.block.__doc__ == "Keys per block, as given at build time."
    assert "DictIndex" in _core.__all__
    assert _core.__all__.index("DictIndex") > _core.__all__.index("ClosedHashIndex")


def test_the_empty_blob(tmp_path):
    d = DictIndex([])
    assert len(d) == 0 and d.is_empty()
    assert d.to_bytes() == EMPTY_BLOB
    assert d.serialized_len() == 96
    p = tmp_path / "empty.bdx"
    assert DictIndex.build_to_file(iter([]), p) == 0
    assert p.read_bytes() == EMPTY_BLOB


@pytest.mark.parametrize("block", [1, 32, 256, 1024, "fast", "balanced", "compact", 33, 37])
def test_build_to_file_equals_constructor_and_save(tmp_path, vocab, block):
    keys = vocab + vocab[::3]
    d = DictIndex(keys, block=block)
    assert len(d) == len(vocab)
    assert d.block == {"fast": 32, "balanced": 256, "compact": 1024}.get(block, block)
    p = tmp_path / "built.bdx"
    assert DictIndex.build_to_file(reversed(keys), str(p), block) == len(vocab)
    blob = d.to_bytes()
    assert p.read_bytes() == blob
    assert len(blob) == d.serialized_len()
    d.save(tmp_path / "saved.bdx")
    assert (tmp_path / "saved.bdx").read_bytes() == blob


def test_loaders_give_back_the_same_blob(tmp_path, vocab):
    d = DictIndex(vocab, block="fast")
    blob = d.to_bytes()
    p = tmp_path / "d.bdx"
    d.save(p)
    for loaded in (DictIndex.from_bytes(blob), DictIndex.load(p), DictIndex.load_mmap(p),
                   DictIndex.load_mmap_verified(str(p))):
        assert type(loaded) is DictIndex
        assert len(loaded) == len(vocab) and loaded.block == 32
        assert loaded.to_bytes() == blob
    mapped = DictIndex.load_mmap(p)
    again = pickle.loads(pickle.dumps(mapped))
    os.remove(p)
    assert again.to_bytes() == blob


def test_damaged_payload(tmp_path, vocab):
    blob = bytearray(DictIndex(vocab).to_bytes())
    blob[-30] ^= 0x20
    damaged = bytes(blob)
    with pytest.raises(ValueError, match="^format error: payload checksum mismatch$"):
        DictIndex.from_bytes(damaged)
    p = tmp_path / "bad.bdx"
    p.write_bytes(damaged)
    with pytest.raises(ValueError, match="payload checksum mismatch"):
        DictIndex.load(p)
    with pytest.raises(ValueError, match="payload checksum mismatch"):
        DictIndex.load_mmap_verified(p)
    assert len(DictIndex.load_mmap(p)) == len(vocab)


def test_refusals():
    with pytest.raises(TypeError):
        DictIndex.from_bytes(bytearray(EMPTY_BLOB))
    with pytest.raises(ValueError, match="^format error: bad magic or truncated header$"):
        DictIndex.from_bytes(b"BDX")
    with pytest.raises(ValueError, match="quembrel 2.2 or 3.x"):
        DictIndex.from_bytes(b"BDX2")
    for n in range(len(EMPTY_BLOB)):
        with pytest.raises(ValueError):
            DictIndex.from_bytes(EMPTY_BLOB[:n])


def test_block_arguments(tmp_path):
    consumed = []

    def items():
        consumed.append(1)
        yield "a"

    with pytest.raises(ValueError, match="huge"):
        DictIndex(items(), block="huge")
    with pytest.raises(ValueError, match="huge"):
        DictIndex.build_to_file(items(), tmp_path / "x", block="huge")
    assert consumed == []
    for block in (0, 1025):
        with pytest.raises(ValueError, match=r"^format error: dict: block must be in 1\.\.=1024$"):
            DictIndex(["a"], block=block)
        with pytest.raises(ValueError, match=r"dict: block must be in 1\.\.=1024"):
            DictIndex.build_to_file(items(), tmp_path / "x", block)
    assert consumed == []
    with pytest.raises(TypeError):
        DictIndex(["a"], block=2.0)
    with pytest.raises(TypeError):
        DictIndex([b"bytes"])
    with pytest.raises(TypeError):
        DictIndex.build_to_file(5, tmp_path / "x")


def test_build_to_file_reraises_and_leaves_the_target(tmp_path):
    p = tmp_path / "keep.bdx"
    p.write_bytes(b"old")

    class Boom(Exception):
        pass

    def items():
        yield from words(100, seed=3)
        raise Boom

    with pytest.raises(Boom):
        DictIndex.build_to_file(items(), p)
    with pytest.raises(TypeError):
        DictIndex.build_to_file(["a", 1], p)
    assert p.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["keep.bdx"]


def test_non_ascii_keys_take_the_character_code(tmp_path):
    rng = random.Random(5)
    keys = ["".join(chr(0x4E00 + rng.randrange(600)) for _ in range(rng.randrange(1, 9))) for _ in range(5000)]
    d = DictIndex(keys, block=64)
    blob = d.to_bytes()
    assert blob[:4] == b"BDX4"
    p = tmp_path / "cjk.bdx"
    assert DictIndex.build_to_file(iter(keys), p, block=64) == len(set(keys))
    assert p.read_bytes() == blob
    assert DictIndex.load_mmap(p).to_bytes() == blob


def test_save_into_a_missing_directory(tmp_path):
    with pytest.raises(OSError):
        DictIndex(["a"]).save(tmp_path / "nowhere" / "d.bdx")
    assert os.listdir(tmp_path) == []
