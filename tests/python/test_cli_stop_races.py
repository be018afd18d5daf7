"""The command's stop around forks, signals that come together, the
publishing rename and a program's one-shot handler: driven through
subprocesses started as a user's shell would start them."""

import os
import select
import signal
import subprocess
import time

import pytest

import quembrel
from processes import (HANG, LOADERS, STOPPED_LINE, assert_left_alone, feed_keys_and_wait, start, start_program,
                       wait_until, workdir_with)

KEYS = 300000


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Enough keys that a build runs for a few tenths of a second."""
    path = tmp_path_factory.mktemp("keys") / "keys.txt"
    path.write_bytes(b"".join(b"%x/key/%d\n" % ((i * 2654435761) % (1 << 32), i) for i in range(KEYS)))
    return path


@pytest.fixture
def workdir(tmp_path, keys):
    return workdir_with(tmp_path / "work", keys)


def read_some(stream):
    """What a child has written so far, waiting for the first byte at most HANG."""
    ready, _, _ = select.select([stream], [], [], HANG)
    assert ready, "the child wrote nothing"
    return os.read(stream.fileno(), 4096)


@pytest.fixture
def linger(shims, monkeypatch, tmp_path):
    """Makes the processes started from here linger in one call (the settings
    of the linger shim, without their LINGER_ prefix); returns the file that
    tells a process is in it."""
    marker = tmp_path / "lingering"

    def set_up(**settings):
        monkeypatch.setenv("LD_PRELOAD", str(shims["linger"]))
        monkeypatch.setenv("LINGER_MARK", str(marker))
        for name, value in settings.items():
            monkeypatch.setenv(f"LINGER_{name}", str(value))
        return marker

    return set_up


# ---- forks ------------------------------------------------------------------------------

# Makes the program's standard input a pipe it writes itself and keeps open,
# so that a command reading it waits; taken() tells when the command has read
# what was written (and so is inside _cli, holding the streams). Children are
# waited for with a deadline: one that hangs is killed and reported as None.
FORK_PRELUDE = (
    "import fcntl, multiprocessing, os, select, signal, struct, sys, termios, threading, time, warnings\n"
    "from quembrel._core import _cli\n"
    "warnings.simplefilter('ignore', DeprecationWarning)\n"
    "how = sys.argv[1]\n"
    "r, feed = os.pipe()\n"
    "os.dup2(r, 0)\n"
    "os.close(r)\n"
    "os.write(feed, b'first\\nsecond\\n')\n"
    "def taken():\n"
    "    return struct.unpack('i', fcntl.ioctl(0, termios.FIONREAD, b'\\0' * 4))[0] == 0\n"
    "def wait_for(ready):\n"
    "    deadline = time.monotonic() + 20\n"
    "    while not ready():\n"
    "        if time.monotonic() > deadline:\n"
    "            print('never ready', flush=True)\n"
    "            os._exit(3)\n"
    "        time.sleep(0.001)\n"
    "def reaped(pid, deadline):\n"
    "    while True:\n"
    "        done, status = os.waitpid(pid, os.WNOHANG)\n"
    "        if done:\n"
    "            return os.waitstatus_to_exitcode(status)\n"
    "        if time.monotonic() > deadline:\n"
    "            break\n"
    "        time.sleep(0.01)\n"
    "    os.kill(pid, signal.SIGKILL)\n"
    "    os.waitpid(pid, 0)\n"
    "    return None\n"
    "def joined(child, deadline):\n"
    "    child.join(max(0, deadline - time.monotonic()))\n"
    "    if child.is_alive():\n"
    "        child.kill()\n"
    "        child.join()\n"
    "        return None\n"
    "    return child.exitcode\n"
)

# A thread forks children while the build runs on the main thread and
# terminates each, at once or once it runs; then it lets the build finish.
# A signal sent at once may reach the child before its first instruction.
FORK_DURING_BUILD = FORK_PRELUDE + (
    "def nap(ready):\n"
    "    ready.set()\n"
    "    time.sleep(60)\n"
    "def fork_and_terminate():\n"
    "    # The watch is the third thread.\n"
    "    wait_for(lambda: taken() and len(os.listdir('/proc/self/task')) >= 3)\n"
    "    context = multiprocessing.get_context('fork')\n"
    "    children = []\n"
    "    for i in range(10):\n"
    "        at_once = i % 2 == 0\n"
    "        if how == 'multiprocessing':\n"
    "            ready = context.Event()\n"
    "            child = context.Process(target=nap, args=(ready,))\n"
    "            child.start()\n"
    "            if not at_once:\n"
    "                ready.wait(20)\n"
    "            child.terminate()\n"
    "        else:\n"
    "            up_r, up_w = os.pipe()\n"
    "            child = os.fork()\n"
    "            if child == 0:\n"
    "                os.write(up_w, b'1')\n"
    "                time.sleep(60)\n"
    "                os._exit(0)\n"
    "            if not at_once:\n"
    "                select.select([up_r], [], [], 20)\n"
    "            os.close(up_r)\n"
    "            os.close(up_w)\n"
    "            os.kill(child, signal.SIGTERM)\n"
    "        children.append(child)\n"
    "    deadline = time.monotonic() + 5\n"
    "    end = joined if how == 'multiprocessing' else reaped\n"
    "    print('children', [end(child, deadline) for child in children], flush=True)\n"
    "    os.write(feed, b'third\\n')\n"
    "    os.close(feed)\n"
    "other = threading.Thread(target=fork_and_terminate)\n"
    "other.start()\n"
    "status = _cli(['build', '-', 'out.idx', '--index', 'compact'])\n"
    "other.join()\n"
    "print('build', status, flush=True)\n"
)

# A worker's command holds the streams, reading the idle pipe, while the main
# thread forks a child that runs a command of its own.
FORK_DURING_WORKER = FORK_PRELUDE + (
    "def version():\n"
    "    sys.exit(_cli(['--version']))\n"
    "statuses = []\n"
    "worker = threading.Thread(target=lambda: statuses.append(_cli(['plan', '-'])))\n"
    "worker.start()\n"
    "wait_for(taken)\n"
    "if how == 'multiprocessing':\n"
    "    child = multiprocessing.get_context('fork').Process(target=version)\n"
    "    child.start()\n"
    "    ended = joined(child, time.monotonic() + 5)\n"
    "else:\n"
    "    pid = os.fork()\n"
    "    if pid == 0:\n"
    "        os._exit(_cli(['--version']))\n"
    "    ended = reaped(pid, time.monotonic() + 5)\n"
    "print('child', ended, flush=True)\n"
    "os.close(feed)\n"
    "worker.join()\n"
    "print('worker', statuses, flush=True)\n"
)

FORKS = ("multiprocessing", "os.fork")


@pytest.mark.parametrize("how", FORKS)
def test_a_child_forked_during_a_build_ends_on_terminate(workdir, how):
    directory, target = workdir
    p = start_program(FORK_DURING_BUILD, how, cwd=directory)
    out, err = p.communicate(timeout=HANG)
    ended = [-signal.SIGTERM] * 10
    assert (p.returncode, out) == (0, f"children {ended}\nbuild 0\n".encode()), err
    assert err.startswith(b"wrote out.idx: CompactHashIndex over 3 keys"), err
    quembrel.CompactHashIndex.load(target)


@pytest.mark.parametrize("how", FORKS)
def test_a_command_runs_in_a_child_forked_while_a_worker_held_the_streams(how):
    p = start_program(FORK_DURING_WORKER, how)
    out, err = p.communicate(timeout=HANG)
    assert p.returncode == 0, err
    lines = out.splitlines()
    assert b"child 0" in lines and b"worker [0]" in lines, out
    # The child's version line comes first, from the child itself.
    assert lines[0].startswith(b"quembrel "), out


# ---- two hard signals at once --------------------------------------------------------------

def spin(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def still_pending(pid, sig):
    """Whether `sig`, sent to the process, is yet to be taken by any of its threads."""
    with open(f"/proc/{pid}/status", "rb") as f:
        for line in f.read().splitlines():
            if line.startswith(b"ShdPnd:"):
                return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    return False


PAIRS = {"TERM+HUP": (signal.SIGTERM, signal.SIGHUP), "TERM+TERM": (signal.SIGTERM, signal.SIGTERM)}
RUNS = 10


@pytest.mark.parametrize("pair", PAIRS)
@pytest.mark.parametrize("road", ("memory", "stream"))
def test_a_second_hard_signal_waits_for_the_removal(workdir, keys, linger, road, pair):
    directory, target = workdir
    old = target.read_bytes()
    first, second = PAIRS[pair]
    # The build is stopped where it has the most to remove: its output
    # written to the temporary file (beside the part file when streamed),
    # which it syncs before publishing, as on a slow disk.
    synced = linger(FSYNC_SUFFIX=".tmp", MS=300)
    for run in range(RUNS):
        synced.unlink(missing_ok=True)
        if road == "memory":
            p = start("build", "-", target.name, "--index", "string", stdin=subprocess.PIPE, cwd=directory)
            p.stdin.write(keys.read_bytes())
            p.stdin.close()
        else:
            p = start("build", "keys.txt", target.name, "--index", "string", "--stream", "always", cwd=directory)
        wait_until(synced.exists, p, "the sync of the output")
        os.kill(p.pid, first)
        # As two kill commands of a shell: within a tenth of a millisecond,
        # before or after the first signal was taken.
        spin(run * 10e-6)
        taken = not still_pending(p.pid, first)
        os.kill(p.pid, second)
        p.wait(timeout=HANG)
        # Two signals pending together are taken lowest number first: then
        # SIGHUP is the first the process sees.
        statuses = {128 + first} if taken else {128 + first, 128 + second}
        assert p.returncode in statuses, (run, p.returncode, p.stderr.read())
        p.stderr.close()
        assert_left_alone(directory, target, old)


# ---- signals during the publishing rename -------------------------------------------------

def assert_published(directory, target, old, kind, err):
    assert err.startswith(f"wrote {target.name}: {LOADERS[kind]} over {KEYS} keys".encode()), err
    assert err.count(b"\n") == 1, err
    assert target.read_bytes() != old
    getattr(quembrel, LOADERS[kind]).load(target)
    assert sorted(p.name for p in directory.iterdir()) == ["keys.txt", target.name], "left behind"


RETURNED = (
    "import sys\n"
    "from quembrel._core import _cli\n"
    "status = _cli(sys.argv[1:])\n"
    "print('returned', status, flush=True)\n"
)

ROADS = ("never", "always")


@pytest.mark.parametrize("kind", ("compact", "dict"))
@pytest.mark.parametrize("road", ROADS)
def test_terminate_during_the_publishing_rename_is_the_programs_after_the_build(workdir, linger, road, kind):
    directory, target = workdir
    old = target.read_bytes()
    marker = linger(RENAME_TO=target.name, MS=1000)
    p = start_program(RETURNED, "build", "keys.txt", target.name, "--index", kind, "--stream", road, cwd=directory)
    wait_until(marker.exists, p, "the publishing rename")
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=HANG)
    # The build is done, and the signal then ends the program as it would
    # have without the command.
    assert p.returncode == -signal.SIGTERM, (p.returncode, out, err)
    assert out in (b"", b"returned 0\n"), out
    assert_published(directory, target, old, kind, err)


# A handled interrupt that does nothing; once the command is over the program
# blocks it, so that the flood cannot reach the interpreter's exit, where the
# handler is gone.
HANDLED = (
    "import signal, sys\n"
    "from quembrel._core import _cli\n"
    "signal.signal(signal.SIGINT, lambda *a: None)\n"
    "status = _cli(sys.argv[1:])\n"
    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})\n"
    "print('returned', status, flush=True)\n"
)


@pytest.mark.parametrize("road", ROADS)
def test_a_flood_of_signals_during_the_publishing_rename_lets_the_command_return(workdir, linger, road):
    directory, target = workdir
    old = target.read_bytes()
    marker = linger(RENAME_TO=target.name, MS=2500)
    p = start_program(HANDLED, "build", "keys.txt", target.name, "--index", "compact", "--stream", road,
                      cwd=directory)
    wait_until(marker.exists, p, "the publishing rename")
    # Far more than a pipe holds, through the rename and on until the
    # program has ended.
    sent, deadline = 0, time.monotonic() + 2.5 + 5
    while p.poll() is None and time.monotonic() < deadline:
        for _ in range(1000):
            os.kill(p.pid, signal.SIGINT)
        sent += 1000
    try:
        out, err = p.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail(f"_cli never returned after {sent} signals")
    assert (p.returncode, out) == (0, b"returned 0\n"), (p.returncode, err)
    assert sent >= 10000, sent
    assert_published(directory, target, old, "compact", err)


# ---- a one-shot handler -------------------------------------------------------------------

# The program's SIGINT handler is C code's SA_RESETHAND one; the program
# prints the status, the handler's runs and whether SIGINT is back at its
# default. argv[1:4]: the library, the descriptor the handler reports to, its
# linger in milliseconds.
ONESHOT = (
    "import ctypes, signal, sys\n"
    "from quembrel._core import _cli\n"
    "shim = ctypes.CDLL(sys.argv[1])\n"
    "assert shim.install_oneshot(signal.SIGINT, int(sys.argv[2]), int(sys.argv[3])) == 0\n"
    "status = _cli(sys.argv[4:])\n"
    "print(status, shim.runs(), shim.is_default(signal.SIGINT), flush=True)\n"
)


def test_a_one_shot_handler_runs_once_then_the_default_is_back(shims):
    p = start_program(ONESHOT, str(shims["oneshot"]), "-1", "0", "plan", "-", stdin=subprocess.PIPE)
    feed_keys_and_wait(p)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=HANG)
    assert (p.returncode, out, err) == (0, b"1 1 1\n", STOPPED_LINE)


def test_a_second_interrupt_after_a_one_shot_handler_is_a_hard_stop(workdir, shims):
    directory, target = workdir
    old = target.read_bytes()
    # The handler reports on standard output and lingers: the command cannot
    # return meanwhile, and the second signal finds the default.
    p = start_program(ONESHOT, str(shims["oneshot"]), "1", "500", "build", "keys.txt", target.name,
                      "--index", "dict", "--stream", "always", cwd=directory)
    wait_until((directory / f"{target.name}.part.{p.pid}").exists, p, "the part file")
    p.send_signal(signal.SIGINT)
    assert read_some(p.stdout) == b"!"
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=HANG)
    assert (p.returncode, out) == (128 + signal.SIGINT, b""), err
    assert b"Traceback" not in err, err
    assert_left_alone(directory, target, old)
