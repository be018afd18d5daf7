"""The command inside a program with threads: one command's stop, outcome and
files are its own, and the caller's signal mask stays the caller's. Driven
through programs in child processes, started as a shell starts them."""

import json
import os
import signal
import subprocess
import time

import pytest

from processes import HANG, HOLDS_KEYS, LOADERS, STOPPED_LINE, read_line, start_program, threads, wait_until, workdir_with



@pytest.fixture
def workdir(tmp_path, big_keys):
    return workdir_with(tmp_path / "work", big_keys, "t.idx")


def names(directory):
    return sorted(p.name for p in directory.iterdir())


def cwd(process):
    try:
        return os.readlink(f"/proc/{process.pid}/cwd")
    except FileNotFoundError:
        return None


def load(kind, path):
    import quembrel

    return getattr(quembrel, kind).load(path)


# ---- two commands, one on the main thread, one on a worker ----------------------------

# The main thread's command starts once the worker's holds the standard
# streams (it has the keys file open), so that it waits for them.
AFTER_A_WORKER = (
    "import json, os, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "worker_args, main_args = json.loads(sys.argv[1]), json.loads(sys.argv[2])\n"
    "keys = os.path.realpath(worker_args[1])\n"
    + HOLDS_KEYS +
    "statuses = {}\n"
    "worker = threading.Thread(target=lambda: statuses.update(worker=_cli(worker_args)))\n"
    "worker.start()\n"
    "while not holds_keys():\n"
    "    assert worker.is_alive(), 'the worker ended before the main command began'\n"
    "    time.sleep(0.001)\n"
    "statuses['main'] = _cli(main_args)\n"
    "worker.join()\n"
    "print('statuses', statuses['worker'], statuses['main'], flush=True)\n"
)

WORKERS = {
    "build": ["build", "keys.txt", "u.idx", "--index", "compact"],
    "plan": ["plan", "keys.txt"],
}


def after_a_worker(directory, worker, main_args):
    return start_program(AFTER_A_WORKER, json.dumps(WORKERS[worker]), json.dumps(main_args), cwd=directory)


def assert_worker_done(directory, worker, out, err):
    if worker == "build":
        assert b"wrote u.idx: CompactHashIndex over 1500000 keys" in err, err
        assert len(load("CompactHashIndex", directory / "u.idx")) == 1500000
    else:
        assert out.startswith(b"1500000 keys, "), out[:200]


@pytest.mark.parametrize("worker", WORKERS)
def test_a_worker_command_ending_leaves_the_main_build_its_own(workdir, worker):
    directory, target = workdir
    p = after_a_worker(directory, worker, ["build", "keys.txt", target.name, "--index", "perfect"])
    out, err = p.communicate(timeout=HANG)
    assert p.returncode == 0, err
    assert out.endswith(b"statuses 0 0\n"), (out[-200:], err)
    assert b"quembrel:" not in err, err
    assert b"wrote t.idx: PerfectHashIndex over 1500000 keys" in err, err
    assert_worker_done(directory, worker, out, err)
    assert len(load("PerfectHashIndex", target)) == 1500000
    assert names(directory) == sorted(["keys.txt", "t.idx"] + (["u.idx"] if worker == "build" else []))


@pytest.mark.parametrize("worker", WORKERS)
def test_terminate_stops_the_main_build_after_a_worker_command_ended(workdir, worker):
    directory, target = workdir
    old = target.read_bytes()
    p = after_a_worker(directory, worker,
                       ["build", "keys.txt", target.name, "--index", "perfect", "--stream", "always"])
    # The main build takes the streams only once the worker's command has
    # given them back: its part file exists after the worker is done.
    wait_until((directory / f"{target.name}.part.{p.pid}").exists, p, "the main build's part file")
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=HANG)
    assert p.returncode == 128 + signal.SIGTERM, (p.returncode, err)
    assert b"quembrel:" not in err and b"statuses" not in out, (out[-200:], err)
    assert_worker_done(directory, worker, out, err)
    assert target.read_bytes() == old
    assert names(directory) == sorted(["keys.txt", "t.idx"] + (["u.idx"] if worker == "build" else []))


# A worker's command that waits for the streams while the main thread's
# command holds them, and fails for its own reason once it has them. While
# the hog holds the interpreter, the main thread cannot get back from its
# command: the worker's command runs after the main one has given back the
# streams and before it has ended.
WORKER_DURING_A_STOP = (
    "import os, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "sys.setswitchinterval(1.0)\n"
    "main_args, worker_args = sys.argv[1:sys.argv.index('--')], sys.argv[sys.argv.index('--') + 1:]\n"
    "part = f'{main_args[2]}.part.{os.getpid()}'\n"
    "go, statuses = threading.Event(), {}\n"
    "def worker():\n"
    "    while not os.path.exists(part):\n"
    "        time.sleep(0.001)\n"
    "    print('waiting', flush=True)\n"
    "    go.set()\n"
    "    statuses['worker'] = _cli(worker_args)\n"
    "def hog():\n"
    "    go.wait()\n"
    "    while 'worker' not in statuses:\n"
    "        pass\n"
    "threads = [threading.Thread(target=worker), threading.Thread(target=hog)]\n"
    "for t in threads:\n"
    "    t.start()\n"
    "try:\n"
    "    _cli(main_args)\n"
    "except KeyboardInterrupt:\n"
    "    print('interrupted', flush=True)\n"
    "for t in threads:\n"
    "    t.join()\n"
    "print('worker', statuses['worker'], flush=True)\n"
)


