"""The command stopped by a signal, keys files without line breaks, and what
escapes the command: driven through subprocesses as a user's shell would."""

import os
import signal
import subprocess
import sys
import time

import pytest

from processes import (HANG, LOADERS, STOPPED_LINE, assert_left_alone, default_signals, feed_keys_and_wait, start,
                       start_program, wait_until, watching, workdir_with)

KINDS = ("dict", "string", "compact", "closed", "perfect")
STOPS = (signal.SIGINT, signal.SIGTERM)
RUN_BUDGET = 268435456
# The child rereads this to report its own peak memory and status.
PEAK = (
    "import resource, subprocess, sys\n"
    "p = subprocess.run(sys.argv[1:], capture_output=True)\n"
    "sys.stderr.buffer.write(p.stderr)\n"
    "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
    "sys.exit(p.returncode)\n"
)


def stop(process, sig):
    """Sends `sig`; the exit status, standard error and seconds from signal to exit."""
    sent = time.monotonic()
    process.send_signal(sig)
    _, err = process.communicate(timeout=HANG)
    return process.returncode, err, time.monotonic() - sent


def assert_stopped(result, sig, directory, target, old):
    status, err, seconds = result
    assert status == 128 + sig, (status, err)
    assert b"Traceback" not in err and err.count(b"\n") <= 1, err
    assert seconds < HANG
    assert target.read_bytes() == old
    assert sorted(p.name for p in directory.iterdir()) == sorted(["keys.txt", target.name]), "left behind"


@pytest.fixture
def workdir(tmp_path, big_keys):
    return workdir_with(tmp_path, big_keys)


@pytest.mark.parametrize("sig", STOPS, ids=lambda s: s.name)
@pytest.mark.parametrize("kind", KINDS)
def test_stop_while_reading_keys_in_memory(workdir, kind, sig):
    directory, target = workdir
    old = target.read_bytes()
    p = start("build", "-", str(target), "--index", kind, stdin=subprocess.PIPE)
    wait_until(lambda: watching(p), p, "the watch")
    # Past the pipe's buffer: once written, the command is reading keys, and
    # waits for more since standard input stays open.
    p.stdin.write(b"".join(b"k%d\n" % i for i in range(100000)))
    p.stdin.flush()
    result = stop(p, sig)
    p.stdin.close()
    assert_stopped(result, sig, directory, target, old)


@pytest.mark.parametrize("sig", STOPS, ids=lambda s: s.name)
@pytest.mark.parametrize("kind", KINDS)
def test_stop_a_streamed_build(workdir, kind, sig):
    directory, target = workdir
    old = target.read_bytes()
    p = start("build", "keys.txt", target.name, "--index", kind, "--stream", "always", cwd=directory)
    part = directory / f"{target.name}.part.{p.pid}"
    wait_until(part.exists, p, "the part file")
    assert_stopped(stop(p, sig), sig, directory, target, old)


@pytest.mark.parametrize("sig", STOPS, ids=lambda s: s.name)
@pytest.mark.parametrize("kind", ("string", "dict"))
def test_stop_while_writing(workdir, kind, sig):
    directory, target = workdir
    old = target.read_bytes()
    p = start("build", "keys.txt", target.name, "--index", kind, "--stream", "always", cwd=directory)
    wait_until(lambda: any(n.name.endswith(".tmp") for n in directory.iterdir()), p, "the write")
    assert_stopped(stop(p, sig), sig, directory, target, old)


def test_stop_plan_and_dump(workdir, tmp_path):
    directory, target = workdir
    old = target.read_bytes()
    p = start("plan", "-", stdin=subprocess.PIPE)
    wait_until(lambda: watching(p), p, "the watch")
    p.stdin.write(b"".join(b"k%d\n" % i for i in range(100000)))
    p.stdin.flush()
    result = stop(p, signal.SIGINT)
    p.stdin.close()
    assert_stopped(result, signal.SIGINT, directory, target, old)

    # A dump into a pipe no one reads waits on the write.
    blob = tmp_path / "dumped.idx"
    built = subprocess.run([sys.executable, "-m", "quembrel", "build", str(directory / "keys.txt"), str(blob),
                            "--index", "string", "--stream", "never"], capture_output=True)
    assert built.returncode == 0, built.stderr
    p = start("dump", str(blob), stdout=subprocess.PIPE)
    wait_until(lambda: watching(p), p, "the watch")
    time.sleep(0.2)
    status, err, seconds = stop(p, signal.SIGTERM)
    assert (status, err) == (128 + signal.SIGTERM, b"")
    assert seconds < HANG


