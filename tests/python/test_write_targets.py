"""Every library writer replaces only a regular file (or nothing, or a link to
a regular file). A device node, a FIFO, a directory, or a link to one of them
is refused with an OSError naming the path, before any key is read, and is
left exactly as it was: as root, a rename over /dev/full would have turned it
into a plain file."""

import os
import stat

import pytest

from quembrel import (
    ClosedHashIndex,
    CompactHashIndex,
    DictIndex,
    DoubleArrayIndex,
    HashedDictIndex,
    Overlay,
    PerfectHashIndex,
    StringIndex,
)

KEYS = ["alpha", "beta", "delta", "gamma", "épsilon"]  # sorted, for build_sorted_to_file


class Keys:
    """A key source that records whether anything asked it for a key: iterated
    as an iterable, or called as the perfect-hash build's source."""

    def __init__(self):
        self.touched = False
        self._rest = iter(KEYS)

    def __iter__(self):
        return self

    def __next__(self):
        self.touched = True
        return next(self._rest)

    def __call__(self):
        self.touched = True
        return iter(KEYS)  # a fresh pass for every call


def overlay():
    o = Overlay(StringIndex(KEYS))
    o.add("zeta")
    o.remove("beta")
    return o


# name -> writer(path, keys): the keys are read only by the streamed builds.
WRITERS = {
    "StringIndex.save": lambda path, keys: StringIndex(KEYS).save(path),
    "PerfectHashIndex.save": lambda path, keys: PerfectHashIndex(KEYS).save(path),
    "CompactHashIndex.save": lambda path, keys: CompactHashIndex(KEYS).save(path),
    "ClosedHashIndex.save": lambda path, keys: ClosedHashIndex(KEYS).save(path),
    "DoubleArrayIndex.save": lambda path, keys: DoubleArrayIndex(KEYS).save(path),
    "DictIndex.save": lambda path, keys: DictIndex(KEYS).save(path),
    "HashedDictIndex.save": lambda path, keys: HashedDictIndex.from_dict(DictIndex(KEYS), 8).save(path),
    "StringIndex.build_to_file": lambda path, keys: StringIndex.build_to_file(keys, path),
    "StringIndex.build_sorted_to_file": lambda path, keys: StringIndex.build_sorted_to_file(keys, path),
    "PerfectHashIndex.build_to_file": lambda path, keys: PerfectHashIndex.build_to_file(keys, path),
    "CompactHashIndex.build_to_file": lambda path, keys: CompactHashIndex.build_to_file(keys, path),
    "DictIndex.build_to_file": lambda path, keys: DictIndex.build_to_file(keys, path),
    "Overlay.save": lambda path, keys: overlay().save(path),
    "Overlay.compact_to_file": lambda path, keys: overlay().compact_to_file(path),
}


def make_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no permission to make a device node")


def make_link(path, to):
    os.symlink(to, path)


# name -> makes the node at tmp_path / "target" (and whatever it links to).
TARGETS = {
    "device": lambda d: make_device(d / "target"),
    "fifo": lambda d: os.mkfifo(d / "target"),
    "directory": lambda d: (d / "target").mkdir(),
    "link to a device": lambda d: (make_device(d / "node"), make_link(d / "target", d / "node")),
    "link to a fifo": lambda d: (os.mkfifo(d / "node"), make_link(d / "target", d / "node")),
}


def snapshot(directory):
    """Every entry below the directory with what it is: kind, device number, link text."""
    seen = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            link = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
            seen[os.path.relpath(path, directory)] = (stat.S_IFMT(st.st_mode), st.st_rdev, link)
    return seen


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_writer_refuses_a_target_that_is_not_a_regular_file(writer, target, tmp_path):
    TARGETS[target](tmp_path)
    path = tmp_path / "target"
    before = snapshot(tmp_path)
    keys = Keys()
    with pytest.raises(OSError) as raised:
        WRITERS[writer](path, keys)
    assert str(path) in str(raised.value)
    assert snapshot(tmp_path) == before
    assert not keys.touched


@pytest.mark.parametrize("writer", WRITERS)
def test_a_link_to_a_regular_file_is_replaced_as_before(writer, tmp_path):
    WRITERS[writer](tmp_path / "plain", Keys())
    (tmp_path / "elsewhere").write_bytes(b"not an index")
    link = tmp_path / "target"
    link.symlink_to(tmp_path / "elsewhere")
    WRITERS[writer](link, Keys())
    assert not link.is_symlink()
    assert link.read_bytes() == (tmp_path / "plain").read_bytes()
    assert (tmp_path / "elsewhere").read_bytes() == b"not an index"
    assert sorted(os.listdir(tmp_path)) == ["elsewhere", "plain", "target"]
