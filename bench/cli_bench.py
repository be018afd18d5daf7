"""The `quembrel` command on large keys files: builds of every kind, streamed and in
memory (wall and processor seconds, peak resident memory of the process, blob bytes), then
inspect and dump.

    python3 bench/cli_bench.py [--keys 10000000] [--shape generated|words|urls|paths]
                               [--keys-file PATH] [--kinds dict,string,compact,closed,perfect]
                               [--steps memory,stream,inspect,dump] [--cells dict:stream,...]
                               [--dir DIR] [--results FILE] [--redo] [--keep-blobs]

Against the working tree without installing: scripts/dev-python bench --run python3
bench/cli_bench.py. For runs side by side, build once with scripts/dev-python and start
each with PYTHONPATH=build/dev-NAME/pkg: every scripts/dev-python call copies the module
over the file that running builds have mapped, and they die of SIGBUS. Each command is
one fresh `python -m quembrel` process, so its peak resident memory (ru_maxrss of the
child) is its own, plus the little this process holds when it forks (about 15 MiB). It
counts resident pages of mapped files too. The load column is the machine's one-minute
load average while the command ran, mean/max. Asserts nothing; prints a table.

Long runs can be split and resumed. With `--dir`, the keys file (DIR/keys-SHAPE-N.txt)
is written once and reused, blobs stay in DIR until every step of their kind is measured,
and each measured cell is appended to DIR/results.jsonl (or `--results`). A later run over
the same corpus skips the cells already measured (unless `--redo`) and prints one table
of all of them. A cell is KIND:STEP, STEP one of memory (`--stream never`), stream
(`--stream always`), inspect and dump (of whichever blob of that kind exists).

`--shape generated` (the default) is n distinct keys of 12 to 30 bytes; words, urls and
paths are the real-shaped corpora of bench/corpora.py, written out as a keys file.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

KINDS = ("dict", "string", "compact", "closed", "perfect")
BUILD_STEPS = {"memory": "never", "stream": "always"}
STEPS = ("memory", "stream", "inspect", "dump")
DUMPABLE = ("dict", "string", "perfect")
SHAPES = ("generated", "words", "urls", "paths")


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


def write_corpus_keys(path: str, shape: str, n: int) -> int:
    """The first n keys of a bench/corpora.py shape, one a line. None of its shapes puts
    a line break inside a key."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import corpora

    hits = corpora.make(shape, n, 0).hits
    with open(path, "w", encoding="utf-8") as f:
        for chunk in hits.chunks:
            keys = chunk.to_pylist()
            if keys:
                f.write("\n".join(keys))
                f.write("\n")
    return os.path.getsize(path)


def count_lines(path: str) -> int:
    # Small reads: what this process holds when it forks a build is counted in that
    # build's peak.
    lines, last = 0, b"\n"
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            lines += block.count(b"\n")
            last = block[-1:]
    return lines + (last != b"\n")


def prepare_keys(opts, workdir: str) -> tuple[str, str, int]:
    """(keys file, corpus label, key count), writing the keys file unless it exists."""
    if opts.keys_file:
        path = opts.keys_file
        return path, f"file:{os.path.basename(path)}", count_lines(path)
    n = int(opts.keys)
    label = f"{opts.shape}-{n}"
    path = os.path.join(workdir, f"keys-{label}.txt")
    if not os.path.exists(path):
        # Written aside and renamed, so an interrupted run never leaves a short file to reuse.
        part = f"{path}.{os.getpid()}.part"
        start = time.perf_counter()
        if opts.shape == "generated":
            write_keys(part, n)
        else:
            # In a process of its own: a child's peak resident memory counts what its
            # parent held when it was forked, so this process stays small.
            subprocess.run([sys.executable, os.path.abspath(__file__), "--write-corpus",
                            opts.shape, str(n), part], check=True)
        os.replace(part, path)
        print(f"wrote {path} in {time.perf_counter() - start:.0f} s", file=sys.stderr)
    return path, label, n