def test_stop_waiting_on_a_fifo_without_a_writer(workdir):
    directory, target = workdir
    old = target.read_bytes()
    fifo = directory / "keys.fifo"
    os.mkfifo(fifo)
    p = start("build", str(fifo), str(target), "--index", "perfect")
    wait_until(lambda: watching(p), p, "the watch")
    time.sleep(0.1)
    result = stop(p, signal.SIGINT)
    fifo.unlink()
    assert_stopped(result, signal.SIGINT, directory, target, old)


def test_an_ignored_interrupt_stays_ignored(workdir):
    directory, target = workdir

    def ignore_interrupts():
        default_signals()
        signal.signal(signal.SIGINT, signal.SIG_IGN)

    p = start("build", "-", str(target), "--index", "closed", stdin=subprocess.PIPE, preexec_fn=ignore_interrupts)
    wait_until(lambda: watching(p), p, "the watch")
    p.stdin.write(b"".join(b"k%d\n" % i for i in range(100000)))
    p.stdin.flush()
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=HANG)
    assert p.returncode == 0, err
    assert err.startswith(f"wrote {target}: ClosedHashIndex over 100000 keys".encode())


def peak_run(*args):
    """(status, stderr, peak resident KiB) of the command in a fresh process."""
    p = subprocess.run([sys.executable, "-c", PEAK, sys.executable, "-m", "quembrel", *args], capture_output=True)
    return p.returncode, p.stderr, int(p.stdout)


def test_a_file_without_line_breaks_stops_at_the_longest_key(tmp_path):
    out = tmp_path / "o.idx"
    sparse = tmp_path / "zeros.txt"
    with open(sparse, "wb") as f:
        f.truncate(RUN_BUDGET + 4096)
    zero = "/dev/zero"
    ours = "a key longer than 268435456 bytes"
    cases = [
        (("build", zero, str(out), "--index", "string", "--stream", "never"), f"{zero}:1: {ours}"),
        (("build", zero, str(out), "--index", "closed", "--stream", "always"), f"{zero}:1: {ours}"),
        # A device is read once, by the command's own reader, before any plan.
        (("build", zero, str(out)), f"{zero}:1: {ours}"),
        (("plan", zero), f"{zero}:1: {ours}"),
        # A regular file is the planner's to read, in the same words.
        (("plan", str(sparse)), f"{sparse}:1: {ours}"),
        (("build", str(sparse), str(out)), f"{sparse}:1: {ours}"),
        # Streamed: the roads that bound their keys by the run budget keep their own text.
        (("build", str(sparse), str(out), "--index", "string", "--stream", "always"),
         "format error: string-index: a key longer than the run budget"),
        (("build", str(sparse), str(out), "--index", "dict", "--stream", "always"),
         "format error: dict: a key longer than the run budget"),
        (("build", str(sparse), str(out), "--index", "perfect", "--stream", "always"), f"{sparse}:1: {ours}"),
    ]
    for args, text in cases:
        status, err, peak_kib = peak_run(*args)
        assert (status, err) == (1, f"quembrel: {text}\n".encode()), args
        assert peak_kib < (RUN_BUDGET + (100 << 20)) // 1024, (args, peak_kib)
    assert not out.exists()


@pytest.mark.parametrize("stream", ("never", "always"))
def test_a_key_of_the_whole_budget_is_taken(tmp_path, stream):
    keys = tmp_path / "one.txt"
    with open(keys, "wb") as f:
        f.truncate(RUN_BUDGET)
        f.seek(RUN_BUDGET)
        f.write(b"\r\n")
    out = tmp_path / "o.idx"
    p = subprocess.run([sys.executable, "-m", "quembrel", "build", str(keys), str(out), "--index", "closed",
                        "--stream", stream], capture_output=True)
    assert p.returncode == 0, p.stderr
    assert b" over 1 keys," in p.stderr


