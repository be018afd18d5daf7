"""PerfectHashIndex blobs: to_bytes, save and every loader, pickling, and hostile bytes."""
import errno
import os
import pathlib
import pickle

import pytest

from quembrel._core import PerfectHashIndex

HEADER = 36


def answers(index, keys):
    return (len(index), index.has_fingerprints(), index.ids_of(keys), index.keys_of(range(len(index) + 2)))


@pytest.fixture(scope="module", params=[(0, False), (0, True), (1, False), (2000, False), (2000, True)],
                ids=["empty", "empty-fp", "one", "plain", "fingerprints"])
def original(request, vocab):
    n, fingerprints = request.param
    return PerfectHashIndex(vocab[:n], fingerprints=fingerprints)


def loaders(path):
    blob = pathlib.Path(path).read_bytes()
    return {
        "from_bytes": lambda: PerfectHashIndex.from_bytes(blob),
        "load": lambda: PerfectHashIndex.load(path),
        "load_mmap": lambda: PerfectHashIndex.load_mmap(path),
        "load_mmap_verified": lambda: PerfectHashIndex.load_mmap_verified(pathlib.Path(path)),
        "pickle": lambda: pickle.loads(pickle.dumps(PerfectHashIndex.from_bytes(blob))),
    }


def test_round_trips(original, vocab, strangers, tmp_path):
    blob = original.to_bytes()
    assert len(blob) == original.serialized_len()
    path = tmp_path / "index.bmp"
    original.save(path)
    assert path.read_bytes() == blob
    queries = vocab + strangers[:50]
    for name, load in loaders(path).items():
        copy = load()
        assert type(copy) is PerfectHashIndex, name
        assert answers(copy, queries) == answers(original, queries), name
        assert copy.to_bytes() == blob, name


def test_reduce_gives_the_class_loader_and_the_blob(original):
    loader, args = original.__reduce__()
    assert loader == PerfectHashIndex.from_bytes
    assert args == (original.to_bytes(),)


def test_a_mapped_index_outlives_its_file(vocab, tmp_path):
    path = tmp_path / "mapped.bmp"
    PerfectHashIndex(vocab, fingerprints=True).save(path)
    mapped = PerfectHashIndex.load_mmap(path)
    expected = answers(mapped, vocab)
    os.remove(path)
    assert answers(mapped, vocab) == expected
    revived = pickle.loads(pickle.dumps(mapped))
    assert answers(revived, vocab) == expected


def test_a_flipped_payload_byte(vocab, tmp_path):
    index = PerfectHashIndex(vocab)
    blob = bytearray(index.to_bytes())
    # Key bytes end the blob (no side table here); 0xFF is never UTF-8.
    blob[-2] = 0xFF
    path = tmp_path / "damaged.bmp"
    path.write_bytes(blob)
    message = "format error: payload checksum mismatch"
    for load in (lambda: PerfectHashIndex.from_bytes(bytes(blob)), lambda: PerfectHashIndex.load(path),
                 lambda: PerfectHashIndex.load_mmap_verified(path)):
        with pytest.raises(ValueError) as info:
            load()
        assert str(info.value) == message
    # The unverified map loads and answers from the damaged bytes.
    damaged = PerfectHashIndex.load_mmap(path)
    assert len(damaged) == len(vocab)
    assert sum(damaged.id(k) is None for k in vocab) == 1
    assert damaged.keys_of(range(len(vocab))).count(None) == 1


def test_truncation_at_every_length_is_a_value_error(vocab):
    blob = PerfectHashIndex(vocab[:300], fingerprints=True).to_bytes()
    for n in range(len(blob)):
        with pytest.raises(ValueError):
            PerfectHashIndex.from_bytes(blob[:n])


def test_every_flipped_header_byte_is_a_value_error(vocab):
    blob = PerfectHashIndex(vocab[:300]).to_bytes()
    for i in range(HEADER):
        for bit in (0x01, 0x80):
            damaged = bytearray(blob)
            damaged[i] ^= bit
            with pytest.raises(ValueError) as info:
                PerfectHashIndex.from_bytes(bytes(damaged))
            if i >= 4:
                assert str(info.value) == "format error: header checksum mismatch"


