"""Corners of the command's stop found by trying to break it: a soft stop when
few signals are free to interrupt the command's thread, and a command started
with its standard input closed."""

import ctypes
import os
import signal
import subprocess
import sys
import time

import pytest

from processes import HANG, start_program, wait_until, watching

# Handled interrupts, and every signal the watch could use to interrupt the
# command's blocking read taken away from it in one of two ways.
NO_FREE_POKE = {
    "taken": (
        "signal.signal(signal.SIGURG, signal.SIG_IGN)\n"
        "for s in range(signal.SIGRTMIN, signal.SIGRTMAX + 1):\n"
        "    signal.signal(s, lambda *a: None)\n"
    ),
    "blocked": (
        "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGURG, *range(signal.SIGRTMIN, signal.SIGRTMAX + 1)])\n"
    ),
}

PLAN_STDIN = (
    "import signal, sys\n"
    "{setup}"
    "signal.signal(signal.SIGINT, lambda *a: None)\n"
    "from quembrel._core import _cli\n"
    "print('status', _cli(['plan', '-']), flush=True)\n"
)


def other_threads(process):
    return [int(t) for t in os.listdir(f"/proc/{process.pid}/task") if int(t) != process.pid]


@pytest.mark.parametrize("setup", NO_FREE_POKE.values(), ids=NO_FREE_POKE.keys())
def test_a_handled_interrupt_ends_an_idle_read_on_any_thread(setup):
    # The interrupt lands on a thread other than the command's, so only the
    # watch can end the command's read of a pipe that stays open and empty.
    p = start_program(PLAN_STDIN.format(setup=setup), stdin=subprocess.PIPE)
    wait_until(lambda: watching(p), p, "the watch")
    time.sleep(0.2)
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.tgkill(p.pid, other_threads(p)[-1], signal.SIGINT) == 0
    try:
        p.wait(timeout=1.0)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
    p.stdin.close()
    p.wait(timeout=HANG)
    out, err = p.stdout.read(), p.stderr.read()
    assert ended, f"the read outlived the interrupt by a second: {out!r} {err!r}"
    assert out == b"status 1\n"
    assert err == b"quembrel: stopped by SIGINT\n"



CLOSED_STDIN = (
    "import os, sys\n"
    "os.close(0)\n"
    "from quembrel._core import _cli\n"
    "print('status', _cli(['plan', '-']), flush=True)\n"
)


@pytest.mark.parametrize("road", ("console", "program"))
def test_a_closed_standard_input_is_not_read_from_the_watch(road):
    # A closed descriptor 0 must read as closed, not as whatever the command
    # itself opened in its place.
    if road == "console":
        p = subprocess.Popen([sys.executable, "-m", "quembrel", "plan", "-"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=lambda: os.close(0))
    else:
        p = start_program(CLOSED_STDIN)
    out, err = p.communicate(timeout=HANG)
    assert b"Resource temporarily unavailable" not in err, err
    assert b"Bad file descriptor" in err, err


# A daemon thread that comes back from a call while the interpreter shuts down
# is ended where it takes the interpreter's lock back.
DAEMONS_AT_EXIT = (
    "import sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "def build_forever(i):\n"
    "    while True:\n"
    "        _cli(['build', sys.argv[1], f'w{i}.idx', '--index', 'compact'])\n"
    "for i in range(3):\n"
    "    threading.Thread(target=build_forever, args=(i,), daemon=True).start()\n"
    "time.sleep(0.3)\n"
    "sys.exit(3)\n"
)


def test_the_program_exits_while_daemon_threads_are_inside_the_command(tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("".join(f"x{i}\n" for i in range(20000)))
    for _ in range(5):
        p = start_program(DAEMONS_AT_EXIT, str(keys), cwd=tmp_path)
        out, err = p.communicate(timeout=HANG)
        assert p.returncode == 3, err[-300:]
        assert b"terminate called" not in err
