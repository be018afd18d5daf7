"""Resident memory of one loaded index, measured in a process of its own.

Run by run.py as a fresh interpreter per measurement, so that nothing another subject
allocated (and the allocator kept) is counted. Prints one JSON object:
  base      resident bytes once the modules are imported and the queries read
  loaded    resident bytes after load (or load_mmap)
  touched   resident bytes after every query was looked up once (what a mapped index pulls
            into memory as lookups touch its pages)
  seconds   the load's wall time

    python3 bench/rss_probe.py SUBJECT load|mmap BLOB QUERIES
QUERIES is a text file of keys, one per line.
"""

from __future__ import annotations

import gc
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import subjects  # noqa: E402


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main() -> int:
    name, mode, blob, queries_path = sys.argv[1:5]
    subject = subjects.subject(name)
    with open(queries_path, encoding="utf-8") as f:
        queries = f.read().split("\n")
    if queries and queries[-1] == "":
        queries.pop()
    column = None
    if not subject.has_single:
        import pyarrow as pa
        column = pa.array(queries, pa.string())
        # Building the column freed its growing buffers into Arrow's pool, which would hand
        # them to the load below and hide the load's own growth.
        pa.default_memory_pool().release_unused()
    loader = subject.load if mode == "load" else subject.load_mmap
    gc.collect()
    base = resident_bytes()
    start = time.perf_counter()
    obj = loader(blob)
    seconds = time.perf_counter() - start
    loaded = resident_bytes()
    if column is None:
        single = subject.single(obj)
        for key in queries:
            single(key)
    else:
        result = subject.batch_arrow(obj)(column)
        del result
    touched = resident_bytes()
    print(json.dumps({"base": base, "loaded": loaded, "touched": touched, "seconds": seconds}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