@pytest.mark.parametrize("worker_args, given, line", [
    pytest.param(["build", "-", "w.idx", "--index", "perfect"], b"a\n\xff\n",
                 b"quembrel: -:2: stream did not contain valid UTF-8\n", id="invalid-utf8"),
    pytest.param(["build", "small.txt", "missing/w.idx", "--index", "perfect"], b"",
                 b"quembrel: missing/w.idx: No such file or directory (os error 2)\n", id="missing-directory"),
])
def test_a_worker_command_reports_its_own_failure_while_the_main_one_stops(workdir, tmp_path, worker_args, given,
                                                                           line):
    directory, target = workdir
    old = target.read_bytes()
    (directory / "small.txt").write_text("a\nb\n")
    (tmp_path / "given").write_bytes(given)
    with open(tmp_path / "given", "rb") as stdin:
        p = start_program(WORKER_DURING_A_STOP, "build", "keys.txt", target.name, "--index", "perfect",
                          "--stream", "always", "--", *worker_args, stdin=stdin, cwd=directory)
    assert read_line(p) == b"waiting\n"
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=HANG)
    assert (p.returncode, out, err) == (0, b"interrupted\nworker 1\n", STOPPED_LINE + line)
    assert target.read_bytes() == old
    assert names(directory) == ["keys.txt", "small.txt", "t.idx"]


# The main thread's command waits for the streams that a worker's `plan -`
# holds while it reads a standard input left open: the worker has taken the
# keys given so far once the pipe is empty.
WAITS_FOR_THE_STREAMS = (
    "import fcntl, os, struct, sys, termios, threading, time\n"
    "from quembrel._core import _cli\n"
    "statuses = {}\n"
    "worker = threading.Thread(target=lambda: statuses.update(worker=_cli(['plan', '-'])))\n"
    "worker.start()\n"
    "def unread():\n"
    "    return struct.unpack('i', fcntl.ioctl(0, termios.FIONREAD, b'\\0' * 4))[0]\n"
    "while unread():\n"
    "    time.sleep(0.001)\n"
    "print('calling', len(os.listdir('/proc/self/task')), flush=True)\n"
    "try:\n"
    "    _cli(sys.argv[1:])\n"
    "except KeyboardInterrupt:\n"
    "    print('interrupted', flush=True)\n"
    "worker.join()\n"
    "print('worker', statuses['worker'], flush=True)\n"
)


def test_interrupt_reaches_a_command_waiting_for_the_streams(workdir):
    directory, target = workdir
    (directory / "small.txt").write_text("a\nb\n")
    p = start_program(WAITS_FOR_THE_STREAMS, "build", "small.txt", "w.idx", "--index", "perfect",
                      stdin=subprocess.PIPE, cwd=directory)
    p.stdin.write(b"k1\nk2\n")
    p.stdin.flush()
    calling = read_line(p)
    assert calling.startswith(b"calling "), calling
    # The main command's watch has begun: the command waits for the streams.
    wait_until(lambda: threads(p) > int(calling.split()[1]), p, "the watch")
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    # A guard past the bound, so that a stop that never comes fails soon.
    interrupted = read_line(p, timeout=5.0)
    seconds = time.monotonic() - sent
    # Standard input closes here, and only now may the worker's command end.
    out, err = p.communicate(timeout=HANG)
    assert (interrupted, p.returncode) == (b"interrupted\n", 0), (interrupted, out, err)
    assert seconds < 1.0, seconds
    assert out.endswith(b"worker 0\n"), out
    assert err.startswith(STOPPED_LINE) and err.count(b"quembrel:") == 1, err
    assert names(directory) == ["keys.txt", "small.txt", "t.idx"]


# ---- the caller's signal mask and working directory -----------------------------------

# SIGTERM blocked around the command is the program's to take when it
# unblocks it: here, it dies of it.
BLOCKS_TERMINATE = (
    "import signal, sys\n"
    "from quembrel._core import _cli\n"
    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
    "status = _cli(sys.argv[1:])\n"
    "print(status, signal.SIGTERM in signal.sigpending(), flush=True)\n"
    "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})\n"
    "print('survived', flush=True)\n"
)


