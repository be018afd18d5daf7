"""How fast `quembrel build` stops on a signal, for every kind on both roads.

    python3 bench/stop_bench.py [--keys 10000000] [--kinds dict,string,...] [--roads memory,stream]
                                [--at 0.1,0.5,0.9] [--signal INT|TERM] [--dir DIR]
                                [--in-program] [--window REPS]

Each cell first builds once to time the whole build, then starts the same build again
for each fraction of `--at`, sends the signal that far into it and measures the seconds
from the signal to the process's exit. It also checks what a stop must leave: the exit
status 128 + the signal, the old target unchanged and no file beside it; a signal late
enough to find the build done (the target already renamed into place) is said so. The keys file
is bench/cli_bench.py's generated corpus (DIR/keys-generated-N.txt, written once). Each
build is one fresh `python -m quembrel` process. Asserts nothing; prints a table.

`--in-program` adds, beside each cell's figures, the same stops of the build run by a
Python program through `_cli` with Python's own SIGINT handler in place (SIGINT only): the
seconds from the signal to `_cli` returning, and the checks that it returned 1, that
KeyboardInterrupt followed, and that stderr has at most the one line saying so.

`--window REPS` measures instead, per cell, how long the process still runs after the
rename over the target (its inode changes; the parent polls it every millisecond), and
what the signal sent the moment the parent sees that change does: REPS builds of each.
"""

from __future__ import annotations

import argparse
import collections
import json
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
STOPPED_LINE = b"quembrel: stopped by SIGINT\n"

# A program that runs the build through `_cli` and says on its last line of stdout, as
# JSON, what `_cli` returned and when. KeyboardInterrupt is raised as `_cli` returns to
# Python, before its status could be assigned; the status goes through map into a list
# so that the C code keeps it.
PROGRAM = """\
import json, signal, sys, time
report = {"handler": None, "began": False, "statuses": [], "interrupted": False, "returned": None}
try:
    from quembrel._core import _cli
    report["handler"] = signal.getsignal(signal.SIGINT) is signal.default_int_handler
    report["began"] = True
    report["statuses"].extend(map(_cli, [sys.argv[1:]]))
    report["returned"] = time.monotonic()
except KeyboardInterrupt:
    if report["statuses"] and report["returned"] is None:
        report["returned"] = time.monotonic()
    report["interrupted"] = True
print(json.dumps(report), flush=True)
"""


def command_args(keys: str, out: str, kind: str, road: str) -> list[str]:
    return ["build", keys, out, "--index", kind, "--stream", ROADS[road]]


def console(args: list[str]) -> list[str]:
    return [sys.executable, "-m", "quembrel", *args]


def in_program(args: list[str]) -> list[str]:
    return [sys.executable, "-c", PROGRAM, *args]


