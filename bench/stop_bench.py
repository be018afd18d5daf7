"""How fast `quembrel build` stops on a signal, for every kind on both roads.

    python3 bench/stop_bench.py [--keys 10000000] [--kinds dict,string,...] [--roads memory,stream]
                                [--at 0.1,0.5,0.9] [--signal INT|TERM] [--dir DIR]

Each cell first builds once to time the whole build, then starts the same build again
for each fraction of `--at`, sends the signal that far into it and measures the seconds
from the signal to the process's exit. It also checks what a stop must leave: the exit
status 128 + the signal, the old target unchanged and no file beside it; a signal late
enough to find the build done (the target already renamed into place) is said so. The keys file
is bench/cli_bench.py's generated corpus (DIR/keys-generated-N.txt, written once). Each
build is one fresh `python -m quembrel` process. Asserts nothing; prints a table.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from cli_bench import KINDS, write_keys  # noqa: E402

ROADS = {"memory": "never", "stream": "always"}
OLD = b"the index the user had"


def build_args(keys: str, out: str, kind: str, road: str) -> list[str]:
    return [sys.executable, "-m", "quembrel", "build", keys, out, "--index", kind, "--stream", ROADS[road]]


def whole_build(args: list[str]) -> float:
    started = time.monotonic()
    subprocess.run(args, check=True, capture_output=True)
    return time.monotonic() - started


def stopped(args: list[str], after: float, sig: int, directory: str, out: str) -> tuple[float, str]:
    """Seconds from signal to exit, and what went wrong ("" when nothing)."""
    with open(out, "wb") as f:
        f.write(OLD)
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    time.sleep(after)
    sent = time.monotonic()
    p.send_signal(sig)
    _, err = p.communicate()
    seconds = time.monotonic() - sent
    problems = []
    replaced = open(out, "rb").read() != OLD
    if p.returncode == 0 and replaced:
        problems.append("the build ended before the signal")
    elif p.returncode != 128 + sig:
        problems.append(f"status {p.returncode}")
    elif replaced:
        # The rename was done when the signal came: the build had finished.
        problems.append("the target was written before the signal")
    left = sorted(set(os.listdir(directory)) - {os.path.basename(out), "keys.txt"})
    if left:
        problems.append("left " + ",".join(left))
    if err.count(b"\n") > 1:
        problems.append("stderr: " + err.decode(errors="replace")[:80])
    return seconds, "; ".join(problems)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=float, default=1e7)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--roads", default="memory,stream")
    ap.add_argument("--at", default="0.1,0.5,0.9")
    ap.add_argument("--signal", default="INT", choices=("INT", "TERM"))
    ap.add_argument("--dir")
    opts = ap.parse_args()
    n = int(opts.keys)
    sig = getattr(signal, "SIG" + opts.signal)
    fractions = [float(x) for x in opts.at.split(",")]
    base = opts.dir or tempfile.mkdtemp(prefix="quembrel-stop-")
    keys_file = os.path.join(base, f"keys-generated-{n}.txt")
    if not os.path.exists(keys_file):
        write_keys(keys_file, n)
    work = os.path.join(base, "work")
    os.makedirs(work, exist_ok=True)
    keys = os.path.join(work, "keys.txt")
    if not os.path.exists(keys):
        os.symlink(keys_file, keys)
    out = os.path.join(work, "out.idx")

    print(f"{n} keys, SIG{opts.signal}; seconds from the signal to the exit at each fraction of the build")
    print("| kind | road | build s | " + " | ".join(f"stop at {f:.0%}" for f in fractions) + " | notes |")
    print("|---|---|---|" + "---|" * len(fractions) + "---|")
    for kind in opts.kinds.split(","):
        for road in opts.roads.split(","):
            args = build_args(keys, out, kind, road)
            total = whole_build(args)
            cells, problems = [], []
            for f in fractions:
                seconds, wrong = stopped(args, total * f, sig, work, out)
                cells.append(f"{seconds * 1000:.1f} ms")
                if wrong:
                    problems.append(f"{f:.0%}: {wrong}")
            print(f"| {kind} | {road} | {total:.1f} | " + " | ".join(cells) + f" | {'; '.join(problems) or 'none'} |",
                  flush=True)
            os.unlink(out)


if __name__ == "__main__":
    main()