def test_a_blocked_terminate_leaves_the_build_to_finish_and_stays_the_programs(workdir):
    directory, target = workdir
    p = start_program(BLOCKS_TERMINATE, "build", "keys.txt", target.name, "--index", "perfect",
                      "--stream", "always", cwd=directory)
    wait_until((directory / f"{target.name}.part.{p.pid}").exists, p, "the part file")
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=HANG)
    assert (p.returncode, out) == (-signal.SIGTERM, b"0 True\n"), (p.returncode, out, err)
    assert err.startswith(b"wrote t.idx: PerfectHashIndex over 1500000 keys") and err.count(b"\n") == 1, err
    assert len(load("PerfectHashIndex", target)) == 1500000
    assert names(directory) == ["keys.txt", "t.idx"]


# Another thread moves the process into `other` once the build's part file
# exists, and a file of the same name in `other`.
WANDERS_OFF = (
    "import os, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "other, args = sys.argv[1], sys.argv[2:]\n"
    "part = f'{args[2]}.part.{os.getpid()}'\n"
    "def wander():\n"
    "    while not (os.path.exists(part) and os.path.exists(os.path.join(other, part))):\n"
    "        time.sleep(0.001)\n"
    "    os.chdir(other)\n"
    "threading.Thread(target=wander, daemon=True).start()\n"
    "print(_cli(args), flush=True)\n"
)


@pytest.mark.parametrize("keys, sig, ending", [
    # The signal ends the build, wherever the process is by then.
    pytest.param(None, signal.SIGTERM, (128 + signal.SIGTERM, b"", b""), id="terminate"),
])
def test_a_build_removes_its_own_files_after_a_change_of_directory(workdir, tmp_path, keys, sig, ending):
    directory, target = workdir
    old = target.read_bytes()
    other = tmp_path / "other"
    other.mkdir()
    p = start_program(WANDERS_OFF, str(other), "build", keys or str(directory / "keys.txt"), target.name,
                      "--index", "perfect", "--stream", "always", cwd=directory)
    part = f"{target.name}.part.{p.pid}"
    (other / part).write_bytes(b"someone else's")
    if sig is not None:
        wait_until(lambda: cwd(p) == os.path.realpath(other), p, "the change of directory")
        assert (directory / part).exists()
        p.send_signal(sig)
    out, err = p.communicate(timeout=HANG)
    assert (p.returncode, out, err) == ending
    assert target.read_bytes() == old
    assert names(directory) == ["keys.txt", "t.idx"], "left behind"
    assert names(other) == [part] and (other / part).read_bytes() == b"someone else's"


# Another thread moves the process into `other` while the command has its
# keys open (a streamed build has made its part file by then), once `other`
# holds a part file of the same name. The status, and whether the move came
# during the command, are printed.
MOVES_WHILE_READING = (
    "import os, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "other, args = sys.argv[1], sys.argv[2:]\n"
    "keys = os.path.realpath(args[1])\n"
    "part = os.path.join(other, f'{args[2]}.part.{os.getpid()}')\n"
    + HOLDS_KEYS +
    "moved = threading.Event()\n"
    "def wander():\n"
    "    while not (os.path.exists(part) and holds_keys()):\n"
    "        time.sleep(0.001)\n"
    "    os.chdir(other)\n"
    "    moved.set()\n"
    "threading.Thread(target=wander, daemon=True).start()\n"
    "status = _cli(args)\n"
    "print(status, moved.is_set(), flush=True)\n"
)

MOVES = [pytest.param(kind, stream, "full", id=f"{kind}-{stream}") for kind in LOADERS
         for stream in ("always", "never")]
# A streamed perfect hash reads its keys twice: by a relative path too, the
# second pass reads them where the command began.
MOVES.append(pytest.param("perfect", "always", "relative", id="perfect-always-relative-keys"))


@pytest.mark.parametrize("kind, stream, keys", MOVES)
def test_a_build_keeps_to_its_directory_when_another_thread_moves_away(workdir, tmp_path, kind, stream, keys):
    directory, target = workdir
    other = tmp_path / "other"
    other.mkdir()
    (other / target.name).write_bytes(b"an index of its own")
    keys_path = str(directory / "keys.txt") if keys == "full" else "keys.txt"
    p = start_program(MOVES_WHILE_READING, str(other), "build", keys_path, target.name, "--index", kind,
                      "--stream", stream, cwd=directory)
    part = f"{target.name}.part.{p.pid}"
    (other / part).write_bytes(b"someone else's")
    out, err = p.communicate(timeout=HANG)
    assert (p.returncode, out) == (0, b"0 True\n"), (p.returncode, out, err)
    assert err.startswith(f"wrote {target.name}: {LOADERS[kind]} over 1500000 keys".encode()), err
    assert err.count(b"\n") == 1, err
    assert len(load(LOADERS[kind], target)) == 1500000
    assert names(directory) == ["keys.txt", "t.idx"], "left behind"
    assert names(other) == sorted([part, target.name]), "left in the other directory"
    assert (other / part).read_bytes() == b"someone else's"
    assert (other / target.name).read_bytes() == b"an index of its own"
