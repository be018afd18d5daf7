#!/usr/bin/env python3
"""Runs the quembrel command under address-space limits and reports every way
out that is not a clean one: a command that fails must say so in one line on
standard error, with status 1, no traceback and nothing left in its directory.

    scripts/hunt_limits.py [--keys N] [--limits 150000,300000,...] [--python PY]

Never part of the test suite: it runs for minutes."""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

KINDS = ("dict", "string", "compact", "closed", "perfect")


def commands():
    yield ("plan",)
    for kind in KINDS:
        for stream in ("never", "always"):
            yield ("build", "--index", kind, "--stream", stream)


def run(python, keys, limit, command, work):
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    (work / "keys.txt").symlink_to(keys)
    args = [command[0], "keys.txt"] + (["out.idx"] if command[0] == "build" else []) + list(command[1:])
    shell = f"ulimit -v {limit}; exec '{python}' -m quembrel " + " ".join(f"'{a}'" for a in args)
    done = subprocess.run(["bash", "-c", shell], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = done.stderr.decode(errors="replace")
    left = sorted(p.name for p in work.iterdir() if p.name not in ("keys.txt", "out.idx"))
    lines = [line for line in err.splitlines() if not line.startswith(("excluded: needs exact", "wrote "))]
    if done.returncode == 0:
        verdict = "ok" if not left else "LEFT"
    elif done.returncode == 1 and len(lines) == 1 and lines[0].startswith("quembrel: ") and not left \
            and "Traceback" not in err:
        verdict = "clean"
    else:
        verdict = "FAULT"
    return verdict, done.returncode, lines, left


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=3_000_000)
    parser.add_argument("--limits", default="150000,200000,250000,300000,400000,450000,600000,900000")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--only", default="", help="run only commands whose words contain this text")
    args = parser.parse_args()
    limits = [int(x) for x in args.limits.split(",")]
    with tempfile.TemporaryDirectory(prefix="qb-hunt-") as tmp:
        tmp = pathlib.Path(tmp)
        keys = tmp / "keys.txt"
        with open(keys, "w") as f:
            for start in range(0, args.keys, 100_000):
                f.write("".join(f"{(i * 2654435761) % (1 << 32):08x}/{i % 977}\n"
                                for i in range(start, min(args.keys, start + 100_000))))
        faults = 0
        for command in commands():
            if args.only not in " ".join(command):
                continue
            for limit in limits:
                verdict, status, lines, left = run(args.python, keys, limit, command, tmp / "work")
                faults += verdict in ("FAULT", "LEFT")
                shown = " | ".join(lines)[-300:]
                print(f"{verdict:5} {limit:>7} {' '.join(command):40} status {status:>4} {shown} {left or ''}",
                      flush=True)
        print(f"{faults} faults")
        return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
