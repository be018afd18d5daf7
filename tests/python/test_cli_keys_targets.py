"""Keys that can be read only once, builds kept within the memory the machine
reports, and the paths of a build checked before any work: the `quembrel`
command in child processes."""

import os
import shlex
import stat
import subprocess
import sys
import threading

import pytest

from quembrel import _core

from conftest import words, write_keys
from processes import HANG

# Distinct keys, one of them ending in "\r" (written with "\r\r\n"), and one
# empty line.
PLAIN = [w for w in words(3000, seed=11) if w]
KEYS = PLAIN + ["cr\r"]
DATA = b"".join(k.encode() + b"\n" for k in PLAIN) + b"cr\r\r\n" + b"\n"


def quembrel(*args, stdin=None, input=None, prefix=()):
    """(status, stdout, stderr) of the command in a child, which must end within HANG seconds."""
    p = subprocess.run([*prefix, sys.executable, "-m", "quembrel", *args], stdin=stdin, input=input,
                       capture_output=True, timeout=HANG)
    return p.returncode, p.stdout, p.stderr


def holds_every_key(path, keys):
    index = getattr(_core, _core.inspect(str(path))["kind"]).load(str(path))
    return len(index) == len(keys) and all(k in index for k in keys)


def leftovers(directory, *keep):
    return sorted(p.name for p in directory.iterdir() if p.name not in keep)


# ---- keys read once ---------------------------------------------------------------

def through_process_substitution(tmp_path, args):
    source = tmp_path / "source"
    source.write_bytes(DATA)
    line = [f"<(cat {shlex.quote(str(source))})" if a is None else shlex.quote(a) for a in args]
    p = subprocess.run(["bash", "-c", " ".join([shlex.quote(sys.executable), "-m", "quembrel", *line])],
                       capture_output=True, timeout=HANG)
    return p.returncode, p.stdout, p.stderr


def through_dev_stdin(tmp_path, args):
    return quembrel(*["/dev/stdin" if a is None else a for a in args], input=DATA)


def through_a_named_pipe(tmp_path, args):
    fifo = tmp_path / "fifo"
    if not fifo.exists():
        os.mkfifo(fifo)

    def write():
        with open(fifo, "wb") as f:
            f.write(DATA)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        return quembrel(*[str(fifo) if a is None else a for a in args])
    finally:
        # A command that never opened the pipe leaves the writer waiting for a reader.
        if writer.is_alive():
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.join(HANG)


FEEDS = {"process substitution": through_process_substitution, "/dev/stdin from a pipe": through_dev_stdin,
         "named pipe": through_a_named_pipe}


@pytest.mark.parametrize("feed", FEEDS)
def test_keys_that_can_be_read_once_are_planned_and_built_from_one_reading(tmp_path, feed):
    run = FEEDS[feed]
    status, report, err = run(tmp_path, ["plan", None])
    assert status == 0, err
    assert report.startswith(f"{len(KEYS)} keys, ".encode())
    assert b": 1 empty lines skipped\n" in err
    # Held in memory, and spilled beside the target once past a small mark:
    # the plan and the build see the same keys either way.
    for stream, out in (("auto", tmp_path / "held.idx"), ("1000", tmp_path / "spilled.idx")):
        status, _, err = run(tmp_path, ["build", None, str(out), "--stream", stream])
        assert status == 0, err
        assert b": 1 empty lines skipped\n" in err and f"{len(KEYS)} keys, ".encode() in err
        assert holds_every_key(out, KEYS)
    assert (tmp_path / "held.idx").read_bytes() == (tmp_path / "spilled.idx").read_bytes()
    assert leftovers(tmp_path, "held.idx", "spilled.idx", "source", "fifo") == []


@pytest.mark.parametrize("kind", ["dict", "string", "compact", "closed", "perfect"])
def test_standard_input_spilled_builds_what_it_held_and_leaves_nothing(tmp_path, kind):
    held, spilled = tmp_path / "held", tmp_path / "spilled"
    assert quembrel("build", "-", str(held), "--index", kind, "--stream", "never", input=DATA)[0] == 0
    status, _, err = quembrel("build", "-", str(spilled), "--index", kind, "--stream", "1000", input=DATA)
    assert status == 0, err
    assert err.startswith(b"-: 1 empty lines skipped\nwrote ")
    assert spilled.read_bytes() == held.read_bytes()
    # A bad line far past the mark names standard input and its line; the
    # target stays, the spill goes.
    status, _, err = quembrel("build", "-", str(held), "--index", kind, "--stream", "1000",
                              input=DATA + b"ok\n\xc3\x28\n")
    assert (status, err) == (1, f"quembrel: -:{len(KEYS) + 3}: stream did not contain valid UTF-8\n".encode())
    assert held.read_bytes() == spilled.read_bytes()
    assert leftovers(tmp_path, "held", "spilled") == []


# ---- memory -----------------------------------------------------------------------

AVAILABLE_KIB = 256 * 1024

