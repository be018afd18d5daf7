#!/usr/bin/env python3
"""Benchmarks of quembrel's index kinds against their peers and the machine's floor.

    python bench/run.py                       # quick: 10^4 and 10^5 keys, about a minute
    python bench/run.py --kinds perfect,compact,closed --sizes 1e6,1e7 --repeats 3

Every kind the imported `quembrel` has is measured; the others are skipped with a note.
Prints a markdown table of medians (each figure with its ratio to the best peer) and writes
it with the raw samples as JSON under --out (bench/results/ by default). Nothing is
asserted. See bench/README.md for what each figure means.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import corpora  # noqa: E402
import report  # noqa: E402
import subjects  # noqa: E402

BUILD_DIR = ROOT / "build" / "bench"
TYPICAL_LENGTH = {"words": 10, "urls": 60, "paths": 70, "ids": 16, "numbers": 9}


# --- small helpers -------------------------------------------------------------------------

def parse_sizes(text: str) -> list[int]:
    return [int(float(part)) for part in text.split(",") if part.strip()]


def parse_names(text: str, known, what: str) -> list[str]:
    if text in ("", "none"):
        return []
    if text == "all":
        return list(known)
    names = [part.strip() for part in text.split(",") if part.strip()]
    for name in names:
        if name not in known:
            raise SystemExit(f"unknown {what} {name!r}; known: {', '.join(known)}")
    return names


def mem_available() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 1 << 62


def machine() -> dict:
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    with open("/proc/meminfo") as f:
        total = int(f.readline().split()[1]) * 1024
    return {"cpu": model or platform.processor(), "cores": os.cpu_count(),
            "memory_gib": round(total / 2**30, 1), "python": platform.python_version(),
            "platform": platform.platform(), "loadavg_start": os.getloadavg()}


def git_revision() -> str:
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                                "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return rev + ("+changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def per_key_ns(seconds: float, count: int) -> float:
    return seconds * 1e9 / count


# --- the machine's floor ------------------------------------------------------------------

def floor_binary() -> Path:
    source = HERE / "floor.cpp"
    binary = BUILD_DIR / "floor"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        BUILD_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++20", "-o", str(binary), str(source)], check=True)
    return binary


def machine_floor(max_bytes: int) -> list[dict]:
    out = subprocess.run([str(floor_binary()), str(max_bytes)], capture_output=True, text=True,
                         check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def python_floor(repeats: int) -> dict:
    """What the interpreter itself costs per key: an empty loop, and a loop calling a C
    function that does nothing much (len), the shape every single-call figure has."""
    keys = [str(i) for i in range(1_000_000)]
    loops, calls = [], []
    for _ in range(repeats + 1):
        start = time.perf_counter()
        for k in keys:
            pass
        loops.append(per_key_ns(time.perf_counter() - start, len(keys)))
        f = len
        start = time.perf_counter()
        for k in keys:
            f(k)
        calls.append(per_key_ns(time.perf_counter() - start, len(keys)))
    return {"loop_ns": statistics.median(loops[1:]), "call_ns": statistics.median(calls[1:])}


# --- one case: a shape at a size -----------------------------------------------------------

class Case:
    def __init__(self, shape: str, size: int):
        self.shape, self.size = shape, size
        self.samples: dict[str, dict[str, list[float]]] = {}
        self.notes: list[str] = []
        self.checks: dict[str, dict] = {}
        self.broken: set[tuple[str, str]] = set()
        self.info: dict = {}

    def add(self, subject: str, figure: str, value: float) -> None:
        self.samples.setdefault(subject, {}).setdefault(figure, []).append(value)

    def attempt(self, subject: str, figure: str, fn):
        """Run one measurement; a failure is noted once and the figure is not tried again."""
        if (subject, figure) in self.broken:
            return None
        try:
            return fn()
        except Exception as exc:  # a kind may be half-built; record and carry on
            self.broken.add((subject, figure))
            self.notes.append(f"{subject} {figure}: {type(exc).__name__}: {exc}")
            return None

    def as_json(self) -> dict:
        return {"shape": self.shape, "size": self.size, **self.info, "notes": self.notes,
                "checks": self.checks,
                "samples": self.samples,
                "medians": {s: {f: statistics.median(v) for f, v in figs.items()}
                            for s, figs in self.samples.items()}}


def time_call(fn, *args) -> tuple[float, object]:
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def warm_part(keys):
    """What a warm-up pass looks up: all of a small query set, a quarter of a large one (it
    settles code, branch history and the structure's hot part; a large structure cannot be
    held in cache anyway)."""
    return keys if len(keys) <= 20_000 else keys[:len(keys) // 4]


def time_singles(f, keys, warmup: int) -> float:
    for _ in range(warmup):
        for k in warm_part(keys):
            f(k)
    start = time.perf_counter()
    for k in keys:
        f(k)
    return per_key_ns(time.perf_counter() - start, len(keys))


def time_batch(f, arg, count: int, warmup: int) -> float:
    for _ in range(warmup):
        f(warm_part(arg))
    seconds, result = time_call(f, arg)
    del result
    return per_key_ns(seconds, count)


def check_answers(case: Case, s: subjects.Subject, obj, hit_q, miss_q) -> None:
    """Not asserted: how many hits came back absent and how many misses were let through
    (the fingerprint false positives of a compact index, every miss of a closed one)."""
    if not isinstance(s, subjects.QuembrelKind):
        return
    missing = getattr(type(obj), "MISSING_ID", None)
    hits = np.frombuffer(obj.ids_of_bytes(hit_q), dtype=np.uint32)
    misses = np.frombuffer(obj.ids_of_bytes(miss_q), dtype=np.uint32)
    check = {"hits_distinct": int(len(np.unique(hits))), "hits": len(hit_q)}
    if missing is not None:
        check["hits_absent"] = int((hits == missing).sum())
        check["misses_passed_pct"] = round(100.0 * float((misses != missing).sum())
                                           / max(1, len(miss_q)), 4)
    case.checks[s.name] = check


def subject_round(case: Case, s: subjects.Subject, keys, hit_q, miss_q, hit_col, miss_col,
                  blob: Path, scratch: Path, warmup: int, record: bool, first: bool) -> None:
    name, n = s.name, len(keys)
    add = (lambda fig, v: case.add(name, fig, v)) if record else (lambda fig, v: None)

    gc.collect()
    gc.disable()
    try:
        built = case.attempt(name, "build_s", lambda: time_call(s.build, keys))
        if built is None:
            return
        seconds, obj = built
        add("build_s", seconds)
        if first:
            def save():
                s.save(obj, blob)
                return s.blob_bytes(obj, blob)
            size = case.attempt(name, "blob_bpk", save)
            if size is not None:
                case.add(name, "blob_bpk", size / n)
            case.attempt(name, "checks", lambda: check_answers(case, s, obj, hit_q, miss_q))

        single = s.single(obj) if s.has_single else None
        if single is not None:
            for fig, q in (("hit_ns", hit_q), ("miss_ns", miss_q)):
                v = case.attempt(name, fig, lambda q=q: time_singles(single, q, warmup))
                if v is not None:
                    add(fig, v)
        for fig_prefix, maker, hq, mq in (("list", s.batch_list, hit_q, miss_q),
                                          ("arrow", s.batch_arrow, hit_col, miss_col)):
            fn = case.attempt(name, f"hit_{fig_prefix}_ns", lambda maker=maker: maker(obj))
            if fn is None:
                continue
            for fig, q in ((f"hit_{fig_prefix}_ns", hq), (f"miss_{fig_prefix}_ns", mq)):
                v = case.attempt(name, fig, lambda q=q: time_batch(fn, q, len(q), warmup))
                if v is not None:
                    add(fig, v)
        del single, obj, built
        gc.collect()

        if blob.exists():
            for fig, loader in (("load_ms", s.load), ("mmap_ms", s.load_mmap)):
                if loader is None:
                    continue
                got = case.attempt(name, fig, lambda loader=loader: time_call(loader, blob))
                if got is not None:
                    add(fig, got[0] * 1e3)
                del got
                gc.collect()

        if s.build_to_file is not None:
            target = scratch / f"{name}.streamed"
            got = case.attempt(name, "build_file_s",
                               lambda: time_call(s.build_to_file, keys, target))
            if got is not None:
                add("build_file_s", got[0])
            target.unlink(missing_ok=True)
    finally:
        gc.enable()


def probe_memory(case: Case, s: subjects.Subject, blob: Path, queries: Path) -> None:
    modes = [("load", "rss_load_bpk")]
    if s.load_mmap is not None:
        modes.append(("mmap", "rss_mmap_bpk"))
    for mode, fig in modes:
        def run():
            out = subprocess.run([sys.executable, str(HERE / "rss_probe.py"), s.name, mode,
                                  str(blob), str(queries)],
                                 capture_output=True, text=True, timeout=3600)
            if out.returncode != 0:
                raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr.strip()
                                   else f"exit status {out.returncode}")
            return json.loads(out.stdout)
        got = case.attempt(s.name, fig, run)
        if got is None:
            continue
        case.add(s.name, fig, (got["loaded"] - got["base"]) / case.size)
        if mode == "mmap":
            case.add(s.name, "rss_mmap_touched_bpk", (got["touched"] - got["base"]) / case.size)


def run_case(shape: str, size: int, active: list[subjects.Subject], args,
             scratch: Path) -> Case | None:
    case = Case(shape, size)
    queries = min(size, args.queries)
    length = TYPICAL_LENGTH[shape]
    need = size * (2 * length + 120) + 4 * queries * (length + 64)
    if need > 0.8 * mem_available():
        print(f"  skip {shape} at {size:,}: needs about {need / 2**30:.1f} GiB", file=sys.stderr)
        return None

    started = time.perf_counter()
    corpus = corpora.make(shape, size, queries, seed=args.seed, cache_dir=args.cache,
                          word_list=args.words)
    keys = corpus.hits.to_pylist()
    rng = np.random.default_rng([args.seed, size, 0x51])
    picks = rng.permutation(size)[:queries]
    hit_col = corpus.hits.take(picks).combine_chunks()
    miss_col = corpus.misses.combine_chunks()
    hit_q, miss_q = hit_col.to_pylist(), miss_col.to_pylist()
    mean_length = corpus.mean_length
    case.info = {"queries": queries, "mean_length": round(mean_length, 2),
                 "source": corpus.source,
                 "corpus_seconds": round(time.perf_counter() - started, 2)}
    del corpus

    runnable = []
    for s in active:
        need = s.bytes_per_key_estimate(mean_length) * size
        if need > 0.8 * mem_available():
            case.notes.append(f"{s.name}: skipped, needs about {need / 2**30:.1f} GiB")
        else:
            runnable.append(s)

    queries_file = scratch / "queries.txt"
    with open(queries_file, "w", encoding="utf-8") as f:
        f.write("\n".join(hit_q))
        f.write("\n")

    # A warm-up round that is not recorded, where builds are short enough for warm-up to
    # matter; larger builds are dominated by work that warms itself.
    warm_rounds = 1 if size < 100_000 else 0
    rounds = warm_rounds + args.repeats
    blobs = {s.name: scratch / f"{s.name}.blob" for s in runnable}
    for r in range(rounds):
        order = runnable[r % len(runnable):] + runnable[:r % len(runnable)] if runnable else []
        for s in order:
            subject_round(case, s, keys, hit_q, miss_q, hit_col, miss_col, blobs[s.name],
                          scratch, args.warmup, record=r >= warm_rounds, first=r == 0)
    if args.rss:
        for s in runnable:
            if blobs[s.name].exists():
                probe_memory(case, s, blobs[s.name], queries_file)
    for s in runnable:
        blobs[s.name].unlink(missing_ok=True)
    queries_file.unlink(missing_ok=True)
    case.info["seconds"] = round(time.perf_counter() - started, 1)
    return case


# --- main ----------------------------------------------------------------------------------

def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kinds", default="perfect,compact,closed",
                        help=f"quembrel kinds, 'all' or 'none' ({', '.join(subjects.KINDS)})")
    parser.add_argument("--peers", default=",".join(subjects.PEERS),
                        help=f"peers, 'all' or 'none' ({', '.join(subjects.PEERS)})")
    parser.add_argument("--sizes", default="1e4,1e5", help="key counts, e.g. 1e6,1e7")
    parser.add_argument("--shapes", default=",".join(corpora.SHAPES),
                        help=f"corpus shapes ({', '.join(corpora.SHAPES)})")
    parser.add_argument("--repeats", type=int, default=3, help="recorded rounds per case")
    parser.add_argument("--warmup", type=int, default=1,
                        help="untimed passes before each timed lookup pass")
    parser.add_argument("--queries", type=float, default=1e6,
                        help="hits and misses looked up per pass (at most the key count)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", type=Path, default=HERE / "results")
    parser.add_argument("--cache", type=Path, default=BUILD_DIR / "corpora",
                        help="where generated corpora are kept")
    parser.add_argument("--words", type=Path, default=corpora.WORD_LIST,
                        help="word list for the words shape, used when it exists")
    parser.add_argument("--floor-max", type=float, default=None,
                        help="largest working set of the floor, bytes (default 1 GiB, "
                             "256 MiB when every size is below 10^6)")
    parser.add_argument("--no-floor", dest="floor", action="store_false")
    parser.add_argument("--no-rss", dest="rss", action="store_false",
                        help="skip the resident-memory probes")
    args = parser.parse_args(argv)
    args.queries = int(args.queries)
    sizes = parse_sizes(args.sizes)
    shapes = parse_names(args.shapes, corpora.SHAPES, "shape")
    kinds = parse_names(args.kinds, subjects.KINDS, "kind")
    peers = parse_names(args.peers, subjects.PEERS, "peer")
    if args.repeats < 1:
        raise SystemExit("--repeats must be at least 1")

    results = {"started": datetime.datetime.now().isoformat(timespec="seconds"),
               "command": " ".join([Path(sys.argv[0]).name] + (argv or sys.argv[1:])),
               "machine": machine(), "revision": git_revision(),
               "quembrel": subjects.quembrel_origin(), "skipped": {}, "subjects": {},
               "cases": []}
    active = []
    for name in kinds + peers:
        s = subjects.subject(name)
        why = s.available()
        if why is None:
            active.append(s)
            results["subjects"][name] = {"peer": s.peer, "best_peer": s.peer and s.best_peer,
                                         "note": s.note}
        else:
            results["skipped"][name] = why
            print(f"skip {name}: {why}", file=sys.stderr)

    if args.floor:
        max_bytes = int(args.floor_max) if args.floor_max else (
            1 << 30 if max(sizes) >= 1_000_000 else 256 << 20)
        print(f"machine floor up to {max_bytes >> 20} MiB ...", file=sys.stderr)
        results["floor"] = machine_floor(max_bytes)
    results["python_floor"] = python_floor(args.repeats)

    args.out.mkdir(parents=True, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    json_path, md_path = args.out / f"bench-{stamp}.json", args.out / f"bench-{stamp}.md"

    def write() -> str:
        # After every case, so that a long run that dies keeps what it measured.
        results["machine"]["loadavg_end"] = os.getloadavg()
        text = report.markdown(results)
        json_path.write_text(json.dumps(results, indent=1))
        md_path.write_text(text)
        return text

    scratch = BUILD_DIR / f"scratch.{os.getpid()}"
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        for size in sizes:
            for shape in shapes:
                print(f"{shape} at {size:,} keys ...", file=sys.stderr)
                case = run_case(shape, size, active, args, scratch)
                if case is not None:
                    results["cases"].append(case.as_json())
                    write()
                    print(f"  {case.info['seconds']} s", file=sys.stderr)
    finally:
        for leftover in scratch.iterdir():
            leftover.unlink()
        scratch.rmdir()

    print(write())
    print(f"written: {md_path} and .json", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