class LoadSampler:
    """The machine's one-minute load average, sampled while a command runs."""

    def __init__(self, every: float = 2.0):
        self.every = every
        self.samples: list[float] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self) -> None:
        while True:
            self.samples.append(os.getloadavg()[0])
            if self._stop.wait(self.every):
                return

    def __enter__(self) -> "LoadSampler":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()
        self.samples.append(os.getloadavg()[0])

    def summary(self) -> tuple[float, float]:
        return sum(self.samples) / len(self.samples), max(self.samples)


def mem_available() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def run(args: list[str], stdout=subprocess.DEVNULL, python: str = sys.executable,
        stdin=None) -> dict:
    """Wall seconds, processor seconds (user and system, all threads), peak resident bytes,
    exit status and load of one command. On a shared machine the processor seconds say
    what the wall seconds cannot: how much work the build was. `python` is the interpreter
    whose quembrel runs; `stdin` what the command reads as its standard input."""
    with LoadSampler() as load:
        start = time.perf_counter()
        p = subprocess.Popen([python, "-m", "quembrel", *args], stdin=stdin, stdout=stdout,
                             stderr=subprocess.PIPE)
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.perf_counter() - start
    p.stderr.close()
    code = p.returncode
    if code != 0:
        print(f"  failed: {' '.join(args)}: {err.decode(errors='replace').strip()}", file=sys.stderr)
    mean, peak_load = load.summary()
    return {"seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime,
            "peak": usage.ru_maxrss * 1024, "code": code,
            "load": round(mean, 2), "load_max": round(peak_load, 2),
            "stderr": err.decode(errors="replace")}


def load_results(path: str | None) -> list[dict]:
    if not path or not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def wanted_cells(opts) -> list[tuple[str, str]]:
    if opts.cells:
        cells = [tuple(c.split(":", 1)) for c in opts.cells.split(",")]
    else:
        cells = [(k, s) for k in opts.kinds.split(",") for s in opts.steps.split(",")]
    for kind, step in cells:
        if kind not in KINDS or step not in STEPS:
            sys.exit(f"unknown cell {kind}:{step}; kinds {','.join(KINDS)}, steps {','.join(STEPS)}")
    # Builds first, then inspect and dump, each kind in the order asked.
    return sorted(cells, key=lambda c: STEPS.index(c[1]) >= 2)


def print_table(label: str, n: int, size: int, rows: dict) -> None:
    print(f"\n{label}: {n} keys, {size / 1e6:.1f} MB keys file\n")
    print(f"{'kind':8} {'mode':7} {'seconds':>8} {'cpu s':>8} {'peak MiB':>9} {'blob MB':>9} {'load':>11}  "
          f"{'MiB avail':>9}")
    for kind in KINDS:
        for step in BUILD_STEPS:
            r = rows.get((kind, step))
            if r is None:
                continue
            status = "" if r["code"] == 0 else f"  failed ({r['code']})"
            cpu = f"{r['cpu']:8.1f}" if "cpu" in r else f"{'-':>8}"
            print(f"{kind:8} {step:7} {r['seconds']:8.1f} {cpu} {r['peak'] / 2**20:9.0f} "
                  f"{r.get('blob', 0) / 1e6:9.2f} {r['load']:5.1f}/{r['load_max']:<5.1f}  "
                  f"{r.get('available', 0) / 2**20:9.0f}{status}")
    print()
    for kind in KINDS:
        for step in ("inspect", "dump"):
            r = rows.get((kind, step))
            if r is None:
                continue
            if step == "inspect":
                print(f"inspect {kind:8} {r['seconds'] * 1e3:8.1f} ms (a process start included), "
                      f"load {r['load']:.1f}")
            elif r["code"] == 0:
                print(f"dump    {kind:8} {r['seconds']:8.2f} s, {size / r['seconds'] / 1e6:7.1f} MB/s "
                      f"of keys, peak {r['peak'] / 2**20:.0f} MiB, load {r['load']:.1f}")
            else:
                print(f"dump    {kind:8} failed ({r['code']})")


