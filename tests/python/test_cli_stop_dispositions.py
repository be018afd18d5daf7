"""The watch reads a program's dispositions as the kernel does, acts for its
own command only, and leaves the program's own changes in place: driven
through programs that set dispositions from C, in children started as a
shell starts them."""

import signal
import subprocess

import pytest

from processes import HANG, STOPPED_LINE, assert_left_alone, feed_keys_and_wait, start_program, wait_until, workdir_with

SA_SIGINFO = 0x4
SA_ONSTACK = 0x08000000

# Sets a disposition up (argv[2]), runs `plan -` and prints its status with
# what the dispositions are afterwards.
SET_UP = (
    "import ctypes, signal, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "shim = ctypes.CDLL(sys.argv[1])\n"
    "setup = sys.argv[2]\n"
    "if setup == 'ignore-hangup':\n"
    "    assert shim.ignore_with_siginfo(signal.SIGHUP) == 0\n"
    "elif setup == 'spent-interrupt':\n"
    "    assert shim.spend_oneshot_with_siginfo(signal.SIGINT) == 0 and shim.runs() == 1\n"
    "elif setup == 'rearming-interrupt':\n"
    "    assert shim.install_rearming(signal.SIGINT) == 0\n"
    "seen = []\n"
    "def mid_command():\n"
    "    # Once the watch has taken SIGTERM, as the command reads its keys.\n"
    "    while not shim.flags(signal.SIGTERM) & " + str(SA_SIGINFO) + ":\n"
    "        time.sleep(0.001)\n"
    "    seen.extend(shim.flags(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))\n"
    "    if setup == 'install-terminate':\n"
    "        assert shim.install_counter(signal.SIGTERM) == 0\n"
    "threading.Thread(target=mid_command, daemon=True).start()\n"
    "status = _cli(['plan', '-'])\n"
    "print(status, shim.runs(), shim.which(signal.SIGINT), shim.which(signal.SIGTERM), *seen, flush=True)\n"
)


def run_set_up(shims, setup, sig=None):
    p = start_program(SET_UP, str(shims["dispositions"]), setup, stdin=subprocess.PIPE)
    feed_keys_and_wait(p)
    if sig is not None:
        p.send_signal(sig)
    out, err = p.communicate(timeout=HANG)
    return p.returncode, last_line(out), err


def last_line(out):
    """The program's own line, after what the command printed."""
    lines = out.splitlines()
    return lines[-1].split() if lines else []


def test_a_signal_ignored_with_siginfo_stays_ignored(shims):
    code, out, err = run_set_up(shims, "ignore-hangup", signal.SIGHUP)
    assert (code, out[:2]) == (0, [b"0", b"0"]), err


def test_a_spent_siginfo_one_shot_leaves_a_signal_the_process_dies_of(shims):
    code, out, err = run_set_up(shims, "spent-interrupt", signal.SIGINT)
    assert code == 128 + signal.SIGINT, err
    assert b"stopped" not in err, err


@pytest.mark.parametrize("setup, sig, status, handlers", [
    # The program's handler arms itself again as it runs (inside the watch's).
    ("rearming-interrupt", signal.SIGINT, b"1", [b"1", b"0"]),
    # Another thread installs a handler of its own mid-command.
    ("install-terminate", None, b"0", [b"0", b"2"]),
], ids=["re-armed one-shot", "installed by another thread"])
def test_a_disposition_the_program_changes_mid_command_stays_its_own(shims, setup, sig, status, handlers):
    code, out, err = run_set_up(shims, setup, sig)
    assert (code, out[0], out[2:4]) == (0, status, handlers), err
    if sig is not None:
        assert err == STOPPED_LINE


def test_the_watchs_handlers_run_on_the_alternate_stack(shims):
    code, out, err = run_set_up(shims, "none")
    assert code == 0, err
    interrupt, terminate, hangup = (int(f) for f in out[4:7])
    for flags in (interrupt, terminate, hangup):
        assert flags & SA_ONSTACK and flags & SA_SIGINFO, hex(flags)


