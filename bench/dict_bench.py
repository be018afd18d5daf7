"""DictIndex sizes and build speeds beside marisa-trie, dawg2 and the PerfectHashIndex blob.

For each shape and size: blob bytes per key at blocks 32, 256 and 1024; the in-memory build's
MB/s of key text on one thread and on every core; the streamed build's MB/s and its peak memory
above the process's baseline (a child process per streamed build, so one build's pages do not
hide another's). Peers are built over the same keys in the same run.

    scripts/dev-python bench --run python3 bench/dict_bench.py --sizes 1e6
    python3 bench/dict_bench.py --shapes words,urls,paths --sizes 1e6,1e7

The in-memory build takes its thread count from the processors it may run on, so the
1-thread figure runs in a child restricted to one CPU (os.sched_setaffinity).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402

CACHE = Path(__file__).resolve().parent.parent / "build" / "bench" / "corpora"


def keys_of(shape: str, size: int) -> list[str]:
    return corpora.make(shape, size, 0, cache_dir=CACHE).hits.to_pylist()


def key_bytes(keys: list[str]) -> int:
    return sum(len(k.encode()) for k in keys)


def pc_sum_lengths(chunk) -> int:
    import pyarrow.compute as pc

    return pc.sum(pc.binary_length(chunk)).as_py() or 0


def high_water_kib() -> int:
    """This process's peak resident set in KiB. VmHWM starts afresh at exec; ru_maxrss would
    carry the parent's peak into the child (Linux keeps it across execve), which hid the build's
    own peak whenever the parent held more keys than the build needed."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def child(args) -> None:
    """One measured build in this process: prints a JSON line."""
    import quembrel

    if args.child == "stream":
        # Keys drawn lazily from the memory-mapped corpus, so the peak is the build's own.
        hits = corpora.make(args.shape, args.size, 0, cache_dir=CACHE).hits

        def stream():
            for chunk in hits.chunks:
                for at in range(0, len(chunk), 65536):
                    yield from chunk.slice(at, 65536).to_pylist()

        base = high_water_kib()
        with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
            path = os.path.join(tmp, "d.bdx")
            n, s = timed(lambda: quembrel.DictIndex.build_to_file(stream(), path, args.block))
            peak = high_water_kib()
            text = sum(pc_sum_lengths(c) for c in hits.chunks)
            print(json.dumps({"seconds": s, "text": text, "bytes": os.path.getsize(path), "n": n,
                              "peak_kib": peak, "base_kib": base}))
        return
    keys = keys_of(args.shape, args.size)
    text = key_bytes(keys)
    if args.child == "memory":
        if args.one_cpu:
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        d, s = timed(lambda: quembrel.DictIndex(keys, block=args.block))
        print(json.dumps({"seconds": s, "text": text, "bytes": d.serialized_len()}))


def run_child(**kw) -> dict:
    cmd = [sys.executable, __file__, "--child", kw.pop("child")]
    for k, v in kw.items():
        if v is None:
            continue
        if v is True:
            cmd.append(f"--{k.replace('_', '-')}")
        elif v is not False:
            cmd += [f"--{k.replace('_', '-')}", str(v)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def peers(keys: list[str]) -> dict:
    out = {}
    try:
        import marisa_trie

        t, s = timed(lambda: marisa_trie.Trie(keys))
        with tempfile.NamedTemporaryFile() as f:
            t.save(f.name)
            out["marisa-trie"] = (os.path.getsize(f.name), s)
    except ImportError:
        out["marisa-trie"] = None
    try:
        import dawg  # the dawg2 distribution's module

        d, s = timed(lambda: dawg.CompletionDAWG(keys))
        out["dawg2"] = (len(d.tobytes()), s)
    except ImportError:
        out["dawg2"] = None
    import quembrel

    p, s = timed(lambda: quembrel.PerfectHashIndex(keys))
    out["PerfectHashIndex"] = (p.serialized_len(), s)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--shapes", default="words,urls,paths")
    ap.add_argument("--sizes", default="1e6")
    ap.add_argument("--blocks", default="32,256,1024")
    ap.add_argument("--tmp", default=None, help="where the streamed builds write (default: the system's)")
    ap.add_argument("--child", default=None)
    ap.add_argument("--shape")
    ap.add_argument("--size", type=int)
    ap.add_argument("--block", type=int, default=256)
    ap.add_argument("--one-cpu", action="store_true")
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    blocks = [int(b) for b in args.blocks.split(",")]
    print(f"cores: {len(os.sched_getaffinity(0))}")
    for size in (int(float(s)) for s in args.sizes.split(",")):
        for shape in args.shapes.split(","):
            keys = keys_of(shape, size)
            text = key_bytes(keys)
            print(f"\n## {shape}, {size:,} keys, {text / size:.1f} B/key of text")
            rows = {}
            for block in blocks:
                all_cores = run_child(child="memory", shape=shape, size=size, block=block)
                one = run_child(child="memory", shape=shape, size=size, block=block, one_cpu=True)
                streamed = run_child(child="stream", shape=shape, size=size, block=block, tmp=args.tmp)
                assert streamed["bytes"] == all_cores["bytes"], "streamed and in-memory blobs differ in size"
                rows[block] = (all_cores, one, streamed)
                mb = text / 1e6
                print(f"block {block:4}: {all_cores['bytes'] / size:6.3f} B/key | in memory "
                      f"{mb / one['seconds']:7.1f} MB/s 1 thread, {mb / all_cores['seconds']:7.1f} MB/s all | "
                      f"streamed {mb / streamed['seconds']:6.1f} MB/s, peak "
                      f"{(streamed['peak_kib'] - streamed['base_kib']) / 1024:7.1f} MiB above the keys")
            del keys
            peer = peers(keys_of(shape, size))
            for name, got in peer.items():
                if got is None:
                    print(f"{name:17}: not installed")
                    continue
                nbytes, seconds = got
                print(f"{name:17}: {nbytes / size:6.3f} B/key, built in {seconds:6.2f} s")
            marisa = peer.get("marisa-trie")
            if marisa:
                ratio = rows[1024][0]["bytes"] / marisa[0] if 1024 in rows else float("nan")
                print(f"block 1024 / marisa-trie: {ratio:.3f} (goal <= 0.8)")


if __name__ == "__main__":
    main()
