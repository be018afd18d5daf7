"""How long a command waits for the standard streams behind threads that loop builds.

    python3 bench/stream_wait_bench.py [--seconds 10] [--rounds 2] [--cap 60] [--dir DIR]

Commands in one process run one after another, each holding the standard streams for its
whole run. Each round is one fresh Python program: worker threads loop
`_cli(["build", KEYS, ..., "--index", "compact"])` while the main thread runs
`_cli(["inspect", SMALL])` again and again for `--seconds`, each after a pause drawn
between nothing and one build's time, so that it comes at any moment of a build. Its
columns: one build alone, the main thread's inspections and their median and worst time
(all of it waiting), and the fewest and most builds a worker got through. Two setups, as
a program with a background builder and one with a pool would have them: one worker over
3·10^6 keys, and eight workers over 2·10^5. Workers give up `--cap` seconds after the main
loop's end, so that a main command that never gets its turn still ends.

A last table is the processor time that eight commands waiting behind one that holds
the streams (a `plan -` reading an idle pipe) cost over two seconds.

The keys files are bench/cli_bench.py's generated keys (DIR/keys-generated-N.txt, written
once). Against another build of the module, start the script with PYTHONPATH pointing at
it: the programs inherit it. Asserts nothing; prints tables.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from cli_bench import write_keys  # noqa: E402

SETUPS = ((1, 3_000_000), (8, 200_000))

# Reports, as JSON on the standard output it had, one build alone, every inspection's
# seconds and each worker's count of builds; the commands' own output goes nowhere.
LOOPING = """\
import json, os, random, sys, threading, time
from quembrel._core import _cli
keys, small, workers, seconds, cap = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
report = os.fdopen(os.dup(1), "w")
quiet = os.open(os.devnull, os.O_WRONLY)
os.dup2(quiet, 1)
os.dup2(quiet, 2)
def build(worker):
    return _cli(["build", keys, f"u{worker}.idx", "--index", "compact"])
began = time.monotonic()
build(0)
alone = time.monotonic() - began
counts = [0] * workers
running, give_up = True, time.monotonic() + seconds + cap
def loop(worker):
    while running and time.monotonic() < give_up:
        build(worker)
        counts[worker] += 1
threads = [threading.Thread(target=loop, args=(w,)) for w in range(workers)]
for t in threads:
    t.start()
waits, end = [], time.monotonic() + seconds
while time.monotonic() < end:
    time.sleep(random.uniform(0, alone))
    began = time.monotonic()
    _cli(["inspect", small])
    waits.append(time.monotonic() - began)
running = False
for t in threads:
    t.join()
print(json.dumps({"alone": alone, "waits": waits, "counts": counts}), file=report)
"""

# Processor seconds of the process while `waiters` commands wait behind a `plan -` that
# reads the idle pipe on standard input, over `seconds`.
IDLE = """\
import os, sys, threading, time
from quembrel._core import _cli
small, waiters, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
report = os.fdopen(os.dup(1), "w")
quiet = os.open(os.devnull, os.O_WRONLY)
os.dup2(quiet, 1)
os.dup2(quiet, 2)
holder = threading.Thread(target=_cli, args=(["plan", "-"],))
holder.start()
time.sleep(0.2)
threads = [threading.Thread(target=_cli, args=(["inspect", small],)) for _ in range(waiters)]
for t in threads:
    t.start()
time.sleep(0.2)
before = os.times()
time.sleep(seconds)
after = os.times()
print(after.user + after.system - before.user - before.system, file=report, flush=True)
"""


def run_program(program: str, args: list[str], cwd: str) -> str:
    p = subprocess.run([sys.executable, "-c", program, *args], cwd=cwd, capture_output=True, check=True)
    return p.stdout.decode()


def idle_cpu(small: str, waiters: int, seconds: float, cwd: str) -> float:
    p = subprocess.Popen([sys.executable, "-c", IDLE, small, str(waiters), str(seconds)], cwd=cwd,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = p.stdout.readline()
    p.communicate()  # closes standard input: the plan ends, then its waiters
    return float(line)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0, help="the main thread's loop")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--cap", type=float, default=60.0, help="workers stop this long after the main loop")
    ap.add_argument("--dir")
    opts = ap.parse_args()
    base = opts.dir or tempfile.mkdtemp(prefix="quembrel-streams-")
    work = tempfile.mkdtemp(prefix="work-", dir=base)
    small = os.path.join(work, "small.idx")
    with open(os.path.join(work, "small.txt"), "w") as f:
        f.write("a\nb\nc\n")
    subprocess.run([sys.executable, "-m", "quembrel", "build", "small.txt", small, "--index", "compact"],
                   cwd=work, check=True, capture_output=True)
    import quembrel

    print(f"module {os.path.dirname(quembrel.__file__)}; the main thread's loop {opts.seconds:g} s")
    print("| workers | keys a build | build s | inspects | median wait s | worst wait s | worker builds min | max |")
    print("|---|---|---|---|---|---|---|---|")
    for workers, n in SETUPS:
        keys = os.path.join(base, f"keys-generated-{n}.txt")
        if not os.path.exists(keys):
            write_keys(keys, n)
        for _ in range(opts.rounds):
            r = json.loads(run_program(LOOPING, [keys, small, str(workers), str(opts.seconds), str(opts.cap)], work))
            waits, counts = r["waits"], r["counts"]
            print(f"| {workers} | {n:,} | {r['alone']:.3f} | {len(waits)} | {statistics.median(waits):.3f} "
                  f"| {max(waits):.3f} | {min(counts)} | {max(counts)} |", flush=True)
    print()
    print("| commands waiting | seconds | processor ms |")
    print("|---|---|---|")
    print(f"| 8 | 2 | {idle_cpu(small, 8, 2.0, work) * 1000:.0f} |")


if __name__ == "__main__":
    main()