# A signal taken on a sleeping thread by a slow handler of the program's
# during one command; the next command starts while the handler still runs.
SLOW_HANDLER = (
    "import ctypes, os, signal, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "shim = ctypes.CDLL(sys.argv[1])\n"
    "assert shim.install_slow(signal.SIGINT, 500) == 0\n"
    "sleeper = threading.Thread(target=time.sleep, args=(3,), daemon=True)\n"
    "sleeper.start()\n"
    "def keys_after(seconds, write_end, before=None):\n"
    "    time.sleep(seconds)\n"
    "    if before:\n"
    "        before()\n"
    "        time.sleep(0.05)\n"
    "    os.write(write_end, b'a\\nb\\n')\n"
    "    os.close(write_end)\n"
    "def command(seconds, before=None):\n"
    "    read_end, write_end = os.pipe()\n"
    "    os.dup2(read_end, 0)\n"
    "    os.close(read_end)\n"
    "    threading.Thread(target=keys_after, args=(seconds, write_end, before)).start()\n"
    "    return _cli(['plan', '-'])\n"
    "first = command(0.2, lambda: signal.pthread_kill(sleeper.ident, signal.SIGINT))\n"
    "during = shim.runs()\n"
    "second = command(0.8)\n"
    "print(first, second, during, shim.runs(), flush=True)\n"
)


def test_a_slow_handler_outliving_its_command_leaves_the_next_alone(shims):
    p = start_program(SLOW_HANDLER, str(shims["dispositions"]))
    out, err = p.communicate(timeout=HANG)
    # The handler was still running as the first command ended, and ended
    # during the second.
    assert (p.returncode, last_line(out)) == (0, [b"0", b"0", b"0", b"1"]), err
    assert b"stopped" not in err, err


# faulthandler keeps the disposition it replaces, the watch's handler when it
# registers mid-command, and calls it on every later signal.
CHAINED_AFTER = (
    "import ctypes, faulthandler, os, signal, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "shim = ctypes.CDLL(sys.argv[1])\n"
    "def mid_command():\n"
    "    while not shim.flags(signal.SIGTERM) & " + str(SA_SIGINFO) + ":\n"
    "        time.sleep(0.001)\n"
    "    faulthandler.register(signal.SIGTERM, file=open(os.devnull, 'w'), chain=True)\n"
    "chaining = threading.Thread(target=mid_command)\n"
    "chaining.start()\n"
    "status = _cli(['plan', '-'])\n"
    "chaining.join()\n"
    "print('status', status, flush=True)\n"
    "time.sleep(" + str(HANG) + ")\n"
)


def test_a_watch_handler_the_program_keeps_after_the_command_acts_as_the_programs_own(shims):
    p = start_program(CHAINED_AFTER, str(shims["dispositions"]), stdin=subprocess.PIPE)
    feed_keys_and_wait(p)
    p.stdin.close()
    while (line := p.stdout.readline()) and not line.startswith(b"status"):
        pass
    assert line == b"status 0\n"
    p.send_signal(signal.SIGTERM)
    # As the program had it before the command: the default, which ends it.
    assert p.wait(timeout=HANG) == -signal.SIGTERM


# The program saves a disposition mid-command, the watch's handler by then,
# and puts it back after the command, as many times over as argv[3] says;
# one command follows where argv[4] asks for it, and the last builds until
# it is stopped.
SAVED_AND_PUT_BACK = (
    "import ctypes, os, signal, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "shim = ctypes.CDLL(sys.argv[1])\n"
    "sig, times, between = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == 'between'\n"
    "def plan(save):\n"
    "    read_end, write_end = os.pipe()\n"
    "    os.dup2(read_end, 0)\n"
    "    os.close(read_end)\n"
    "    def mid_command():\n"
    "        while save and not shim.flags(sig) & " + str(SA_SIGINFO) + ":\n"
    "            time.sleep(0.001)\n"
    "        if save:\n"
    "            assert shim.save_disposition(sig) == 0\n"
    "        os.write(write_end, b'a\\nb\\n')\n"
    "        os.close(write_end)\n"
    "    threading.Thread(target=mid_command).start()\n"
    "    assert _cli(['plan', '-']) == 0\n"
    "for _ in range(times):\n"
    "    plan(save=True)\n"
    "    assert shim.restore_disposition(sig) == 0\n"
    "if between:\n"
    "    plan(save=False)\n"
    "try:\n"
    "    status = _cli(['build', 'keys.txt', 'out.idx', '--index', 'dict', '--stream', 'always'])\n"
    "except KeyboardInterrupt:\n"
    "    print('interrupted', flush=True)\n"
)


