"""A stop that must reach the command wherever it waits: a dump into a regular
file, a read that the program's handlers would restart, a final line into a
full standard error; and an inspection that must not disturb a FIFO's writer.
Driven through programs that call the command, started as a shell would."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from processes import HANG, STOPPED_LINE, start, start_program, threads, wait_until

# The bound within which a stop must end a wait.
PROMPT = 1.0


def state(pid):
    """The one-letter state of a process in /proc (R, S, T, Z, ...)."""
    return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]


def reap(process):
    """Standard output and error of a process that should end by itself; a hang fails the test."""
    try:
        return process.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("the command never ended")


@pytest.fixture
def idle_stdin():
    """A pipe for standard input whose writer stays open all along, so a read
    of it waits until the test ends."""
    read_end, write_end = os.pipe()
    yield read_end, write_end
    os.close(read_end)
    os.close(write_end)


# ---- a dump into a regular file --------------------------------------------------------

# Python's own Ctrl-C handler is in place. `extend` keeps what _cli returned
# before the interpreter gets to raise KeyboardInterrupt.
DUMP_TO_FILE = (
    "import os, sys\n"
    "from quembrel._core import _cli\n"
    "report = os.fdopen(os.dup(1), 'w')\n"
    "out = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
    "os.dup2(out, 1)\n"
    "os.close(out)\n"
    "statuses = []\n"
    "try:\n"
    "    statuses.extend(map(_cli, [['dump', sys.argv[1]]]))\n"
    "    print('returned', *statuses, file=report, flush=True)\n"
    "except KeyboardInterrupt:\n"
    "    print('interrupted', *statuses, file=report, flush=True)\n"
)

DUMPED_KINDS = ("string", "dict", "perfect")


@pytest.fixture(scope="module")
def dumpable(tmp_path_factory):
    """A blob of each kind over 600,000 keys, with what an undisturbed dump writes."""
    directory = tmp_path_factory.mktemp("dumpable")
    keys = directory / "keys.txt"
    with open(keys, "w") as f:
        for block in range(60):
            f.write("".join(f"{(i * 2654435761) % (1 << 32):x}/dumped/{block}\n"
                            for i in range(block * 10000, (block + 1) * 10000)))
    blobs = {}
    for kind in DUMPED_KINDS:
        blob = directory / f"{kind}.idx"
        built = subprocess.run([sys.executable, "-m", "quembrel", "build", str(keys), str(blob), "--index", kind],
                               capture_output=True)
        assert built.returncode == 0, built.stderr
        dumped = subprocess.run([sys.executable, "-m", "quembrel", "dump", str(blob)], capture_output=True)
        assert dumped.returncode == 0, dumped.stderr
        blobs[kind] = blob, dumped.stdout
    return blobs


def freeze_half_way(p, out, size):
    """Stops the process (SIGSTOP) while its dump has written something but not
    half of it. False when the dump got past that first: the process is let go."""
    def written():
        try:
            return out.stat().st_size
        except FileNotFoundError:
            return 0

    deadline = time.monotonic() + HANG
    while written() == 0:
        if p.poll() is not None:
            return False
        assert time.monotonic() < deadline, "the dump never began"
    p.send_signal(signal.SIGSTOP)
    while p.poll() is None and state(p.pid) != "T":
        assert time.monotonic() < deadline, "the process never stopped"
    if p.returncode is None and written() < size // 2:
        return True
    p.send_signal(signal.SIGCONT)
    return False


@pytest.mark.parametrize("kind", DUMPED_KINDS)
def test_interrupt_stops_a_dump_into_a_regular_file(dumpable, tmp_path, kind):
    # Writes to a regular file are never interrupted by a signal, so only a
    # look at the stop between blocks ends the dump.
    blob, whole = dumpable[kind]
    # The dump takes a few dozen milliseconds: it is frozen half-way, which
    # a busy machine may miss, so it is tried a few times.
    for attempt in range(5):
        out = tmp_path / f"keys.{attempt}.out"
        p = start_program(DUMP_TO_FILE, str(blob), str(out))
        if freeze_half_way(p, out, len(whole)):
            break
        reap(p)
    else:
        pytest.fail("the dump was never caught half-way")
    p.send_signal(signal.SIGINT)  # pending until the process goes on
    p.send_signal(signal.SIGCONT)
    report, err = reap(p)
    assert (p.returncode, report, err) == (0, b"interrupted 1\n", STOPPED_LINE)
    written = out.read_bytes()
    assert len(written) < len(whole) and whole.startswith(written)


# ---- a read the program's handlers would restart -------------------------------------

# The program's own SIGINT handler, which returns; then the SIGURG and SIGINT
# setups of the case.
WAIT_ON_INPUT = (
    "import signal, sys, threading\n"
    "from quembrel._core import _cli\n"
    "seen = []\n"
    "signal.signal(signal.SIGINT, lambda s, f: seen.append(s))\n"
    "{urg}\n"
    "{how}\n"
    "status = _cli(sys.argv[1:])\n"
    "print(status, seen, flush=True)\n"
)

URG = {
    "ignored": "signal.signal(signal.SIGURG, signal.SIG_IGN)",
    "handled": "signal.signal(signal.SIGURG, lambda s, f: None)",
}

HOW = {
    # A handler under SA_RESTART: the interrupted read goes on by itself.
    "restarted": "signal.siginterrupt(signal.SIGINT, False)",
    # The test's SIGUSR1 is taken by a helper thread, which sends SIGINT to
    # itself: the command's thread is never interrupted.
    "other-thread": (
        "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
        "def relay():\n"
        "    signal.sigwait({signal.SIGUSR1})\n"
        "    signal.pthread_kill(threading.get_ident(), signal.SIGINT)\n"
        "threading.Thread(target=relay, daemon=True).start()"
    ),
}

PLAN = ("plan", "-")
BUILD = ("build", "-", "out.idx", "--index", "perfect")
FIFO_BUILD = ("build", "keys.fifo", "out.idx", "--index", "perfect")


@pytest.mark.parametrize("args, urg, how", [
    (PLAN, "ignored", "restarted"),
    (BUILD, "ignored", "restarted"),
    (FIFO_BUILD, "ignored", "restarted"),
    (PLAN, "handled", "restarted"),
    (BUILD, "handled", "restarted"),
    (PLAN, "ignored", "other-thread"),
    (BUILD, "handled", "other-thread"),
], ids=lambda v: {PLAN: "plan", BUILD: "build", FIFO_BUILD: "fifo"}.get(v, v))
def test_interrupt_ends_a_read_of_an_idle_pipe(tmp_path, idle_stdin, args, urg, how):
    read_end, write_end = idle_stdin
    left = []
    if args == FIFO_BUILD:
        os.mkfifo(tmp_path / "keys.fifo")
        # Read and write: the open does not wait, and the FIFO has a writer
        # that never closes it.
        write_end = os.open(tmp_path / "keys.fifo", os.O_RDWR)
        left = ["keys.fifo"]
    try:
        if args != PLAN:
            os.write(write_end, b"alpha\nbeta\ngamma\n")
        p = start_program(WAIT_ON_INPUT.format(urg=URG[urg], how=HOW[how]), *args, stdin=read_end, cwd=tmp_path)
        # The watch is one more thread than the program has of its own.
        wait_until(lambda: threads(p) >= (3 if how == "other-thread" else 2), p, "the watch")
        time.sleep(0.1)
        sent = time.monotonic()
        p.send_signal(signal.SIGUSR1 if how == "other-thread" else signal.SIGINT)
        out, err = reap(p)
        took = time.monotonic() - sent
    finally:
        if args == FIFO_BUILD:
            os.close(write_end)
    assert (p.returncode, out, err) == (0, b"1 [2]\n", STOPPED_LINE)
    assert took < PROMPT, took
    assert sorted(n.name for n in tmp_path.iterdir()) == left, "left behind"


# ---- the last line into a full standard error ----------------------------------------

# Standard error is filled to the brim with whole lines before the command
# starts; the test drains it only once the stop has come.
FULL_STDERR = (
    "import fcntl, os, signal\n"
    "from quembrel._core import _cli\n"
    "seen = []\n"
    "signal.signal(signal.SIGINT, lambda s, f: seen.append(s))\n"
    "flags = fcntl.fcntl(2, fcntl.F_GETFL)\n"
    "fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)\n"
    "try:\n"
    "    while True:\n"
    "        os.write(2, b'f' * 4095 + b'\\n')\n"
    "except BlockingIOError:\n"
    "    pass\n"
    "fcntl.fcntl(2, fcntl.F_SETFL, flags)\n"
    "status = _cli(['plan', '-'])\n"
    "print(status, seen, flush=True)\n"
)


def test_the_stop_line_waits_for_a_full_standard_error(idle_stdin):
    read_end, _ = idle_stdin
    p = start_program(FULL_STDERR, stdin=read_end)
    wait_until(lambda: threads(p) >= 2, p, "the watch")
    time.sleep(0.1)
    p.send_signal(signal.SIGINT)
    # Long enough for the stop's every attempt at the line to meet a full pipe.
    time.sleep(0.5)
    out, err = reap(p)
    assert (p.returncode, out) == (0, b"1 [2]\n")
    *filler, last = err.split(b"\n")[:-1]
    assert filler and set(filler) == {b"f" * 4095}
    assert last + b"\n" == STOPPED_LINE, f"the last line is {last[-40:]!r}"


# ---- inspecting a FIFO ---------------------------------------------------------------

# Says so, then waits in open() for a reader.
FIFO_WRITER = (
    "import os, sys\n"
    "print('opening', flush=True)\n"
    "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
    "os.write(fd, b'from the writer')\n"
)

INSPECT_IN_PROGRAM = (
    "import sys, quembrel\n"
    "try:\n"
    "    quembrel.inspect(sys.argv[1])\n"
    "except OSError as e:\n"
    "    print(type(e).__name__, *e.args, file=sys.stderr)\n"
)


@pytest.mark.parametrize("inspector", ("program", "console"))
def test_inspecting_a_fifo_leaves_its_writer_waiting(tmp_path, inspector):
    fifo = tmp_path / "keys.fifo"
    os.mkfifo(fifo)
    writer = start_program(FIFO_WRITER, str(fifo))
    try:
        assert writer.stdout.readline() == b"opening\n"
        # After its word, only the open puts the writer to sleep.
        wait_until(lambda: state(writer.pid) == "S", writer, "the writer's wait")
        if inspector == "program":
            inspected = start_program(INSPECT_IN_PROGRAM, str(fifo))
            expected = (0, b"OSError io error: not a regular file\n")
        else:
            inspected = start("inspect", str(fifo))
            expected = (1, f"quembrel: {fifo}: io error: not a regular file\n".encode())
        _, err = reap(inspected)
        assert (inspected.returncode, err) == expected
        time.sleep(0.3)
        assert writer.poll() is None, f"the writer was let go: status {writer.returncode}"
        # A reader lets it go: it writes all it had to.
        with open(fifo, "rb") as reader:
            assert reader.read() == b"from the writer"
        assert reap(writer) == (b"", b"") and writer.returncode == 0
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.communicate()
