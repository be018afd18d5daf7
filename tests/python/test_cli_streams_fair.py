"""The standard streams handed from command to command in the order the
commands asked for them: a command behind threads that loop builds waits for
the builds ahead of it and no more, a stop ends its wait, and the queue goes
on without it. Driven through programs in child processes, started as a
shell starts them."""

import json
import signal
import subprocess
import sys
import time

import pytest

from processes import HANG, STOPPED_LINE, read_line, start_program


@pytest.fixture(scope="session")
def keys_3m(big_keys):
    """Twice the session's keys, each line once as it is and once suffixed: 3 million keys."""
    keys = big_keys.read_bytes()
    path = big_keys.with_name("keys-3m.txt")
    path.write_bytes(keys + keys.replace(b"\n", b"/again\n"))
    return path


@pytest.fixture(scope="session")
def keys_200k(big_keys):
    path = big_keys.with_name("keys-200k.txt")
    with open(big_keys, "rb") as f:
        path.write_bytes(b"".join(f.readline() for _ in range(200000)))
    return path


@pytest.fixture(scope="session")
def small_blob(tmp_path_factory):
    directory = tmp_path_factory.mktemp("small")
    (directory / "small.txt").write_text("a\nb\nc\n")
    subprocess.run([sys.executable, "-m", "quembrel", "build", "small.txt", "small.idx", "--index", "compact"],
                   cwd=directory, check=True, capture_output=True)
    return directory / "small.idx"


# Workers loop compact builds while the main thread inspects a small blob
# again and again, at random moments of their builds. It reports, as JSON on
# the standard output it had, the seconds of one build alone and of the
# workers' longest, every inspection's wait and each worker's count of
# builds. The workers give up after a long while, so that a main command that
# never gets its turn still reports how long it waited.
LOOPING_WORKERS = (
    "import json, os, random, sys, threading, time\n"
    "from quembrel._core import _cli\n"
    "keys, small, workers, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])\n"
    "report = os.fdopen(os.dup(1), 'w')\n"
    "quiet = os.open(os.devnull, os.O_WRONLY)\n"
    "os.dup2(quiet, 1)\n"
    "os.dup2(quiet, 2)\n"
    "def build(worker):\n"
    "    began = time.monotonic()\n"
    "    assert _cli(['build', keys, f'u{worker}.idx', '--index', 'compact']) == 0\n"
    "    return time.monotonic() - began\n"
    "alone = build(0)\n"
    "counts, longest = [0] * workers, [0.0] * workers\n"
    "running, give_up = True, time.monotonic() + seconds + 15\n"
    "def loop(worker):\n"
    "    while running and time.monotonic() < give_up:\n"
    "        longest[worker] = max(longest[worker], build(worker))\n"
    "        counts[worker] += 1\n"
    "threads = [threading.Thread(target=loop, args=(w,)) for w in range(workers)]\n"
    "for t in threads:\n"
    "    t.start()\n"
    "waits, end = [], time.monotonic() + seconds\n"
    "while time.monotonic() < end:\n"
    "    time.sleep(random.uniform(0, alone))\n"
    "    began = time.monotonic()\n"
    "    assert _cli(['inspect', small]) == 0\n"
    "    waits.append(time.monotonic() - began)\n"
    "running = False\n"
    "for t in threads:\n"
    "    t.join()\n"
    "print(json.dumps({'alone': alone, 'longest': max(longest), 'waits': waits, 'counts': counts}), file=report)\n"
)


def looping_workers(directory, keys, small, workers, seconds):
    p = start_program(LOOPING_WORKERS, str(keys), str(small), str(workers), str(seconds), cwd=directory)
    out, err = p.communicate(timeout=seconds + 60)
    assert p.returncode == 0, err
    return json.loads(out)


def test_a_main_command_waits_behind_one_looping_build_at_most_about_two_builds(tmp_path, keys_3m, small_blob):
    report = looping_workers(tmp_path, keys_3m, small_blob, workers=1, seconds=3.0)
    # Its turn comes once the build in progress is done: one build at most,
    # whichever of the process's builds was the longest. Half a second more
    # for a loaded machine.
    build = max(report["alone"], report["longest"])
    assert report["waits"] and max(report["waits"]) <= 2.5 * build + 0.5, report


def test_eight_looping_workers_take_turns_with_the_main_command(tmp_path, keys_200k, small_blob):
    report = looping_workers(tmp_path, keys_200k, small_blob, workers=8, seconds=4.0)
    # Every worker's build ahead of it, and no worker's twice.
    assert report["waits"] and max(report["waits"]) < 1.0, report
    counts = report["counts"]
    assert min(counts) * 1.5 >= max(counts), report


