"""The `quembrel` command on large keys files: builds of every kind, streamed and in
memory (wall seconds and peak resident memory of the process), then inspect and dump.

    python3 bench/cli_bench.py [--keys 10000000] [--kinds dict,string,compact,closed,perfect]
                               [--dir DIR]

Against the working tree without installing: scripts/dev-python bench --run python3
bench/cli_bench.py. Each run is one fresh `python -m quembrel` process, so its peak
resident memory (ru_maxrss of the child) is its own. Asserts nothing; prints a table.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

KINDS = ("dict", "string", "compact", "closed", "perfect")


def write_keys(path: str, n: int) -> int:
    """n distinct keys of 12 to 30 bytes, shuffled by a multiplicative hash."""
    with open(path, "w", encoding="utf-8") as f:
        chunk = []
        for i in range(n):
            x = (i * 2654435761) % (1 << 32)
            chunk.append(f"{x:010d}/{i:x}/item{'s' * (x % 7)}\n")
            if len(chunk) == 65536:
                f.writelines(chunk)
                chunk.clear()
        f.writelines(chunk)
    return os.path.getsize(path)


def run(args: list[str], stdout=subprocess.DEVNULL) -> tuple[float, int, int]:
    """(wall seconds, peak resident bytes, exit status) of one command."""
    start = time.perf_counter()
    p = subprocess.Popen([sys.executable, "-m", "quembrel", *args], stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    err = p.stderr.read()
    p.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        print(f"  failed: {' '.join(args)}: {err.decode(errors='replace').strip()}", file=sys.stderr)
    return seconds, usage.ru_maxrss * 1024, code


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=float, default=1e7)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--dir", default=None)
    opts = ap.parse_args()
    n = int(opts.keys)
    with tempfile.TemporaryDirectory(dir=opts.dir) as tmp:
        keys = os.path.join(tmp, "keys.txt")
        size = write_keys(keys, n)
        print(f"{n} keys, {size / 1e6:.1f} MB keys file\n")
        print(f"{'kind':10} {'mode':7} {'seconds':>8} {'peak MiB':>9} {'blob MB':>8}")
        blobs = {}
        for kind in opts.kinds.split(","):
            for mode in ("never", "always"):
                out = os.path.join(tmp, f"{kind}.{mode}")
                seconds, peak, code = run(["build", keys, out, "--index", kind, "--stream", mode])
                blob = os.path.getsize(out) if code == 0 else 0
                print(f"{kind:10} {'memory' if mode == 'never' else 'stream':7} {seconds:8.2f} {peak / 2**20:9.0f} {blob / 1e6:8.2f}")
                if code == 0:
                    blobs[kind] = out
        print()
        for kind, blob in blobs.items():
            seconds, _, _ = run(["inspect", blob])
            line = f"inspect {kind:8} {seconds * 1e3:7.1f} ms (a process start included)"
            if kind in ("dict", "string", "perfect"):
                sink = open(os.devnull, "wb")
                seconds, peak, code = run(["dump", blob], stdout=sink)
                sink.close()
                if code == 0:
                    line += f"; dump {seconds:6.2f} s, {size / seconds / 1e6:7.1f} MB/s of keys, peak {peak / 2**20:.0f} MiB"
            print(line)


if __name__ == "__main__":
    main()