# Runs the rest of its arguments and prints the peak resident KiB of that child.
PEAK = ("import resource, subprocess, sys\n"
        "status = subprocess.run(sys.argv[1:]).returncode\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, status)\n")


@pytest.fixture(scope="module")
def reported_memory(tmp_path_factory):
    """A prefix that runs a command where /proc/meminfo reports AVAILABLE_KIB available."""
    fake = tmp_path_factory.mktemp("meminfo") / "meminfo"
    fake.write_text(f"MemTotal: {AVAILABLE_KIB} kB\nMemFree: {AVAILABLE_KIB} kB\nMemAvailable: {AVAILABLE_KIB} kB\n")
    prefix = ("unshare", "-m", "bash", "-c", 'mount --bind "$0" /proc/meminfo && exec "$@"', str(fake))
    if os.geteuid() != 0:
        pytest.skip("a private /proc/meminfo needs root")
    try:
        seen = subprocess.run([*prefix, "cat", "/proc/meminfo"], capture_output=True, timeout=HANG).stdout
    except OSError:
        seen = b""
    if seen != fake.read_bytes():
        pytest.skip("no private mount namespace here")
    return prefix


@pytest.fixture(scope="module")
def large_keys(tmp_path_factory):
    """2 million keys, 40 MB: held in memory, their build would take about 300 MB."""
    return write_keys(tmp_path_factory.mktemp("large") / "keys.txt", 2_000_000,
                      lambda i: f"key-{i}-{(i * 2654435761) % (1 << 32):x}")


@pytest.mark.parametrize("source", ["file", "standard input"])
def test_a_build_stays_within_the_memory_the_machine_reports(tmp_path, reported_memory, large_keys, source):
    out = tmp_path / "out.idx"
    keys_arg = str(large_keys) if source == "file" else "-"
    with open(large_keys, "rb") as stdin:
        p = subprocess.run([*reported_memory, sys.executable, "-c", PEAK, sys.executable, "-m", "quembrel", "build",
                            keys_arg, str(out)], stdin=stdin, capture_output=True, timeout=10 * HANG)
    peak_kib, status = map(int, p.stdout.split())
    assert status == 0, p.stderr
    assert peak_kib < AVAILABLE_KIB, p.stderr
    index = getattr(_core, _core.inspect(str(out))["kind"]).load(str(out))
    assert len(index) == 2_000_000
    assert all(f"key-{i}-{(i * 2654435761) % (1 << 32):x}" in index for i in range(0, 2_000_000, 9973))
    assert leftovers(tmp_path, "out.idx") == []


# ---- the target ---------------------------------------------------------------------

