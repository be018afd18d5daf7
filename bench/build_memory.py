"""What a `quembrel build` costs in resident memory per byte of its keys file, for every
kind and both roads (in memory, `--stream never`, and streamed, `--stream always`), and
what `--index auto` costs on a large numbers file read from a path and from a pipe.

    python3 bench/build_memory.py [--python PATH] [--sizes 1e6,1e7,2e7]
                                  [--shapes numbers,paths] [--kinds dict,string,...]
                                  [--roads never,always] [--repeats 1] [--auto 2e7]
                                  [--dir DIR] [--out DIR]

Each build is one whole `PYTHON -m quembrel build` process (bench/cli_bench.py's runner):
its wall seconds and its peak resident memory (ru_maxrss of the child, from os.wait4),
beside the keys file's size and the peak per keys-file byte. The peak includes the
interpreter and the module (the `baseline` line is a `--version` run's peak) and the
little this process holds when it forks, which is why this process never loads a corpus
itself. `--python` picks the interpreter, so one script measures an old and a new build.

Shapes: `numbers` is what `seq 1 N` prints (sorted); `paths` are path-like keys of about
25 bytes ("/srv/pkg123/d45/f0006.txt"), distinct and in a scrambled order. Keys files are
written once into DIR (default build/bench/build-memory/) and reused.

A case is skipped when its estimated peak passes 80% of MemAvailable: the estimate is the
largest peak per byte measured so far for that kind, road and shape, times the file, times
1.25 (before any measurement: 40 bytes a byte in memory, 4 streamed).

With `--repeats`, wall seconds are the median of the rounds and the peak the largest.
Prints a markdown table and writes every sample to OUT/build-memory-<time>.json (default
bench/results/, git-ignored), rewritten after every case; `build_memory.py --render FILE`
prints the tables of one again. Asserts nothing.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cli_bench import KINDS, mem_available, run  # noqa: E402

ROADS = ("never", "always")
SHAPES = ("numbers", "paths")
_EXTENSIONS = (".c", ".h", ".py", ".txt", ".json", ".html", ".md", ".so")
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Before a kind has been measured on a shape: generous guesses at its peak per keys byte.
_FIRST_GUESS = {"never": 40.0, "always": 4.0}


def _write_lines(path: str, lines) -> None:
    # Written aside and renamed: an interrupted run never leaves a short file to reuse.
    part = f"{path}.{os.getpid()}.part"
    with open(part, "w", encoding="ascii") as f:
        chunk = []
        for line in lines:
            chunk.append(line)
            if len(chunk) == 65536:
                f.write("\n".join(chunk))
                f.write("\n")
                chunk.clear()
        if chunk:
            f.write("\n".join(chunk))
            f.write("\n")
    os.replace(part, path)


def _scramble_step(n: int) -> int:
    """A step coprime to n, so that i * step mod n visits every residue once."""
    step = 2654435761 % n or 1
    while math.gcd(step, n) != 1:
        step += 1
    return step


def numbers(n: int):
    return map(str, range(1, n + 1))


def paths(n: int):
    # x runs over 0 .. n-1 once in a scrambled order, and its digits make the package,
    # directory and file parts, so the keys are distinct without a set to check them.
    step = _scramble_step(n)
    for i in range(n):
        x = i * step % n
        yield (f"/srv/pkg{x % 1000:03d}/d{x // 1000 % 100:02d}/f{x // 100000:04d}"
               f"{_EXTENSIONS[x * 7 % len(_EXTENSIONS)]}")


WRITERS = {"numbers": numbers, "paths": paths}


def keys_file(workdir: str, shape: str, n: int) -> str:
    path = os.path.join(workdir, f"{shape}-{n}.txt")
    if not os.path.exists(path):
        start = time.perf_counter()
        _write_lines(path, WRITERS[shape](n))
        print(f"wrote {path} in {time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
    return path


def build_once(python: str, keys: str, out: str, kind: str, road: str | None,
               from_pipe: bool) -> dict:
    """One build; the blob is removed afterwards (only its size is kept)."""
    args = ["build", "-" if from_pipe else keys, out, "--index", kind]
    if road is not None:
        args += ["--stream", road]
    available = mem_available()
    if from_pipe:
        # A real pipe, as `cat FILE | quembrel build - OUT` gives: a regular file on
        # standard input would let the command see its size.
        cat = subprocess.Popen(["cat", keys], stdout=subprocess.PIPE)
        try:
            r = run(args, python=python, stdin=cat.stdout)
        finally:
            cat.stdout.close()
            cat.wait()
    else:
        r = run(args, python=python)
    r["available"] = available
    r["blob"] = os.path.getsize(out) if r["code"] == 0 and os.path.exists(out) else 0
    if os.path.exists(out):
        os.remove(out)
    wrote = [line for line in r.pop("stderr").splitlines() if line.startswith("wrote ")]
    # What was built, without the blob's (temporary) path.
    r["wrote"] = wrote[-1].split(": ", 1)[-1] if wrote else ""
    return r


def summarise(samples: list[dict]) -> dict:
    ok = [s for s in samples if s["code"] == 0]
    use = ok or samples
    return {"seconds": statistics.median(s["seconds"] for s in use),
            "cpu": statistics.median(s["cpu"] for s in use),
            "peak": max(s["peak"] for s in use),
            "blob": use[-1]["blob"], "wrote": use[-1]["wrote"],
            "load": max(s["load_max"] for s in use),
            "failed": len(samples) - len(ok),
            "codes": sorted({s["code"] for s in samples if s["code"] != 0})}


def mib(b: float) -> str:
    return f"{b / 2**20:.0f}"


def print_tables(doc: dict) -> None:
    print(f"\n{doc['version']} ({doc['python']}), {doc['cpus']} cpus, "
          f"MemAvailable at start {mib(doc['available'])} MiB, baseline peak "
          f"{mib(doc['baseline_peak'])} MiB (`--version`), repeats {doc['repeats']}\n")
    print("| shape | keys | file MB | kind | road | peak MiB | peak B / keys B | peak B / key | wall s | cpu s | blob MB | load max |")
    print("|---|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for c in doc["cases"]:
        if c.get("skipped"):
            print(f"| {c['shape']} | {c['keys']:.0e} | {c['keys_bytes'] / 1e6:.1f} | {c['kind']} | "
                  f"{c['road']} | skipped: {c['skipped']} | | | | | | |")
            continue
        fail = f" (failed {c['failed']}x: {c['codes']})" if c["failed"] else ""
        print(f"| {c['shape']} | {c['keys']:.0e} | {c['keys_bytes'] / 1e6:.1f} | {c['kind']} | "
              f"{c['road']} | {mib(c['peak'])}{fail} | {c['peak'] / c['keys_bytes']:.2f} | "
              f"{c['peak'] / c['keys']:.0f} | {c['seconds']:.1f} | {c['cpu']:.1f} | {c['blob'] / 1e6:.2f} | {c['load']:.1f} |")

    print("\nLargest in-memory (`never`) peak per keys-file byte, per kind, over every shape "
          "and size measured (and the same above the baseline):\n")
    print("| kind | peak B / keys B | case | (peak - baseline) / keys B |")
    print("|---|---:|---|---:|")
    for kind in KINDS:
        cases = [c for c in doc["cases"] if c["kind"] == kind and c["road"] == "never"
                 and not c.get("skipped") and not c["failed"]]
        if not cases:
            continue
        top = max(cases, key=lambda c: c["peak"] / c["keys_bytes"])
        above = max((c["peak"] - doc["baseline_peak"]) / c["keys_bytes"] for c in cases)
        print(f"| {kind} | {top['peak'] / top['keys_bytes']:.2f} | {top['shape']} {top['keys']:.0e} | "
              f"{above:.2f} |")

    # Small files carry the fixed part (interpreter, module, thread arenas) in their ratio;
    # the slope between the two largest files is what each further byte costs.
    print("\nPeak per further keys-file byte, between the two largest files measured "
          "(never / always):\n")
    print("| kind | shape | between | never | always |")
    print("|---|---|---|---:|---:|")
    for kind in KINDS:
        for shape in SHAPES:
            slopes, between = {}, ""
            for road in ROADS:
                cases = sorted((c for c in doc["cases"] if c["kind"] == kind and c["shape"] == shape
                                and c["road"] == road and not c.get("skipped") and not c["failed"]),
                               key=lambda c: c["keys_bytes"])
                if len(cases) >= 2 and cases[-1]["keys_bytes"] > cases[-2]["keys_bytes"]:
                    a, b = cases[-2], cases[-1]
                    slopes[road] = (b["peak"] - a["peak"]) / (b["keys_bytes"] - a["keys_bytes"])
                    between = f"{a['keys']:.0e}..{b['keys']:.0e}"
            if slopes:
                cells = " | ".join(f"{slopes[r]:.2f}" if r in slopes else "-" for r in ROADS)
                print(f"| {kind} | {shape} | {between} | {cells} |")

    if doc["auto"]:
        print("\n`--index auto` (default `--stream`):\n")
        print("| keys | from | peak MiB | peak B / keys B | wall s | cpu s | wrote |")
        print("|---|---|---:|---:|---:|---:|---|")
        for c in doc["auto"]:
            if c.get("skipped"):
                print(f"| {c['keys']:.0e} {c['shape']} | {c['source']} | skipped: {c['skipped']} | | | | |")
                continue
            fail = f" (failed {c['failed']}x: {c['codes']})" if c["failed"] else ""
            print(f"| {c['keys']:.0e} {c['shape']} | {c['source']} | {mib(c['peak'])}{fail} | "
                  f"{c['peak'] / c['keys_bytes']:.2f} | {c['seconds']:.1f} | {c['cpu']:.1f} | "
                  f"{c['wrote']} |")


def main() -> None:
    if sys.argv[1:2] == ["--render"]:
        with open(sys.argv[2]) as f:
            print_tables(json.load(f))
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", default=sys.executable, help="interpreter whose quembrel runs")
    ap.add_argument("--sizes", default="1e6,1e7,2e7")
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--roads", default=",".join(ROADS))
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--auto", type=float, default=2e7,
                    help="keys (numbers) of the --index auto builds; 0 for none")
    ap.add_argument("--dir", default=os.path.join(_ROOT, "build", "bench", "build-memory"))
    ap.add_argument("--out", default=os.path.join(_ROOT, "bench", "results"))
    opts = ap.parse_args()
    sizes = [int(float(s)) for s in opts.sizes.split(",") if s]
    shapes = [s for s in opts.shapes.split(",") if s]
    kinds = [k for k in opts.kinds.split(",") if k]
    roads = [r for r in opts.roads.split(",") if r]
    for name, got, known in (("shape", shapes, SHAPES), ("kind", kinds, KINDS), ("road", roads, ROADS)):
        if bad := [g for g in got if g not in known]:
            sys.exit(f"unknown {name} {', '.join(bad)}; known: {', '.join(known)}")
    os.makedirs(opts.dir, exist_ok=True)
    os.makedirs(opts.out, exist_ok=True)
    out_json = os.path.join(opts.out, f"build-memory-{time.strftime('%Y%m%d-%H%M%S')}.json")
    blob = os.path.join(opts.dir, f"blob.{os.getpid()}")

    version = subprocess.run([opts.python, "-m", "quembrel", "--version"], capture_output=True,
                             text=True).stdout.strip()
    baseline = run(["--version"], stdout=subprocess.DEVNULL, python=opts.python)
    doc = {"version": version, "python": opts.python, "cpus": os.cpu_count(),
           "available": mem_available(), "baseline_peak": baseline["peak"],
           "repeats": opts.repeats, "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
           "loadavg_start": os.getloadavg(), "cases": [], "auto": []}

    def save() -> None:
        with open(out_json, "w") as f:
            json.dump(doc, f, indent=1)

    # Largest peak per keys byte seen so far, per (kind, road, shape), for the estimates.
    factor: dict[tuple[str, str, str], float] = {}

    def fits(key: tuple[str, str, str], size: int) -> str | None:
        est = factor.get(key, _FIRST_GUESS[key[1]]) * size * 1.25
        limit = 0.8 * mem_available()
        return None if est <= limit else f"estimate {mib(est)} MiB > 80% of available ({mib(limit)} MiB)"

    def measure(entry: dict, keys: str, kind: str, road: str | None, from_pipe: bool) -> None:
        samples = []
        for _ in range(opts.repeats):
            samples.append(build_once(opts.python, keys, blob, kind, road, from_pipe))
        entry.update(summarise(samples), samples=samples)
        print(f"  {entry['shape']} {entry['keys']:.0e} {kind} {road or entry.get('source')}: "
              f"{entry['seconds']:.1f} s, peak {mib(entry['peak'])} MiB "
              f"({entry['peak'] / entry['keys_bytes']:.2f} B/B), load {entry['load']:.1f}"
              f"{' FAILED' if entry['failed'] else ''}", file=sys.stderr, flush=True)

    def auto_builds() -> None:
        n = int(opts.auto)
        keys = keys_file(opts.dir, "numbers", n)
        size_bytes = os.path.getsize(keys)
        for source in ("file", "pipe"):
            entry = {"shape": "numbers", "keys": n, "keys_bytes": size_bytes, "kind": "auto",
                     "source": source}
            doc["auto"].append(entry)
            # auto may build in memory whatever the rule: the in-memory figures bound it.
            worst = max((v for (k, r, s), v in factor.items() if r == "never" and s == "numbers"),
                        default=_FIRST_GUESS["never"])
            est = worst * size_bytes * 1.25
            if est > 0.8 * mem_available():
                entry["skipped"] = f"estimate {mib(est)} MiB > 80% of available"
                save()
                continue
            measure(entry, keys, "auto", None, from_pipe=source == "pipe")
            save()

    # Shape by shape, the auto builds right after the numbers: a long run cut short keeps
    # the figures of the smaller keys files and the numbers first.
    for shape in shapes:
        for size in sizes:
            keys = keys_file(opts.dir, shape, size)
            size_bytes = os.path.getsize(keys)
            for kind in kinds:
                for road in roads:
                    entry = {"shape": shape, "keys": size, "keys_bytes": size_bytes,
                             "kind": kind, "road": road}
                    doc["cases"].append(entry)
                    key = (kind, road, shape)
                    if reason := fits(key, size_bytes):
                        entry["skipped"] = reason
                        save()
                        continue
                    measure(entry, keys, kind, road, from_pipe=False)
                    if not entry["failed"]:
                        factor[key] = max(factor.get(key, 0.0), entry["peak"] / size_bytes)
                    save()
        if shape == "numbers" and opts.auto:
            auto_builds()
    if "numbers" not in shapes and opts.auto:
        auto_builds()

    doc["loadavg_end"] = os.getloadavg()
    doc["finished"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    save()
    print_tables(doc)
    print(f"\n{out_json}", file=sys.stderr)


if __name__ == "__main__":
    main()
