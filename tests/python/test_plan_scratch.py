"""Where the planner's sort spills when the keys file's directory cannot take
its scratch: the temporary directory, with the same plan and nothing left."""

import shutil
import subprocess
import sys

import pytest

from quembrel import _core

pytestmark = pytest.mark.skipif(not hasattr(_core, "_plan_file_probe"), reason="needs the test hooks")

# A run budget this small spills a few thousand keys into dozens of runs.
BUDGET = 512

# Plans the keys at argv[1] (opened first and named through /dev/fd when argv[2]
# says so) and prints the plan, or the OSError's text.
PLAN = (
    "import os, sys\n"
    "from quembrel import _core\n"
    "path = sys.argv[1]\n"
    "if sys.argv[2] == 'fd':\n"
    "    path = f'/dev/fd/{os.open(path, os.O_RDONLY)}'\n"
    "try:\n"
    f"    print(repr(_core._plan_file_probe(path, {BUDGET})))\n"
    "except OSError as e:\n"
    "    print('OSError', e)\n"
)

# Makes the directory read-only in a mount namespace of the child's own; as
# root, permission bits would not stop a write.
READ_ONLY = 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" "$1" || exit 77; shift; exec "$@"'


def plan_in_child(keys, how, tmpdir, read_only=None):
    command = [sys.executable, "-c", PLAN, str(keys), how]
    if read_only is not None:
        if shutil.which("unshare") is None:
            pytest.skip("needs unshare")
        command = ["unshare", "-m", "bash", "-c", READ_ONLY, "bash", str(read_only), *command]
    done = subprocess.run(command, capture_output=True, env={"TMPDIR": str(tmpdir), "PATH": "/usr/bin:/bin"})
    if done.returncode == 77 or (read_only is not None and b"unshare" in done.stderr):
        pytest.skip(f"no private read-only mount here: {done.stderr!r}")
    assert done.returncode == 0, done.stderr
    return done.stdout.decode().rstrip("\n")


@pytest.fixture
def corpus(tmp_path):
    directory = tmp_path / "keys"
    directory.mkdir()
    keys = directory / "keys.txt"
    keys.write_text("".join(f"{(i * 7919) % 4001:x}/k\n" for i in range(4000)), encoding="utf-8")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    return keys, tmpdir


@pytest.mark.parametrize("how, read_only", [("path", True), ("fd", False), ("fd", True)])
def test_refused_scratch_goes_to_the_temporary_directory(corpus, how, read_only):
    keys, tmpdir = corpus
    want = repr(_core._plan_file_probe(str(keys), BUDGET))
    got = plan_in_child(keys, how, tmpdir, read_only=keys.parent if read_only else None)
    assert got == want
    assert list(tmpdir.iterdir()) == []
    assert [p.name for p in keys.parent.iterdir()] == ["keys.txt"]


def test_a_temporary_directory_that_fails_is_named(corpus):
    keys, tmpdir = corpus
    missing = tmpdir / "gone"
    got = plan_in_child(keys, "path", missing, read_only=keys.parent)
    assert got.startswith(f"OSError io error: {missing}/keys.txt.") and got.endswith(
        ".runs: No such file or directory (os error 2)"), got


# A keys directory on a small file system of the child's own: the keys are
# copied in, then the plan runs there.
ON_TMPFS = ('mount -t tmpfs -o "$2" tmpfs "$1" || exit 77; cp "$3" "$1/keys.txt" || exit 77; '
            'shift 3; exec "$@"')


@pytest.mark.parametrize("options, beside", [
    # Room for the keys and as much again, yet not for the runs' pages: the
    # sort fails where it spilled.
    ("size=64k", True),
    # No room for as much again as the keys: the sort spills in TMPDIR.
    ("size=32k", False),
    # No inode left for the runs directory: the sort spills in TMPDIR instead.
    ("size=1m,nr_inodes=2", False),
])
def test_a_full_keys_directory(corpus, tmp_path, options, beside):
    keys, tmpdir = corpus
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare")
    mount = tmp_path / "small"
    mount.mkdir()
    command = ["unshare", "-m", "bash", "-c", ON_TMPFS, "bash", str(mount), options, str(keys),
               sys.executable, "-c", PLAN, str(mount / "keys.txt"), "path"]
    done = subprocess.run(command, capture_output=True, env={"TMPDIR": str(tmpdir), "PATH": "/usr/bin:/bin"})
    if done.returncode == 77:
        pytest.skip(f"no private tmpfs here: {done.stderr!r}")
    assert done.returncode == 0, done.stderr
    got = done.stdout.decode().rstrip("\n")
    if beside:
        assert got.startswith(f"OSError io error: {mount}/keys.txt.") and got.endswith(
            ".runs: No space left on device (os error 28)"), got
    else:
        assert got == repr(_core._plan_file_probe(str(keys), BUDGET))
    assert list(tmpdir.iterdir()) == []