# A worker's `plan -` holds the streams while it reads a standard input left
# open (the pipe is empty once it has taken the keys given so far). The main
# thread's command waits behind it, and once the main command's watch runs,
# another worker's command waits behind that. The main thread is stopped
# while it waits, then asks again.
STOPPED_IN_THE_QUEUE = (
    "import fcntl, os, struct, sys, termios, threading, time\n"
    "from quembrel._core import _cli\n"
    "small = sys.argv[1]\n"
    "statuses = {}\n"
    "def unread():\n"
    "    return struct.unpack('i', fcntl.ioctl(0, termios.FIONREAD, b'\\0' * 4))[0]\n"
    "def tasks():\n"
    "    return len(os.listdir('/proc/self/task'))\n"
    "holder = threading.Thread(target=lambda: statuses.update(holder=_cli(['plan', '-'])))\n"
    "holder.start()\n"
    "while unread():\n"
    "    time.sleep(0.001)\n"
    "def behind():\n"
    "    while tasks() <= before:\n"
    "        time.sleep(0.001)\n"
    "    print('behind', flush=True)\n"
    "    statuses['behind'] = _cli(['inspect', small])\n"
    "behind_thread = threading.Thread(target=behind)\n"
    "before = tasks() + 1\n"
    "behind_thread.start()\n"
    "try:\n"
    "    _cli(['inspect', small])\n"
    "except KeyboardInterrupt:\n"
    "    print('interrupted', flush=True)\n"
    "statuses['main'] = _cli(['inspect', small])\n"
    "for t in (holder, behind_thread):\n"
    "    t.join()\n"
    "print('statuses', statuses['holder'], statuses['behind'], statuses['main'], flush=True)\n"
)


def test_interrupt_takes_a_waiting_command_out_of_the_queue(small_blob):
    p = start_program(STOPPED_IN_THE_QUEUE, str(small_blob), stdin=subprocess.PIPE)
    p.stdin.write(b"k1\nk2\n")
    p.stdin.flush()
    assert read_line(p) == b"behind\n"
    # The worker behind draws its ticket within microseconds of saying so.
    time.sleep(0.1)
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    # A guard past the bound, so that a stop that never comes fails soon.
    interrupted = read_line(p, timeout=5.0)
    seconds = time.monotonic() - sent
    # Only now may the holder's command end: the worker behind it must get
    # the streams past the main command's given-up turn, then the main
    # command's second one.
    out, err = p.communicate(timeout=HANG)
    assert (interrupted, p.returncode) == (b"interrupted\n", 0), (interrupted, out, err)
    assert seconds < 1.0, seconds
    assert out.endswith(b"statuses 0 0 0\n"), out
    assert err.startswith(STOPPED_LINE) and err.count(b"quembrel:") == 1, err


# A child forked while one worker's command held the streams and another's
# waited for them (it has had the time to draw its ticket) runs a command of
# its own at once; one that hangs dies of the alarm.
FORKED_WHILE_QUEUED = (
    "import fcntl, os, signal, struct, sys, termios, threading, time\n"
    "from quembrel._core import _cli\n"
    "small = sys.argv[1]\n"
    "statuses = {}\n"
    "def unread():\n"
    "    return struct.unpack('i', fcntl.ioctl(0, termios.FIONREAD, b'\\0' * 4))[0]\n"
    "holder = threading.Thread(target=lambda: statuses.update(holder=_cli(['plan', '-'])))\n"
    "holder.start()\n"
    "while unread():\n"
    "    time.sleep(0.001)\n"
    "waiter = threading.Thread(target=lambda: statuses.update(waiter=_cli(['inspect', small])))\n"
    "waiter.start()\n"
    "time.sleep(0.1)\n"
    "pid = os.fork()\n"
    "if pid == 0:\n"
    "    signal.alarm(5)\n"
    "    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)\n"
    "    os._exit(_cli(['inspect', small]))\n"
    "print('child', os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)\n"
    "for t in (holder, waiter):\n"
    "    t.join()\n"
    "print('statuses', statuses['holder'], statuses['waiter'], flush=True)\n"
)


def test_a_child_forked_while_commands_wait_for_the_streams_finds_them_free(small_blob):
    p = start_program(FORKED_WHILE_QUEUED, str(small_blob), stdin=subprocess.PIPE)
    p.stdin.write(b"k1\nk2\n")
    p.stdin.flush()
    child = read_line(p)
    out, err = p.communicate(timeout=HANG)
    assert (child, p.returncode) == (b"child 0\n", 0), (child, out, err)
    assert out.endswith(b"statuses 0 0\n"), out