def make_target(tmp_path, what):
    target = tmp_path / "target"
    if what == "device":
        os.mknod(target, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    elif what == "fifo":
        os.mkfifo(target)
    elif what == "link to a device":
        os.mknod(tmp_path / "device", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        target.symlink_to(tmp_path / "device")
    elif what == "directory":
        target.mkdir()
    return target


def node(path):
    st = os.stat(path)
    return st.st_ino, st.st_mode, st.st_rdev


def refusal(target, what):
    said = "a directory, not a file to replace" if what == "directory" else "not a regular file; only a regular file is replaced"
    return f"quembrel: {target}: {said}\n".encode()


@pytest.mark.parametrize("what", ["device", "fifo", "link to a device", "directory"])
def test_a_target_that_is_no_regular_file_is_refused_before_the_keys_are_read(tmp_path, what):
    if what != "fifo" and os.geteuid() != 0:
        pytest.skip("device nodes need root")
    keys = tmp_path / "keys"
    os.mkfifo(keys)  # nobody writes it: a command that opened it would wait
    target = make_target(tmp_path, what)
    before = node(target), os.lstat(target).st_mode
    for args in (["--index", "string", "--stream", "always"], ["--stream", "never"], []):
        assert quembrel("build", str(keys), str(target), *args) == (1, b"", refusal(target, what))
        assert (node(target), os.lstat(target).st_mode) == before


@pytest.mark.parametrize("what", ["fifo", "directory"])
def test_a_target_replaced_during_a_streamed_build_is_left_alone(tmp_path, what):
    keys, target = tmp_path / "keys", tmp_path / "target"
    os.mkfifo(keys)
    p = subprocess.Popen([sys.executable, "-m", "quembrel", "build", str(keys), str(target), "--index", "string",
                          "--stream", "always"], stderr=subprocess.PIPE)
    # The pipe opens once the command reads it, past its checks of the target.
    with open(keys, "wb") as f:
        make_target(tmp_path, what)
        f.write(DATA)
    _, err = p.communicate(timeout=HANG)
    assert (p.returncode, err) == (1, f"{keys}: 1 empty lines skipped\n".encode() + refusal(target, what))
    assert stat.S_ISFIFO(os.lstat(target).st_mode) if what == "fifo" else list(target.iterdir()) == []
    assert leftovers(tmp_path, "keys", "target") == []


@pytest.mark.parametrize("link", ["same path", "hard link", "symbolic link", "standard input"])
def test_a_target_that_is_the_keys_file_is_refused(tmp_path, link):
    keys = tmp_path / "keys.txt"
    keys.write_bytes(DATA)
    target = keys if link in ("same path", "standard input") else tmp_path / "target"
    if link == "hard link":
        os.link(keys, target)
    elif link == "symbolic link":
        target.symlink_to(keys.name)
    named = "-" if link == "standard input" else str(keys)
    for args in (["--index", "dict", "--stream", "always"], []):
        with open(keys, "rb") as stdin:
            status, _, err = quembrel("build", named, str(target), *args, stdin=stdin)
        assert (status, err) == (1, f"quembrel: {target}: the target is the keys file {named}\n".encode())
    assert keys.read_bytes() == DATA
    assert leftovers(tmp_path, "keys.txt", "target") == []


# ---- failing early, naming the path ---------------------------------------------------

def read_only(directory):
    """A prefix that runs a command where `directory` cannot be written: a read-only
    mount of it as root, its mode otherwise."""
    if os.geteuid() != 0:
        directory.chmod(0o555)
        return (), "Permission denied (os error 13)"
    prefix = ("unshare", "-m", "bash", "-c",
              'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', str(directory))
    try:
        probe = subprocess.run([*prefix, "touch", str(directory / "probe")], capture_output=True, timeout=HANG)
    except OSError:
        pytest.skip("no unshare")
    if b"Read-only file system" not in probe.stderr:
        pytest.skip("no private read-only mount here")
    return prefix, "Read-only file system (os error 30)"


NOT_A_DIRECTORY = "Not a directory (os error 20)"


@pytest.mark.parametrize("where", ["missing directory", "read-only directory", "empty name", "trailing slash",
                                   "under a file", "dot in a missing directory", "dot under a file",
                                   "name too long"])
def test_a_target_that_cannot_be_made_fails_before_the_keys_are_read(tmp_path, where):
    keys = tmp_path / "keys"
    os.mkfifo(keys)
    prefix = ()
    if where == "missing directory":
        target, text = tmp_path / "nodir" / "out.idx", "No such file or directory (os error 2)"
    elif where == "empty name":
        target, text = "", "No such file or directory (os error 2)"
    elif where == "trailing slash":
        target, text = f"{tmp_path}/new/", NOT_A_DIRECTORY
    elif where == "dot in a missing directory":
        target, text = f"{tmp_path}/nodir/.", "No such file or directory (os error 2)"
    elif where == "dot under a file":
        (tmp_path / "ro").write_bytes(b"")
        target, text = f"{tmp_path}/ro/.", NOT_A_DIRECTORY
    elif where == "name too long":
        target, text = tmp_path / ("n" * 256), "File name too long (os error 36)"
    elif where == "under a file":
        # Searchable by its mode bits, still no directory.
        (tmp_path / "ro").write_bytes(b"")
        (tmp_path / "ro").chmod(0o755)
        target, text = tmp_path / "ro" / "out.idx", NOT_A_DIRECTORY
    else:
        (tmp_path / "ro").mkdir()
        target = tmp_path / "ro" / "out.idx"
        prefix, text = read_only(tmp_path / "ro")
    for args in (["--index", "dict", "--stream", "always"], ["--stream", "never"], []):
        assert quembrel("build", str(keys), str(target), *args, prefix=prefix) == (1, b"", f"quembrel: {target}: {text}\n".encode())
    assert leftovers(tmp_path, "keys", "ro") == []


@pytest.mark.parametrize("args", [["plan"], ["build", "--index", "perfect"], ["build"]])
def test_a_directory_as_keys_is_named_before_any_plan(tmp_path, args):
    keys = tmp_path / "dir"
    keys.mkdir()
    command = [args[0], str(keys), *([str(tmp_path / "out")] if args[0] == "build" else []), *args[1:]]
    assert quembrel(*command) == (1, b"", f"quembrel: {keys}: Is a directory (os error 21)\n".encode())
    assert leftovers(tmp_path, "dir") == []


FULL = 'mount -t tmpfs -o size=16k tmpfs "$0" || exit 77; exec "$@"'


@pytest.mark.parametrize("kind", ["dict", "string", "compact", "closed", "perfect"])
@pytest.mark.parametrize("stream", ["always", "never"])
def test_a_full_target_directory_is_named(tmp_path, kind, stream):
    keys = write_keys(tmp_path / "keys", 200_000, lambda i: f"{(i * 2654435761) % (1 << 32):08x}{i:06x}")
    full = tmp_path / "full"
    full.mkdir()
    status, _, err = quembrel("build", str(keys), str(full / "out.idx"), "--index", kind, "--stream", stream,
                              prefix=("unshare", "-m", "bash", "-c", FULL, str(full)))
    if status == 77:
        pytest.skip(f"no private tmpfs here: {err!r}")
    assert (status, err) == (1, f"quembrel: {full / 'out.idx'}: No space left on device (os error 28)\n".encode())
    assert leftovers(tmp_path, "keys", "full") == [] and leftovers(full) == []