def test_what_escapes_the_command_is_one_line(tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("a\nb\n")
    out = os.fsencode(tmp_path) + b"/out\xff.idx"
    p = subprocess.run([sys.executable, "-m", "quembrel", "build", str(keys), out], capture_output=True)
    assert p.returncode == 1
    assert p.stderr.startswith(b"quembrel: ") and p.stderr.count(b"\n") == 1, p.stderr
    assert b"Traceback" not in p.stderr
    assert sorted(os.listdir(tmp_path)) == ["keys.txt"]


# ---- the command inside a program ------------------------------------------------------

# A program that calls the command with the interpreter's own Ctrl-C handler in place.
IN_PROGRAM = (
    "import sys\n"
    "from quembrel._core import _cli\n"
    "try:\n"
    "    status = _cli(sys.argv[1:])\n"
    "except KeyboardInterrupt:\n"
    "    print('interrupted', flush=True)\n"
    "else:\n"
    "    print('returned', status, flush=True)\n"
    "print('went on', flush=True)\n"
)

# One with a handler of its own and a second thread that works all along.
OWN_HANDLER = (
    "import signal, sys, threading\n"
    "from quembrel._core import _cli\n"
    "seen = []\n"
    "signal.signal(signal.SIGINT, lambda s, f: seen.append(s))\n"
    "stop, rounds = threading.Event(), []\n"
    "def work():\n"
    "    while not stop.wait(0.001):\n"
    "        rounds.append(1)\n"
    "other = threading.Thread(target=work)\n"
    "other.start()\n"
    "status = _cli(sys.argv[1:])\n"
    "stop.set()\n"
    "other.join()\n"
    "print(status, seen, len(rounds) > 0, flush=True)\n"
)

def finish(p, sig):
    p.send_signal(sig)
    out, err = p.communicate(timeout=HANG)
    return p.returncode, out, err


@pytest.mark.parametrize("road", ("memory", "stream"))
@pytest.mark.parametrize("kind", KINDS)
def test_interrupt_in_a_program_stops_the_build_and_the_program_goes_on(workdir, kind, road):
    directory, target = workdir
    old = target.read_bytes()
    if road == "memory":
        p = start_program(IN_PROGRAM, "build", "-", target.name, "--index", kind, stdin=subprocess.PIPE,
                          cwd=directory)
        feed_keys_and_wait(p)
    else:
        p = start_program(IN_PROGRAM, "build", "keys.txt", target.name, "--index", kind, "--stream", "always",
                          cwd=directory)
        part = directory / f"{target.name}.part.{p.pid}"
        wait_until(part.exists, p, "the part file")
    assert finish(p, signal.SIGINT) == (0, b"interrupted\nwent on\n", STOPPED_LINE)
    assert_left_alone(directory, target, old)


def test_interrupt_in_a_program_stops_a_plan(workdir):
    directory, target = workdir
    p = start_program(IN_PROGRAM, "plan", "-", stdin=subprocess.PIPE)
    feed_keys_and_wait(p)
    assert finish(p, signal.SIGINT) == (0, b"interrupted\nwent on\n", STOPPED_LINE)
    assert_left_alone(directory, target, target.read_bytes())


def test_a_program_keeps_its_own_handler_and_threads(workdir):
    p = start_program(OWN_HANDLER, "plan", "-", stdin=subprocess.PIPE)
    feed_keys_and_wait(p)
    # The handler saw the signal once, the command failed, the other thread finished.
    assert finish(p, signal.SIGINT) == (0, b"1 [2] True\n", STOPPED_LINE)


def test_interrupt_in_a_program_ends_a_wait_on_a_fifo(workdir):
    directory, target = workdir
    old = target.read_bytes()
    os.mkfifo(directory / "keys.fifo")
    p = start_program(IN_PROGRAM, "build", "keys.fifo", target.name, "--index", "perfect", cwd=directory)
    wait_until(lambda: watching(p), p, "the watch")
    time.sleep(0.1)
    assert finish(p, signal.SIGINT) == (0, b"interrupted\nwent on\n", STOPPED_LINE)
    assert_left_alone(directory, target, old, "keys.fifo")


def test_terminate_in_a_program_ends_it_as_before(workdir):
    directory, target = workdir
    old = target.read_bytes()
    p = start_program(IN_PROGRAM, "build", "keys.txt", target.name, "--index", "dict", "--stream", "always",
                      cwd=directory)
    wait_until((directory / f"{target.name}.part.{p.pid}").exists, p, "the part file")
    status, out, err = finish(p, signal.SIGTERM)
    assert (status, out, err) == (128 + signal.SIGTERM, b"", b"")
    assert_left_alone(directory, target, old)


@pytest.mark.parametrize("road", ("never", "always"))
@pytest.mark.parametrize("kind", KINDS)
def test_a_signal_once_the_target_is_written_changes_nothing(workdir, kind, road):
    import quembrel

    directory, target = workdir
    before = target.stat().st_ino
    p = start("build", "keys.txt", target.name, "--index", kind, "--stream", road, cwd=directory)
    deadline = time.monotonic() + HANG
    # Sent from the moment the rename has replaced the target until the
    # process is gone, through the interpreter's exit.
    while p.poll() is None and target.stat().st_ino == before:
        assert time.monotonic() < deadline, "never renamed"
    while p.poll() is None:
        try:
            p.send_signal(signal.SIGINT)
        except ProcessLookupError:
            break
        time.sleep(0.001)
    _, err = p.communicate(timeout=HANG)
    assert p.returncode == 0, err
    assert err.startswith(f"wrote {target.name}: {LOADERS[kind]} over ".encode()) and err.count(b"\n") == 1, err
    getattr(quembrel, LOADERS[kind]).load(target)
    assert sorted(p.name for p in directory.iterdir()) == ["keys.txt", target.name]