@pytest.mark.parametrize("sig, times, between", [
    (signal.SIGTERM, 1, "next"), (signal.SIGTERM, 1, "between"), (signal.SIGINT, 1, "between"),
    (signal.SIGHUP, 1, "next"), (signal.SIGTERM, 12, "next"), (signal.SIGINT, 12, "between"),
])
def test_a_watch_handler_the_program_put_back_stops_a_later_build_as_the_programs_own(shims, tmp_path, big_keys,
                                                                                       sig, times, between):
    directory, target = workdir_with(tmp_path / "work", big_keys)
    old = target.read_bytes()
    p = start_program(SAVED_AND_PUT_BACK, str(shims["dispositions"]), str(int(sig)), str(times), between,
                      cwd=directory)
    wait_until(lambda: (directory / f"out.idx.part.{p.pid}").exists(), p, "the part file")
    p.send_signal(sig)
    out, err = p.communicate(timeout=HANG)
    if sig == signal.SIGINT:
        # Python's handler: the build stops softly, then KeyboardInterrupt.
        assert (p.returncode, out.split()[-1:]) == (0, [b"interrupted"]), err
        assert err.endswith(STOPPED_LINE), err
    else:
        assert p.returncode == 128 + sig, err
    assert_left_alone(directory, target, old)


# faulthandler registered on SIGINT mid-command and kept, chaining to the
# watch's handler it replaced; Ctrl-C during each of the next commands, more
# of them than a watch has handlers to take in turn.
CHAINED_INTERRUPTS = (
    "import ctypes, faulthandler, os, signal, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "shim = ctypes.CDLL(sys.argv[1])\n"
    "def plan(mid_command):\n"
    "    read_end, write_end = os.pipe()\n"
    "    os.dup2(read_end, 0)\n"
    "    os.close(read_end)\n"
    "    def feed():\n"
    "        while not shim.flags(signal.SIGTERM) & " + str(SA_SIGINFO) + ":\n"
    "            time.sleep(0.001)\n"
    "        mid_command()\n"
    "        time.sleep(0.05)\n"
    "        os.write(write_end, b'a\\nb\\n')\n"
    "        os.close(write_end)\n"
    "    feeder = threading.Thread(target=feed)\n"
    "    feeder.start()\n"
    "    try:\n"
    "        status = _cli(['plan', '-'])\n"
    "    except KeyboardInterrupt:\n"
    "        status = 'interrupted'\n"
    "    feeder.join()\n"
    "    return status\n"
    "null = open(os.devnull, 'w')\n"
    "statuses = [plan(lambda: faulthandler.register(signal.SIGINT, file=null, chain=True))]\n"
    "for _ in range(10):\n"
    "    statuses.append(plan(lambda: os.kill(os.getpid(), signal.SIGINT)))\n"
    "print(*statuses, flush=True)\n"
)


def test_a_chained_handler_keeps_every_later_interrupt_the_programs(shims):
    p = start_program(CHAINED_INTERRUPTS, str(shims["dispositions"]))
    out, err = p.communicate(timeout=HANG)
    statuses = last_line(out)
    assert p.returncode == 0, err
    assert statuses[0] == b"0" and set(statuses[1:]) == {b"interrupted"}, (statuses, err)
