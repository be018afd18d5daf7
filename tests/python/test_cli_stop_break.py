"""Corners of the command's stop found by trying to break it: a soft stop when
no signal is free to interrupt the command's thread, a build whose directory
another thread changed, and a command started with its standard input closed."""

import ctypes
import os
import signal
import subprocess
import sys
import time

import pytest

from processes import HANG, start, start_program, wait_until, watching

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


MOVE_AWAY = (
    "import os, signal, sys, threading, time\n"
    "signal.signal(signal.SIGINT, lambda *a: None)\n"
    "from quembrel._core import _cli\n"
    "def move():\n"
    "    time.sleep(0.1)\n"
    "    os.chdir(sys.argv[1])\n"
    "threading.Thread(target=move).start()\n"
    "print('status', _cli(['build', 'keys.txt', 'out.idx', '--index', 'dict', '--stream', 'always']), flush=True)\n"
)


@pytest.mark.parametrize("stopped", (False, True), ids=("finished", "interrupted"))
def test_a_build_leaves_nothing_where_it_began_when_a_thread_moves_away(tmp_path, stopped):
    here, there = tmp_path / "here", tmp_path / "there"
    here.mkdir()
    there.mkdir()
    with open(here / "keys.txt", "w") as f:
        f.writelines(f"{i:x}/key\n" for i in range(1_500_000))
    p = start_program(MOVE_AWAY, str(there), cwd=here)
    part = here / f"out.idx.part.{p.pid}"
    wait_until(part.exists, p, "the part file")
    time.sleep(0.3)
    if stopped:
        p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=HANG)
    assert out == (b"status 1\n" if stopped else b"status 0\n"), err
    left = {n.name for n in here.iterdir()} - {"keys.txt", "out.idx"}
    assert not left, (out, err, left)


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
