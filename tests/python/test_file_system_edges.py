"""Loading, inspecting and saving at the file system's edges: special files,
signals during a load, the bits a save carries over, a symbolic link at the
target, and a save over the file of a live memory-mapped index.

Calls that once hung run in a child process with a timeout, so a regression
fails the test instead of stalling the run.
"""

import json
import os
import signal
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

from quembrel import ClosedHashIndex, CompactHashIndex, PerfectHashIndex, StringIndex
from quembrel import _core

from conftest import words
from processes import default_signals

GUARD_SECONDS = 120

LOADERS = [
    ("StringIndex", "load"),
    ("StringIndex", "load_untrusted"),
    ("StringIndex", "load_mmap"),
    ("StringIndex", "load_mmap_verified"),
    ("StringIndex", "load_mmap_untrusted"),
    ("PerfectHashIndex", "load"),
    ("PerfectHashIndex", "load_mmap"),
    ("PerfectHashIndex", "load_mmap_verified"),
    ("CompactHashIndex", "load"),
    ("CompactHashIndex", "load_mmap"),
    ("CompactHashIndex", "load_mmap_verified"),
    ("ClosedHashIndex", "load"),
]

KINDS = [StringIndex, PerfectHashIndex, CompactHashIndex, ClosedHashIndex]


def run_child(*args, text=True):
    """Runs the interpreter in a child process with these arguments; a hang fails the test.
    The child starts as a shell's foreground command would, whatever signals the run ignores."""
    try:
        return subprocess.run(
            [sys.executable, *map(str, args)],
            capture_output=True,
            text=text,
            timeout=GUARD_SECONDS,
            env=os.environ.copy(),
            preexec_fn=default_signals,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {GUARD_SECONDS} s")


def run_guarded(script, *args):
    """Runs a Python script in a child process; a hang fails the test."""
    done = run_child("-c", textwrap.dedent(script), *args)
    assert done.returncode == 0, done.stderr
    return done.stdout


TRY_EVERY_LOADER = """
    import json, os, sys
    import quembrel
    path, loaders = sys.argv[1], json.loads(sys.argv[2])
    if len(sys.argv) > 3:  # a FIFO that has a writer, which keeps it open
        reader_end = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        writer_end = os.open(path, os.O_WRONLY)
        os.write(writer_end, b"BMP8")
    out = []
    for kind, loader in loaders:
        try:
            getattr(getattr(quembrel, kind), loader)(path)
            out.append([kind, loader, None, None, None])
        except BaseException as e:
            out.append([kind, loader, type(e).__name__, list(e.args), getattr(e, "errno", None)])
    print(json.dumps(out))
"""


def try_every_loader(path, *extra):
    results = json.loads(run_guarded(TRY_EVERY_LOADER, path, json.dumps(LOADERS), *extra))
    assert [(kind, loader) for kind, loader, *_ in results] == LOADERS
    return {f"{kind}.{loader}": (error, args, errno) for kind, loader, error, args, errno in results}


@pytest.fixture
def special_file(request, tmp_path):
    what = request.param
    if what == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)
        yield path
    elif what == "dev_zero":
        if not os.path.exists("/dev/zero"):
            pytest.skip("no /dev/zero")
        yield "/dev/zero"
    elif what == "socket":
        path = tmp_path / "sock"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.bind(str(path))
            s.listen(1)
            yield path
    elif what == "directory":
        yield tmp_path
    else:
        raise AssertionError(what)


@pytest.mark.parametrize("special_file", ["fifo", "dev_zero", "socket"], indirect=True)
def test_every_loader_refuses_a_special_file_at_once(special_file):
    # A plain OSError: the text alone, no errno, no subclass.
    for call, outcome in try_every_loader(special_file).items():
        assert outcome == ("OSError", ["io error: not a regular file"], None), call