def main() -> None:
    if sys.argv[1:2] == ["--write-corpus"]:
        shape, n, path = sys.argv[2:5]
        write_corpus_keys(path, shape, int(n))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=float, default=1e7)
    ap.add_argument("--shape", choices=SHAPES, default="generated")
    ap.add_argument("--keys-file", help="reuse this keys file as it is (--keys and --shape unused)")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--steps", default=",".join(STEPS))
    ap.add_argument("--cells", help="KIND:STEP,... instead of --kinds x --steps")
    ap.add_argument("--dir", default=None, help="keys, blobs and results kept here between runs")
    ap.add_argument("--results", default=None, help="JSON lines of measured cells (DIR/results.jsonl)")
    ap.add_argument("--redo", action="store_true", help="measure cells already in the results again")
    ap.add_argument("--keep-blobs", action="store_true")
    opts = ap.parse_args()
    cells = wanted_cells(opts)

    with tempfile.TemporaryDirectory(dir=opts.dir) as tmp:
        workdir = opts.dir or tmp
        results_path = opts.results or (os.path.join(opts.dir, "results.jsonl") if opts.dir else None)
        keys, label, n = prepare_keys(opts, workdir)
        size = os.path.getsize(keys)
        rows = {(r["kind"], r["step"]): r for r in load_results(results_path)
                if r["corpus"] == label and r["keys"] == n}

        def record(kind: str, step: str, r: dict) -> None:
            r.pop("stderr", None)
            r.update(corpus=label, keys=n, keys_bytes=size, kind=kind, step=step,
                     at=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
            rows[(kind, step)] = r
            if results_path:
                with open(results_path, "a") as f:
                    f.write(json.dumps(r) + "\n")
            print(f"  {kind}:{step} {r['seconds']:.1f} s, peak {r['peak'] / 2**20:.0f} MiB, "
                  f"load {r['load']}/{r['load_max']}", file=sys.stderr, flush=True)

        def blob_path(kind: str, step: str) -> str:
            return os.path.join(workdir, f"{label}.{kind}.{step}")

        for kind, step in cells:
            if (kind, step) in rows and rows[(kind, step)]["code"] == 0 and not opts.redo:
                continue
            if step in BUILD_STEPS:
                out = blob_path(kind, step)
                available = mem_available()
                r = run(["build", keys, out, "--index", kind, "--stream", BUILD_STEPS[step]])
                r["available"] = available
                r["blob"] = os.path.getsize(out) if r["code"] == 0 else 0
                record(kind, step, r)
                continue
            blob = next((blob_path(kind, s) for s in BUILD_STEPS if os.path.exists(blob_path(kind, s))), None)
            if blob is None:
                print(f"  {kind}:{step} skipped: no {kind} blob built in {workdir}", file=sys.stderr)
                continue
            if step == "inspect":
                record(kind, step, run(["inspect", blob]))
            elif kind in DUMPABLE:
                with open(os.devnull, "wb") as sink:
                    record(kind, step, run(["dump", blob], stdout=sink))

        if not opts.keep_blobs:
            # A kind's blobs go once every step it has is measured (all of them in a
            # throwaway directory).
            for kind in KINDS:
                steps = [s for s in STEPS if s != "dump" or kind in DUMPABLE]
                done = all(rows.get((kind, s), {}).get("code") == 0 for s in steps)
                for s in BUILD_STEPS:
                    if (done or not opts.dir) and os.path.exists(blob_path(kind, s)):
                        os.remove(blob_path(kind, s))
        print_table(label, n, size, rows)
        if not opts.dir:
            os.remove(keys)


if __name__ == "__main__":
    main()