def test_every_flipped_payload_byte_loads_or_fails_cleanly_without_verification(vocab, tmp_path):
    blob = PerfectHashIndex(vocab[:200], fingerprints=True).to_bytes()
    path = tmp_path / "flip.bmp"
    for i in range(HEADER, len(blob), 7):
        damaged = bytearray(blob)
        damaged[i] ^= 0xFF
        path.write_bytes(damaged)
        try:
            index = PerfectHashIndex.load_mmap(path)
        except ValueError:
            continue
        index.ids_of(vocab[:200])
        index.keys_of(range(len(index) + 1))


@pytest.mark.parametrize(
    "blob, message",
    [
        (b"", "bad magic or truncated header"),
        (b"BMP", "bad magic or truncated header"),
        (b"BMP8" + bytes(31), "bad magic or truncated header"),
        (b"BMP1" + bytes(40), "bad magic or truncated header"),
        (b"BMP9" + bytes(40), "bad magic or truncated header"),
        (b"BMP5", "perfect-hash: blob written by quembrel < 4.0, keyed on a hash this version no longer computes; "
                  "rebuild the index from its keys"),
    ],
)
def test_refused_blobs(blob, message, tmp_path):
    with pytest.raises(ValueError) as info:
        PerfectHashIndex.from_bytes(blob)
    assert str(info.value) == "format error: " + message
    path = tmp_path / "refused.bmp"
    path.write_bytes(blob)
    for load in (PerfectHashIndex.load, PerfectHashIndex.load_mmap, PerfectHashIndex.load_mmap_verified):
        with pytest.raises(ValueError, match="^format error: "):
            load(path)


def test_missing_file_is_an_os_error_without_errno(tmp_path):
    for load in (PerfectHashIndex.load, PerfectHashIndex.load_mmap, PerfectHashIndex.load_mmap_verified):
        with pytest.raises(OSError) as info:
            load(tmp_path / "absent.bmp")
        error = info.value
        assert type(error) is OSError
        assert error.errno is None and error.filename is None
        assert error.args == (f"io error: {os.strerror(errno.ENOENT)} (os error 2)",)
    # The lock is held again and Python runs on.
    assert [x * 2 for x in range(3)] == [0, 2, 4]


def test_argument_refusals(tmp_path):
    index = PerfectHashIndex(["a"])
    blob = index.to_bytes()
    for data in (bytearray(blob), memoryview(blob), "text"):
        with pytest.raises(TypeError, match="^from_bytes\\(\\) argument 'data' must be bytes"):
            PerfectHashIndex.from_bytes(data)

    class Blob(bytes):
        pass

    assert PerfectHashIndex.from_bytes(Blob(blob)).id("a") == 0
    for call in (lambda: index.save(b"x"), lambda: PerfectHashIndex.load(b"x"),
                 lambda: PerfectHashIndex.load_mmap(b"x"), lambda: PerfectHashIndex.load_mmap_verified(b"x")):
        with pytest.raises(TypeError, match="argument 'path' must be str or os.PathLike, not bytes"):
            call()


def test_save_failures_leave_nothing(tmp_path):
    index = PerfectHashIndex(["a"])
    with pytest.raises(OSError, match="^io error: "):
        index.save(tmp_path / "missing-dir" / "x.bmp")
    assert os.listdir(tmp_path) == []
    target = tmp_path / "keep.bmp"
    target.write_bytes(b"old")
    (tmp_path / "locked").mkdir()
    with pytest.raises(OSError):
        index.save(tmp_path / "locked")  # a directory cannot be replaced by a file
    assert sorted(os.listdir(tmp_path)) == ["keep.bmp", "locked"]


def test_save_replaces_and_keeps_permissions(tmp_path):
    path = tmp_path / "perm.bmp"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    PerfectHashIndex(["a", "b"]).save(path)
    assert PerfectHashIndex.load(path).ids_of(["a", "b"]) is not None
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["perm.bmp"]


def test_empty_file(tmp_path):
    path = tmp_path / "empty.bmp"
    path.write_bytes(b"")
    for load in (PerfectHashIndex.load, PerfectHashIndex.load_mmap, PerfectHashIndex.load_mmap_verified):
        with pytest.raises(ValueError) as info:
            load(path)
        assert str(info.value) == "format error: bad magic or truncated header"
