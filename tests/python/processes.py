"""Children started as a shell starts a foreground command, and the waits on
them that the command-line tests share."""

import pathlib
import signal
import subprocess
import sys
import time

# Generous: only a hang fails it; the figures measured are far below.
HANG = 20.0

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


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


def watching(process):
    """True once the command's signal watch runs: its thread is the second one."""
    try:
        status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
    except FileNotFoundError:
        return False
    return any(line.startswith("Threads:") and int(line.split()[1]) >= 2 for line in status.splitlines())
