"""Daemon threads that come back from an engine call while the interpreter
shuts down: the interpreter ends each where it takes its lock back, and that
ending must pass through the binding without aborting the process or leaving
a mutex held."""

import subprocess
import time

import pytest

from processes import HANG, start_program

# An engine call that runs out of memory just as the interpreter exits, on
# threads that never stop making it.
FAILS_FOR_MEMORY = (
    "import sys, threading, time\n"
    "from quembrel import _core\n"
    "def fail_forever():\n"
    "    while True:\n"
    "        try:\n"
    "            _core._internal_failure_probe(4)\n"
    "        except MemoryError:\n"
    "            pass\n"
    "for _ in range(4):\n"
    "    threading.Thread(target=fail_forever, daemon=True).start()\n"
    "time.sleep(0.02)\n"
    "sys.exit(3)\n"
)

# Threads queued for one overlay's mutex, so that the exit ends some of them
# between taking the mutex and taking the interpreter's lock back. An object
# the interpreter collects after that (it is in a cycle the collector has not
# seen yet) still uses the overlay.
WAITS_FOR_AN_OVERLAY = (
    "import gc, sys, threading, time\n"
    "from quembrel import _core\n"
    "overlay = _core.Overlay(_core.StringIndex([f'k{i}' for i in range(50000)]))\n"
    "class Last:\n"
    "    def __del__(self):\n"
    "        print('keys', len(self.overlay.keys()), flush=True)\n"
    "gc.disable()\n"
    "last = Last()\n"
    "last.overlay, last.me = overlay, last\n"
    "del last\n"
    "def read_forever():\n"
    "    while True:\n"
    "        overlay.keys()\n"
    "for _ in range(4):\n"
    "    threading.Thread(target=read_forever, daemon=True).start()\n"
    "time.sleep(0.02)\n"
    "sys.exit(3)\n"
)

PROGRAMS = {
    "failing-for-memory": (FAILS_FOR_MEMORY, b""),
    "waiting-for-an-overlay": (WAITS_FOR_AN_OVERLAY, b"keys 50000\n"),
}

RUNS = 240
AT_ONCE = 8


def outcome(process, deadline):
    try:
        out, err = process.communicate(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return "hung", out, err[-300:]
    return process.returncode, out, err[-300:]


@pytest.mark.parametrize("program,out", PROGRAMS.values(), ids=PROGRAMS.keys())
def test_daemon_threads_ended_at_exit_inside_an_engine_call(core, program, out):
    if program is FAILS_FOR_MEMORY and not hasattr(core, "_internal_failure_probe"):
        pytest.skip("module built without QUEMBREL_TEST_HOOKS")
    # The exit lands at a random point of the threads' calls: many runs, a few
    # at a time, and the first batch with a bad run ends the test.
    for _ in range(RUNS // AT_ONCE):
        batch = [start_program(program) for _ in range(AT_ONCE)]
        deadline = time.monotonic() + HANG
        outcomes = [outcome(p, deadline) for p in batch]
        bad = [o for o in outcomes if o != (3, out, b"")]
        assert not bad, f"{len(bad)} of {AT_ONCE} runs: {bad[:3]}"