def start(args: list[str], out: str, stdout=subprocess.DEVNULL) -> subprocess.Popen:
    """The build over a fresh old target; SIGINT as a shell's foreground job has it, even
    when this script was started with it ignored."""
    with open(out, "wb") as f:
        f.write(OLD)
    return subprocess.Popen(args, stdout=stdout, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def whole_build(args: list[str]) -> float:
    started = time.monotonic()
    subprocess.run(args, check=True, capture_output=True)
    return time.monotonic() - started


def replaced(out: str) -> bool:
    with open(out, "rb") as f:
        return f.read() != OLD


def status(returncode: int) -> str:
    # Popen's negative status is a death by that signal, which a shell shows as 128 + it.
    return f"killed by {signal.Signals(-returncode).name}" if returncode < 0 else f"exit {returncode}"


def clip(text: bytes) -> str:
    """Some bytes of a child's stderr, on one line of the table."""
    return text.decode(errors="replace").strip().replace("\n", " / ").replace("|", "\\|")


def left_beside(directory: str, out: str) -> list[str]:
    left = sorted(set(os.listdir(directory)) - {os.path.basename(out), "keys.txt"})
    return ["left " + ",".join(left)] if left else []


def stopped(args: list[str], after: float, sig: int, directory: str, out: str) -> tuple[float, str]:
    """Seconds from signal to exit, and what went wrong ("" when nothing)."""
    p = start(console(args), out)
    time.sleep(after)
    sent = time.monotonic()
    p.send_signal(sig)
    _, err = p.communicate()
    seconds = time.monotonic() - sent
    problems = []
    done = replaced(out)
    if p.returncode == 0 and done:
        problems.append("the build ended before the signal")
    elif p.returncode != 128 + sig:
        problems.append(status(p.returncode) + (", target replaced" if done else ""))
    elif done:
        # The rename was done when the signal came: the build had finished.
        problems.append("the target was written before the signal")
    problems += left_beside(directory, out)
    if err.count(b"\n") > 1:
        problems.append("stderr: " + clip(err[:80]))
    return seconds, "; ".join(problems)


def stopped_in_program(args: list[str], after: float, directory: str, out: str) -> tuple[float | None, str]:
    """Seconds from SIGINT to `_cli` returning (None when it did not return), and what
    went wrong ("" when nothing)."""
    p = start(in_program(args), out, stdout=subprocess.PIPE)
    time.sleep(after)
    gone = p.poll() is not None
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    said, err = p.communicate()
    lines = said.splitlines()
    try:
        report = json.loads(lines[-1])
    except (IndexError, ValueError):
        return None, f"no report, {status(p.returncode)}: {clip(err[-80:])}"
    done = replaced(out)
    statuses = report["statuses"]
    if gone or (report["returned"] is not None and report["returned"] < sent):
        # What the program did after `_cli` returned is no stop's doing.
        if statuses == [0] and done:
            return None, "the build ended before the signal"
        return None, f"`_cli` returned {statuses} before the signal"
    problems = []
    if not report["handler"]:
        problems.append("SIGINT was not Python's handler")
    if not statuses:
        problems.append("_cli did not return" if report["began"] else "the signal came before _cli")
    elif statuses == [0] and done:
        problems.append("the build ended before the signal")
    elif statuses != [1]:
        problems.append(f"_cli returned {statuses[0]}")
    elif done:
        problems.append("the target was written before the signal")
    if not report["interrupted"]:
        problems.append("no KeyboardInterrupt")
    if p.returncode != 0:
        problems.append("program " + status(p.returncode))
    problems += left_beside(directory, out)
    if err not in (b"", STOPPED_LINE) and not (statuses == [0] and err.startswith(b"wrote ") and err.count(b"\n") == 1):
        problems.append("stderr: " + clip(err[:80]))
    seconds = report["returned"] - sent if report["returned"] is not None else None
    return seconds, "; ".join(problems)


def after_rename(args: list[str], out: str, sig: int | None) -> tuple[float | None, str]:
    """Seconds from the target's inode changing to the process's exit, and, with `sig`
    sent at that change, what came of it ("exit STATUS, target replaced|unchanged[, wrote]")."""
    p = start(console(args), out)
    before = os.stat(out).st_ino
    changed = None
    while p.poll() is None:
        if os.stat(out).st_ino != before:
            changed = time.monotonic()
            break
        time.sleep(0.001)
    gone = p.poll() is not None
    if sig is not None and changed is not None and not gone:
        p.send_signal(sig)
    _, err = p.communicate()
    exited = time.monotonic()
    if changed is None:
        return None, f"{status(p.returncode)}, no rename seen"
    outcome = f"{status(p.returncode)}, target {'replaced' if replaced(out) else 'unchanged'}"
    if b"wrote " in err:
        outcome += ", wrote"
    if sig is not None and gone:
        outcome += ", exited before the signal"
    return exited - changed, outcome


def stop_table(opts, n: int, sig: int, fractions: list[float], keys: str, work: str, out: str) -> None:
    print(f"{n} keys, SIG{opts.signal}; seconds from the signal to the exit at each fraction of the build"
          + ("; then from SIGINT to `_cli` returning in a program" if opts.in_program else ""))
    head = "| kind | road | build s | " + " | ".join(f"stop at {f:.0%}" for f in fractions)
    if opts.in_program:
        head += " | " + " | ".join(f"`_cli` at {f:.0%}" for f in fractions)
    print(head + " | notes |")
    print("|---|---|---|" + "---|" * (len(fractions) * (2 if opts.in_program else 1)) + "---|")
    for kind in opts.kinds.split(","):
        for road in opts.roads.split(","):
            args = command_args(keys, out, kind, road)
            total = whole_build(console(args))
            cells, problems = [], []
            for f in fractions:
                seconds, wrong = stopped(args, total * f, sig, work, out)
                cells.append(f"{seconds * 1000:.1f} ms")
                if wrong:
                    problems.append(f"{f:.0%}: {wrong}")
            if opts.in_program:
                for f in fractions:
                    seconds, wrong = stopped_in_program(args, total * f, work, out)
                    cells.append("-" if seconds is None else f"{seconds * 1000:.1f} ms")
                    if wrong:
                        problems.append(f"`_cli` {f:.0%}: {wrong}")
            print(f"| {kind} | {road} | {total:.1f} | " + " | ".join(cells) + f" | {'; '.join(problems) or 'none'} |",
                  flush=True)
            os.unlink(out)


def tally(outcomes: list[str]) -> str:
    return "; ".join(f"{o} ×{c}" for o, c in collections.Counter(outcomes).items())


def window_table(opts, n: int, sig: int, keys: str, out: str) -> None:
    reps = opts.window
    print(f"{n} keys; the process after the rename over its target, {reps} builds each: milliseconds from the "
          f"inode's change to the exit, alone and with SIG{opts.signal} sent at the change")
    print("| kind | road | window ms | exit ms after the signal | with the signal |")
    print("|---|---|---|---|---|")
    for kind in opts.kinds.split(","):
        for road in opts.roads.split(","):
            args = command_args(keys, out, kind, road)
            widths, outcomes = [], []
            for _ in range(reps):
                seconds, outcome = after_rename(args, out, None)
                widths.append("-" if seconds is None else f"{seconds * 1000:.0f}")
                if outcome != "exit 0, target replaced, wrote":
                    widths[-1] += f" ({outcome})"
            signalled = []
            for _ in range(reps):
                seconds, outcome = after_rename(args, out, sig)
                signalled.append("-" if seconds is None else f"{seconds * 1000:.0f}")
                outcomes.append(outcome)
            print(f"| {kind} | {road} | {', '.join(widths)} | {', '.join(signalled)} | {tally(outcomes)} |",
                  flush=True)
            os.unlink(out)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=float, default=1e7)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--roads", default="memory,stream")
    ap.add_argument("--at", default="0.1,0.5,0.9")
    ap.add_argument("--signal", default="INT", choices=("INT", "TERM"))
    ap.add_argument("--dir")
    ap.add_argument("--in-program", action="store_true",
                    help="also stop the build run by a Python program through _cli (SIGINT)")
    ap.add_argument("--window", type=int, metavar="REPS",
                    help="measure the process's life after the rename over the target instead")
    opts = ap.parse_args()
    if opts.in_program and opts.signal != "INT":
        ap.error("--in-program stops by SIGINT, the signal a Python program handles")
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
    # One work directory serves every --keys: its link follows the count asked.
    if os.path.islink(keys) and os.readlink(keys) != keys_file:
        os.unlink(keys)
    if not os.path.exists(keys):
        os.symlink(keys_file, keys)
    out = os.path.join(work, "out.idx")

    if opts.window:
        window_table(opts, n, sig, keys, out)
    else:
        stop_table(opts, n, sig, fractions, keys, work, out)


if __name__ == "__main__":
    main()
