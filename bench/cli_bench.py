"""The `quembrel` command on large keys files: builds of every kind, streamed and in
memory (wall seconds and peak resident memory of the process), then inspect and dump.

    python3 bench/cli_bench.py [--keys 10000000] [--kinds dict,string,compact,closed,perfect]
                               [--dir DIR] [--shape generated|words|urls|...] [--modes never,always]
                               [--keep DIR] [--dump-repeat N]

Against the working tree without installing: scripts/dev-python bench --run python3
bench/cli_bench.py. Each run is one fresh `python -m quembrel` process, so its peak
resident memory (ru_maxrss of the child) is its own. Asserts nothing; prints a table.

--keep DIR keeps the keys file and the blobs in DIR and reuses the ones already there
(a blob is built by the last mode given), so dumps can be timed again without building;
--dump-repeat N reports the best of N dumps.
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


def write_corpus(path: str, shape: str, n: int) -> int:
    """n distinct keys of one of bench/corpora.py's shapes, in its random order."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import corpora

    hits = corpora.make(shape, n, 0).hits
    with open(path, "wb") as f:
        for chunk in hits.chunks:
            for start in range(0, len(chunk), 65536):
                keys = chunk.slice(start, 65536).to_pylist()
                f.write(("\n".join(keys) + "\n").encode())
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
    ap.add_argument("--shape", default="generated", help="generated, or a shape of bench/corpora.py")
    ap.add_argument("--modes", default="never,always")
    ap.add_argument("--keep", default=None, help="a directory to keep (and reuse) keys and blobs in")
    ap.add_argument("--dump-repeat", type=int, default=1)
    opts = ap.parse_args()
    n = int(opts.keys)
    with tempfile.TemporaryDirectory(dir=opts.dir) as tmp:
        where = opts.keep or tmp
        os.makedirs(where, exist_ok=True)
        keys = os.path.join(where, f"keys.{opts.shape}.{n}.txt")
        if os.path.exists(keys):
            size = os.path.getsize(keys)
        elif opts.shape == "generated":
            size = write_keys(keys, n)
        else:
            size = write_corpus(keys, opts.shape, n)
        print(f"{n} keys ({opts.shape}), {size / 1e6:.1f} MB keys file\n")
        print(f"{'kind':10} {'mode':7} {'seconds':>8} {'peak MiB':>9} {'blob MB':>8}")
        blobs = {}
        for kind in opts.kinds.split(","):
            for mode in opts.modes.split(","):
                out = os.path.join(where, f"{opts.shape}.{n}.{kind}.{mode}")
                if opts.keep and os.path.exists(out):
                    print(f"{kind:10} {'memory' if mode == 'never' else 'stream':7} {'kept':>8} {'':9} {os.path.getsize(out) / 1e6:8.2f}")
                    blobs[kind] = out
                    continue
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
                best = None
                for _ in range(max(1, opts.dump_repeat)):
                    sink = open(os.devnull, "wb")
                    seconds, peak, code = run(["dump", blob], stdout=sink)
                    sink.close()
                    if code != 0:
                        break
                    best = seconds if best is None else min(best, seconds)
                seconds = best if best is not None else seconds
                if code == 0:
                    line += f"; dump {seconds:6.2f} s, {size / seconds / 1e6:7.1f} MB/s of keys, peak {peak / 2**20:.0f} MiB"
            print(line)


if __name__ == "__main__":
    main()