def test_every_loader_refuses_a_fifo_that_has_a_writer(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for call, outcome in try_every_loader(fifo, "with-writer").items():
        assert outcome == ("OSError", ["io error: not a regular file"], None), call


def test_every_loader_refuses_a_directory_as_before(tmp_path):
    # A directory keeps the system's own error; it never blocked.
    for call, (error, args, _) in try_every_loader(tmp_path).items():
        assert error == "OSError", call
        assert args[0].startswith("io error: ") and "os error" in args[0], call


# ---- inspection ----------------------------------------------------------------------

INSPECTED_ONLY_REGULAR = ["fifo", "dev_zero", "socket", "directory"]


@pytest.mark.parametrize("special_file", INSPECTED_ONLY_REGULAR, indirect=True)
def test_inspect_refuses_a_special_file_or_directory_at_once(special_file):
    # The loaders' error exactly; a directory has no header either.
    script = """
        import json, sys
        import quembrel
        try:
            quembrel.inspect(sys.argv[1])
            print(json.dumps(None))
        except BaseException as e:
            print(json.dumps([type(e).__name__, list(e.args), getattr(e, "errno", None)]))
    """
    assert json.loads(run_guarded(script, special_file)) == ["OSError", ["io error: not a regular file"], None]


@pytest.mark.parametrize("special_file", INSPECTED_ONLY_REGULAR, indirect=True)
def test_inspect_and_dump_commands_refuse_a_special_file_or_directory_at_once(special_file):
    for command in ("inspect", "dump"):
        done = run_child("-m", "quembrel", command, special_file, text=False)
        line = f"quembrel: {special_file}: io error: not a regular file\n".encode()
        assert (done.returncode, done.stdout, done.stderr) == (1, b"", line), command


def test_inspect_and_dump_follow_a_symbolic_link_to_an_index(tmp_path):
    target = tmp_path / "index"
    small(PerfectHashIndex).save(target)
    link = tmp_path / "link"
    link.symlink_to(target)
    assert _core.inspect(link) == _core.inspect(target)
    assert _core.inspect(link)["keys"] == 3
    inspected = run_child("-m", "quembrel", "inspect", link)
    assert (inspected.returncode, inspected.stderr) == (0, "")
    assert inspected.stdout.startswith("kind: PerfectHashIndex\nformat: BMP8\n")
    dumped = run_child("-m", "quembrel", "dump", link)
    assert (dumped.returncode, sorted(dumped.stdout.split()), dumped.stderr) == (0, ["alpha", "beta", "gamma"], "")


# ---- signals -------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(_core, "_wait_probe"), reason="module built without QUEMBREL_TEST_HOOKS")
def test_signals_interrupt_a_blocked_wait(tmp_path):
    # The loaders no longer wait anywhere, so the probe makes the wait they once
    # made (opening a FIFO that has no writer) through the same signal-checking
    # wait. Handlers that return let the wait go on; the one that raises ends it.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = """
        import signal, sys, threading
        from quembrel import _core
        seen = []
        def handler(signum, frame):
            seen.append(signum)
            if len(seen) == 3:
                raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
        main = threading.main_thread().ident
        stop = threading.Event()
        def send():
            while not stop.wait(0.2):
                signal.pthread_kill(main, signal.SIGINT)
        try:
            threading.Thread(target=send, daemon=True).start()
            _core._wait_probe(sys.argv[1])
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt", len(seen))
        finally:
            stop.set()
    """
    assert run_guarded(script, fifo).split() == ["KeyboardInterrupt", "3"]


def test_ctrl_c_during_loads_of_a_large_file_raises_keyboard_interrupt(tmp_path):
    # Reading a regular file does not wait on anything a signal interrupts, so
    # a SIGINT that lands inside a load takes effect when the call returns.
    path = tmp_path / "big.bmp"
    PerfectHashIndex(words(200_000, seed=5)).save(path)
    script = """
        import signal, sys, threading
        from quembrel import PerfectHashIndex
        main = threading.main_thread().ident
        loads = 0
        try:
            threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
            for loader in ["load", "load_mmap_verified"] * 100_000:
                getattr(PerfectHashIndex, loader)(sys.argv[1])
                loads += 1
            print("never interrupted")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """
    assert run_guarded(script, path).split() == ["KeyboardInterrupt"]


# ---- saving ---------------------------------------------------------------------------


def small(kind):
    return kind(["alpha", "beta", "gamma"])


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("mode", [0o4755, 0o2755, 0o1755, 0o6777], ids=oct)
def test_save_over_a_file_keeps_only_its_permission_bits(kind, mode, tmp_path):
    path = tmp_path / "index"
    path.write_bytes(b"old")
    os.chmod(path, mode)
    if stat.S_IMODE(os.stat(path).st_mode) != mode:
        pytest.skip("the file system does not keep these bits")
    small(kind).save(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == mode & 0o777
    assert kind.load(path).to_bytes() == small(kind).to_bytes()


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_save_through_a_symbolic_link_replaces_the_link_and_leaves_its_target(kind, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_bytes(b"not an index")
    os.chmod(target, 0o640)
    link = tmp_path / "index"
    link.symlink_to(target)
    small(kind).save(link)
    assert not link.is_symlink()
    assert stat.S_IMODE(os.stat(link).st_mode) == 0o640  # the bits of the file it pointed to
    assert link.read_bytes() == small(kind).to_bytes()
    assert target.read_bytes() == b"not an index"


@pytest.mark.parametrize("kind", [StringIndex, PerfectHashIndex, CompactHashIndex], ids=lambda k: k.__name__)
@pytest.mark.parametrize("loader", ["load_mmap", "load_mmap_verified"])
def test_save_over_the_file_of_a_mapped_index_leaves_it_answering_as_before(kind, loader, tmp_path, vocab):
    path = tmp_path / "index"
    before = kind(vocab)
    before.save(path)
    mapped = getattr(kind, loader)(path)
    expected = mapped.ids_of(vocab)
    after = kind(words(3000, seed=9, prefix="new-"))
    after.save(path)  # a rename: the mapping keeps the old file's pages
    assert mapped.ids_of(vocab) == expected
    assert mapped.to_bytes() == before.to_bytes()
    assert kind.load(path).to_bytes() == after.to_bytes()
