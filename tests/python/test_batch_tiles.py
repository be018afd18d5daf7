"""Batched lookups run in tiles of 4,096 keys: batches and Arrow chunks at and across the
tile boundaries give, item for item, the single-key answers, in every hash index class."""
import random

import numpy as np
import pyarrow as pa
import pytest

from quembrel._core import ClosedHashIndex, CompactHashIndex, PerfectHashIndex

TILE = 4096
MEMBERS = [f"member-{i}" for i in range(6000)]


def single(index, key):
    found = index.id(key)  # ClosedHashIndex never answers None
    return index.MISSING_ID if found is None else found


@pytest.fixture(scope="module", params=["perfect", "perfect-fp", "compact", "closed"])
def index(request):
    return {
        "perfect": lambda: PerfectHashIndex(MEMBERS),
        "perfect-fp": lambda: PerfectHashIndex(MEMBERS, fingerprints=True),
        "compact": lambda: CompactHashIndex(MEMBERS),
        "closed": lambda: ClosedHashIndex(MEMBERS),
    }[request.param]()


@pytest.fixture(scope="module")
def queries():
    rng = random.Random(5)
    return [rng.choice(MEMBERS) if rng.random() < 0.6 else f"stranger-{rng.randrange(10**6)}"
            for _ in range(3 * TILE + 7)]


@pytest.mark.parametrize("n", [0, 1, TILE - 1, TILE, TILE + 1, 3 * TILE + 7])
def test_list_batches_at_tile_boundaries(index, queries, n):
    keys = queries[:n]
    expected = [single(index, k) for k in keys]
    assert np.frombuffer(index.ids_of_bytes(keys), dtype=np.uint32).tolist() == expected
    out = np.full(n + 1, 9, dtype=np.uint32)
    index.ids_into(keys, out)
    assert out.tolist() == expected + [9]
    missing = getattr(index, "MISSING_ID", None)
    assert index.ids_of(keys) == [None if missing is not None and e == missing else e for e in expected]


def test_arrow_chunks_that_straddle_tiles(index, queries):
    # Chunk lengths around the tile size, an empty chunk among them, and nulls
    # where the class reports absence.
    sizes = [TILE - 1, 0, 1, TILE + 1, TILE, 2]
    reports_absence = hasattr(index, "MISSING_ID")
    values, chunks, at = [], [], 0
    for s in sizes:
        part = list(queries[at:at + s])
        if reports_absence and s > 2:
            part[s // 2] = None
        at += s
        values += part
        chunks.append(pa.array(part, pa.string()))
    column = pa.chunked_array(chunks, pa.string())
    expected = [index.MISSING_ID if v is None else single(index, v) for v in values]
    assert np.frombuffer(index.ids_of_arrow(column), dtype=np.uint32).tolist() == expected
    out = np.full(len(values) + 1, 9, dtype=np.uint32)
    index.ids_into_arrow(column, out)
    assert out.tolist() == expected + [9]
