"""The markdown report of a benchmark run (see run.py), from its JSON results."""

from __future__ import annotations

import statistics

BUILD_FIGURES = [
    ("build_s", "build s"),
    ("build_file_s", "to file s"),
    ("blob_bpk", "blob B/key"),
    ("load_ms", "load ms"),
    ("mmap_ms", "mmap ms"),
    ("rss_load_bpk", "RSS load B/key"),
    ("rss_mmap_bpk", "RSS mmap B/key"),
    ("rss_mmap_touched_bpk", "RSS mmap+hits B/key"),
]
LOOKUP_FIGURES = [
    ("hit_ns", "hit"),
    ("miss_ns", "miss"),
    ("hit_list_ns", "hits list"),
    ("miss_list_ns", "misses list"),
    ("hit_arrow_ns", "hits arrow"),
    ("miss_arrow_ns", "misses arrow"),
]


def number(value: float) -> str:
    if value == 0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 100:
        return f"{value:,.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    if magnitude >= 0.01:
        return f"{value:.2f}"
    return f"{value:.2g}"


def _medians(case: dict) -> dict[str, dict[str, float]]:
    return {s: {f: statistics.median(v) for f, v in figs.items()}
            for s, figs in case["samples"].items()}


def _table(case: dict, figures, subjects: dict, medians) -> list[str]:
    names = [n for n in subjects if n in medians]
    shown = [(f, title) for f, title in figures if any(f in medians[n] for n in names)]
    if not shown:
        return []
    best = {}
    for fig, _ in shown:
        values = [medians[n][fig] for n in names
                  if subjects[n]["best_peer"] and fig in medians[n] and medians[n][fig] > 0]
        if values:
            best[fig] = min(values)
    lines = ["| | " + " | ".join(title for _, title in shown) + " |",
             "|---|" + "---:|" * len(shown)]
    for n in names:
        cells = []
        for fig, _ in shown:
            value = medians[n].get(fig)
            if value is None:
                cells.append("—")
            elif fig in best:
                cells.append(f"{number(value)} ({value / best[fig]:.2f}×)")
            else:
                cells.append(number(value))
        lines.append(f"| {n} | " + " | ".join(cells) + " |")
    return lines


def markdown(results: dict) -> str:
    m = results["machine"]
    out = [
        "# quembrel benchmarks",
        "",
        f"- run: {results['started']}, revision {results['revision']}, "
        f"`{results['command']}`",
        f"- quembrel: {results['quembrel']}",
        f"- machine: {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB, Python "
        f"{m['python']}; load average {m['loadavg_start'][0]:.1f} at start, "
        f"{m.get('loadavg_end', [float('nan')])[0]:.1f} at end",
    ]
    for name, why in results["skipped"].items():
        out.append(f"- skipped {name}: {why}")
    out.append("- subjects: " + "; ".join(
        f"{n} = {s['note']}" for n, s in results["subjects"].items()))
    out += ["", "Medians over the recorded rounds; in brackets each figure's ratio to the best "
            "peer (dict, marisa or arrow; below 1 is better than every peer). Times in "
            "seconds (s), milliseconds (ms) or nanoseconds per key; B/key is bytes per key.",
            ""]

    if "floor" in results:
        out += ["## Machine floor", "",
                "| working set | dependent ns | independent ns | prefetched ns |",
                "|---:|---:|---:|---:|"]
        for row in results["floor"]:
            size = row["bytes"]
            label = f"{size >> 30} GiB" if size >= 1 << 30 else (
                f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB")
            out.append(f"| {label} | {row['dependent_ns']:.1f} | {row['independent_ns']:.2f} | "
                       f"{row['prefetched_ns']:.2f} |")
        out.append("")
    pf = results.get("python_floor")
    if pf:
        out += [f"Python's own floor per key: an empty `for` loop {pf['loop_ns']:.1f} ns; a loop "
                f"calling `len(key)` {pf['call_ns']:.1f} ns (every single-call figure "
                "includes about this much).", ""]

    for case in results["cases"]:
        medians = _medians(case)
        out += [f"## {case['shape']}, {case['size']:,} keys", "",
                f"Mean key length {case['mean_length']} bytes; {case['queries']:,} hits and as "
                f"many misses per lookup pass; keys: {case['source']}.", ""]
        build = _table(case, BUILD_FIGURES, results["subjects"], medians)
        if build:
            out += ["Build and memory:", ""] + build + [""]
        lookups = _table(case, LOOKUP_FIGURES, results["subjects"], medians)
        if lookups:
            out += ["Lookups, ns per key:", ""] + lookups + [""]
        for name, check in case.get("checks", {}).items():
            parts = [f"{check['hits_distinct']:,} distinct ids for {check['hits']:,} hits"]
            if "hits_absent" in check:
                parts.append(f"{check['hits_absent']:,} hits absent")
                parts.append(f"{check['misses_passed_pct']}% of misses given an id")
            out.append(f"- {name}: " + ", ".join(parts))
        for note in case["notes"]:
            out.append(f"- note: {note}")
        out.append("")
    return "\n".join(out)


if __name__ == "__main__":
    import json
    import sys

    if len(sys.argv) != 2:
        sys.exit("usage: python bench/report.py RESULTS.json   (re-renders a run's table)")
    with open(sys.argv[1]) as f:
        print(markdown(json.load(f)))
