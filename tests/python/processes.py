"""Children started as a shell starts a foreground command, and the waits on
them that the command-line tests share."""

import os
import pathlib
import select
import signal
import subprocess
import sys
import time

# Generous: only a hang fails it; the figures measured are far below.
HANG = 20.0

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

STOPPED_LINE = b"quembrel: stopped by SIGINT\n"

# The class that loads each kind the command builds.
LOADERS = {"dict": "DictIndex", "string": "StringIndex", "compact": "CompactHashIndex",
           "closed": "ClosedHashIndex", "perfect": "PerfectHashIndex"}


def default_signals():
    # A test run started in the background may ignore SIGINT; the command
    # under test starts as a shell's foreground job would.
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_DFL)


def start(*args, stdin=None, stdout=subprocess.DEVNULL, preexec_fn=default_signals, cwd=None):
    """The console command in a child process, its standard error piped."""
    return subprocess.Popen(
        [sys.executable, "-m", "quembrel", *args],
        stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn, cwd=cwd,
    )


def start_program(program, *args, stdin=None, cwd=None):
    """A Python program (source text) in a child process, its output and errors piped."""
    return subprocess.Popen([sys.executable, "-c", program, *args], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=default_signals, cwd=cwd)


def wait_until(ready, process, what):
    deadline = time.monotonic() + HANG
    while not ready():
        assert process.poll() is None, f"the command ended before {what}: {process.stderr.read()!r}"
        assert time.monotonic() < deadline, f"never reached {what}"
        time.sleep(0.001)


def threads(process):
    """How many threads the process runs (0 once it is gone)."""
    try:
        status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
    except FileNotFoundError:
        return 0
    return next((int(line.split()[1]) for line in status.splitlines() if line.startswith("Threads:")), 0)


def watching(process):
    """True once the command's signal watch runs: its thread is the second one."""
    return threads(process) >= 2


def feed_keys_and_wait(p):
    """Past the pipe's buffer: the command is reading keys and waits for more."""
    wait_until(lambda: watching(p), p, "the watch")
    p.stdin.write(b"".join(b"k%d\n" % i for i in range(100000)))
    p.stdin.flush()


def workdir_with(directory, keys, target="out.idx"):
    """`directory` (made if need be) with `keys` linked as keys.txt and an old index at
    `target`, which a stopped command must leave as it was."""
    directory.mkdir(exist_ok=True)
    (directory / "keys.txt").symlink_to(keys)
    path = directory / target
    path.write_bytes(b"the index the user had")
    return directory, path


def assert_left_alone(directory, target, old, *also):
    assert target.read_bytes() == old
    assert sorted(p.name for p in directory.iterdir()) == sorted(["keys.txt", target.name, *also]), "left behind"


def read_line(process, timeout=HANG):
    """The next line of the child's standard output, or what came of it before `timeout` ran out."""
    fd = process.stdout.fileno()
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line


# Program text: whether the process has the file at `keys` open.
HOLDS_KEYS = (
    "def holds_keys():\n"
    "    for fd in os.listdir('/proc/self/fd'):\n"
    "        try:\n"
    "            if os.readlink(f'/proc/self/fd/{fd}') == keys:\n"
    "                return True\n"
    "        except OSError:\n"
    "            pass\n"
    "    return False\n"
)
