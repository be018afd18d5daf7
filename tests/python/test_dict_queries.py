"""DictIndex queries, iteration and batched lookups against a sorted list.

Python orders str by code point, which is the byte order of their UTF-8, so a sorted list
with bisect answers every ordered query the dictionary answers by rank.
"""

import bisect
import gc
import pickle
import random
import threading

import pytest

from quembrel import _core

DictIndex = _core.DictIndex
MISSING = DictIndex.MISSING_ID

BLOCKS = [1, 2, 31, 32, 37, 256, 1024]


def real_shaped(seed):
    """Words, URL-like keys, paths, accented and CJK keys, and the empty key."""
    rng = random.Random(seed)
    syllables = ["an", "ber", "co", "de", "el", "fra", "gu", "hin", "is", "jo", "ka", "lum", "mo", "ne", "or"]
    out = {""}
    for _ in range(900):
        out.add("".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))))
    for _ in range(700):
        host = rng.choice(["example.com", "exa.org", "news.example.co.uk"])
        out.add(f"https://{host}/{rng.choice(['a', 'blog', 'docs/api'])}/{rng.randrange(10**6)}")
    for _ in range(700):
        out.add(f"/home/{rng.choice(['ann', 'bo'])}/src/{rng.randrange(500)}/{rng.choice(['x', 'main'])}.py")
    for _ in range(300):
        out.add("".join(rng.choice("aeéèüßøΩжш") for _ in range(rng.randint(1, 6))))
    for _ in range(300):
        out.add("".join(chr(0x4E00 + rng.randrange(300)) for _ in range(rng.randint(1, 5))))
    return sorted(out)


def cjk(seed):
    """Mostly CJK, so the dictionary codes its keys through a character code."""
    rng = random.Random(seed)
    out = {"".join(chr(0x4E00 + rng.randrange(400)) for _ in range(rng.randint(1, 7))) for _ in range(2500)}
    out |= {"a", "ab", "漢", "漢字", "\U0001F642"}
    return sorted(out)


CORPORA = {"mixed": real_shaped(11), "cjk": cjk(12)}


class Oracle:
    def __init__(self, keys):
        self.keys = keys
        self.ids = {k: i for i, k in enumerate(keys)}

    def lower_bound(self, q):
        return bisect.bisect_left(self.keys, q)

    def id(self, q):
        return self.ids.get(q)

    def pair(self, i):
        return (self.keys[i], i) if 0 <= i < len(self.keys) else None

    def successor(self, q):
        return self.pair(self.lower_bound(q))

    def predecessor(self, q):
        p = self.lower_bound(q)
        if q in self.ids:
            return (q, p)
        return self.pair(p - 1) if p > 0 else None

    def range(self, lo, hi, limit=None):
        out = []
        for i in range(self.lower_bound(lo), len(self.keys)):
            if (limit is not None and len(out) >= limit) or self.keys[i] >= hi:
                break
            out.append((self.keys[i], i))
        return out

    def prefix(self, p, limit=None):
        out = []
        for i in range(self.lower_bound(p), len(self.keys)):
            if (limit is not None and len(out) >= limit) or not self.keys[i].startswith(p):
                break
            out.append((self.keys[i], i))
        return out

    def prefix_id_range(self, p):
        start = self.lower_bound(p)
        return (start, start + len(self.prefix(p)))

    def common_prefix(self, q):
        return [(q[:j], self.ids[q[:j]]) for j in range(len(q) + 1) if q[:j] in self.ids]


def probes_of(keys, seed, count=400):
    """Members, neighbours, prefixes and extensions of members, and strangers."""
    rng = random.Random(seed)
    out = ["", "\x00", "~", "\U0010FFFF" * 3, "zzzz", "ÿ", "丂", "漢字漢字", "https://", "/home/ann/src/",
           "x" * 129, "漢" * 70]
    for _ in range(count):
        k = rng.choice(keys)
        form = rng.randrange(6)
        if form == 0:
            out.append(k)
        elif form == 1:
            out.append(k[: rng.randint(0, len(k))])
        elif form == 2:
            out.append(k + rng.choice(["", "a", "\x00", "é", "字", "\uffff"]))
        elif form == 3 and k:
            out.append(k[:-1] + chr(ord(k[-1]) + 1))
        elif form == 4 and k:
            out.append(k[:-1] + chr(max(ord(k[-1]) - 1, 0)))
        else:
            out.append("".join(rng.choice("ab漢é/") for _ in range(rng.randint(0, 4))))
    return out


@pytest.fixture(scope="module", params=[(c, b, routed) for c in CORPORA for b in BLOCKS for routed in (False, True)],
                ids=lambda p: f"{p[0]}-{p[1]}{'-routed' if p[2] else ''}")
def case(request):
    corpus, block, routed = request.param
    keys = CORPORA[corpus]
    d = DictIndex(reversed(keys), block=block)
    if routed:
        d.route_microblocks()
    return d, Oracle(keys), probes_of(keys, seed=block)


def test_exact_lookups(case):
    d, o, probes = case
    assert len(d) == len(o.keys) and d.block in BLOCKS
    for q in probes:
        want = o.id(q)
        assert d.id(q) == want, q
        assert d.get(q) == want and d.get(q, -1) == (-1 if want is None else want)
        assert d.contains(q) == (want is not None) == (q in d)
        if want is None:
            with pytest.raises(KeyError) as e:
                d[q]
            assert e.value.args == (q,)
        else:
            assert d[q] == want


def test_ordered_queries(case):
    d, o, probes = case
    for q in probes:
        assert d.lower_bound(q) == o.lower_bound(q), q
        assert d.successor(q) == o.successor(q), q
        assert d.predecessor(q) == o.predecessor(q), q
        assert d.prefix_id_range(q) == o.prefix_id_range(q), q
        assert d.prefix_count(q) == len(o.prefix(q)), q
        assert d.prefix(q, limit=7) == o.prefix(q, 7), q
        cp = o.common_prefix(q)
        assert d.common_prefix(q) == cp, q
        assert d.longest_prefix(q) == (cp[-1] if cp else None), q
    rng = random.Random(3)
    for _ in range(60):
        lo, hi = rng.choice(probes), rng.choice(probes)
        assert d.range_count(lo, hi) == max(0, o.lower_bound(hi) - o.lower_bound(lo))
        limit = rng.choice([None, 0, 1, 10])
        assert d.range(lo, hi, limit) == o.range(lo, hi, limit), (lo, hi, limit)
    assert d.prefix("") == o.prefix("") and d.prefix_id_range("") == (0, len(o.keys))


def test_keys_by_id_and_iteration(case):
    d, o, _ = case
    n = len(o.keys)
    assert [d.key(i) for i in range(n)] == o.keys
    assert d.key(n) is None and d.key(2**64 - 1) is None
    rng = random.Random(4)
    ids = list(range(n)) + [rng.randrange(n + 5) for _ in range(300)] + [2**64 - 1] + list(range(n - 1, -1, -7))
    assert d.keys_of(ids) == [o.keys[i] if i < n else None for i in ids]
    assert list(d) == list(zip(o.keys, range(n)))


@pytest.mark.parametrize("count", [0, 1, 31, 32, 33, 100])
def test_batched_forms_equal_single_lookups(case, count):
    np = pytest.importorskip("numpy")
    d, o, probes = case
    keys = (probes * 2)[:count]
    want = [d.id(q) for q in keys]
    assert d.ids_of(keys) == want
    packed = [MISSING if w is None else w for w in want]
    assert list(np.frombuffer(d.ids_of_bytes(keys), dtype=DictIndex.ID_DTYPE)) == packed
    out = np.full(count + 2, 7, dtype=DictIndex.ID_DTYPE)
    assert d.ids_into(keys, out) is None
    assert list(out) == packed + [7, 7]


def arrow_column(pa, elements):
    """A utf8 array from byte strings (None a null over the bytes b"a"), unvalidated, so it
    may hold elements that are not UTF-8."""
    data, offsets, valid = b"", [0], []
    for e in elements:
        data += b"a" if e is None else e
        offsets.append(len(data))
        valid.append(e is not None)
    bits = bytes(sum(1 << j for j in range(8) if i + j < len(valid) and valid[i + j]) for i in range(0, len(valid), 8))
    buffers = [pa.py_buffer(bits), pa.py_buffer(pa.array(offsets, pa.int32()).buffers()[1]), pa.py_buffer(data)]
    return pa.Array.from_buffers(pa.utf8(), len(elements), buffers, null_count=valid.count(False))


@pytest.mark.parametrize("count", [1, 31, 32, 33, 70])
def test_arrow_forms(case, count):
    pa = pytest.importorskip("pyarrow")
    np = pytest.importorskip("numpy")
    d, o, probes = case
    rng = random.Random(count)
    elements, want = [], []
    for i in range(count):
        form = rng.randrange(5)
        if form == 0:
            elements.append(None)  # spans b"a", a member in the mixed corpus
            want.append(MISSING)
        elif form == 1:
            elements.append(b"\xff" + rng.choice(o.keys).encode())
            want.append(MISSING)
        else:
            q = rng.choice(probes)
            elements.append(q.encode())
            want.append(MISSING if o.id(q) is None else o.id(q))
    column = arrow_column(pa, elements)
    assert list(np.frombuffer(d.ids_of_arrow(column), dtype=np.uint64)) == want
    chunked = pa.chunked_array([column.slice(0, count // 2), column.slice(count // 2, 0), column.slice(count // 2)])
    out = np.zeros(count, dtype=np.uint64)
    d.ids_into_arrow(chunked, out)
    assert list(out) == want


@pytest.mark.parametrize("corpus", sorted(CORPORA))
def test_loaded_indexes_answer_the_same(tmp_path, corpus):
    keys = CORPORA[corpus]
    d = DictIndex(keys, block=37)
    p = tmp_path / "d.bdx"
    d.save(p)
    probes = probes_of(keys, seed=9, count=150)
    o = Oracle(keys)
    for loaded in (DictIndex.from_bytes(d.to_bytes()), DictIndex.load(p), DictIndex.load_mmap(p),
                   DictIndex.load_mmap_verified(p), pickle.loads(pickle.dumps(DictIndex.load_mmap(p)))):
        assert [loaded.id(q) for q in probes] == [o.id(q) for q in probes]
        assert [loaded.lower_bound(q) for q in probes] == [o.lower_bound(q) for q in probes]
        assert [loaded.prefix(q, 3) for q in probes] == [o.prefix(q, 3) for q in probes]
        assert loaded.ids_of(probes) == [o.id(q) for q in probes]
        assert list(loaded) == list(zip(keys, range(len(keys))))


def test_the_empty_index():
    np = pytest.importorskip("numpy")
    d = DictIndex([])
    assert d.id("") is None and d.get("", 5) == 5 and "" not in d
    assert d.lower_bound("a") == 0 and d.successor("") is None and d.predecessor("z") is None
    assert d.range("", "z") == [] and d.range_count("", "z") == 0
    assert d.prefix("") == [] and d.prefix_count("") == 0 and d.prefix_id_range("") == (0, 0)
    assert d.common_prefix("abc") == [] and d.longest_prefix("abc") is None
    assert d.key(0) is None and d.keys_of([0, 1]) == [None, None]
    assert list(d) == [] and d.ids_of(["a"]) == [None]
    assert d.ids_of_bytes(["a", ""]) == np.array([MISSING, MISSING], dtype=np.uint64).tobytes()
    assert d.route_microblocks() == 0


def test_argument_conversions():
    d = DictIndex(["a", "b", "c"])
    assert d.ids_of([]) == [] and d.ids_of_bytes([]) == b""
    assert d.range("b", "a") == [] and d.range("a", "z", limit=0) == []
    assert d.range(lo="a", hi="z", limit=None) == [("a", 0), ("b", 1), ("c", 2)]
    with pytest.raises(TypeError, match="key"):
        5 in d
    with pytest.raises(OverflowError):
        d.key(-1)
    with pytest.raises(OverflowError):
        d.key(2**64)
    with pytest.raises(TypeError, match="id"):
        d.key("0")
    with pytest.raises(TypeError, match="ids"):
        d.keys_of("01")
    with pytest.raises(OverflowError):
        d.keys_of([0, -1])
    for call, name in [(lambda: d.lower_bound(b"a"), "key"), (lambda: d.successor(1), "query"),
                       (lambda: d.range("a", None), "hi"), (lambda: d.range("a", "b", "3"), "limit"),
                       (lambda: d.prefix(None), "prefix"), (lambda: d.common_prefix(1.0), "query"),
                       (lambda: d.ids_of("abc"), "keys"), (lambda: d.ids_of_arrow(["a"]), "column")]:
        with pytest.raises(TypeError, match=name):
            call()
    with pytest.raises(OverflowError):
        d.prefix("a", limit=-1)
    with pytest.raises(BufferError, match="out is read-only"):
        d.ids_into([], b"\0" * 8)
    assert d.ids_into([], bytearray(8)) is None


def test_route_microblocks_derives_once():
    keys = CORPORA["mixed"]
    assert DictIndex(keys, block=1).route_microblocks() == 0
    d = DictIndex(keys, block=256)
    size = d.route_microblocks()
    assert size > 0 and size % 8 == 0 and d.route_microblocks() == size
    # One word per microblock start of every block.
    assert size // 8 % ((len(keys) + 255) // 256) == 0


def test_docstrings_and_signatures():
    assert DictIndex.__text_signature__ == "(items, block=256)"
    assert DictIndex.block.__doc__ == "Keys per block, as given at build time."
    it_type = type(iter(DictIndex([])))
    assert it_type.__name__ == "DictIndexIterator" and it_type.__module__ == "quembrel._core"
    assert it_type.__doc__.startswith("Lazy `(key, id)` iterator over a `DictIndex`")
    assert _core.DictIndexIterator is it_type
    assert _core.__all__.index("DictIndexIterator") == _core.__all__.index("DictIndex") + 1
    signatures = {
        "is_empty": "($self)", "contains": "($self, key)", "id": "($self, key)", "get": "($self, key, default=None)",
        "key": "($self, id)", "keys_of": "($self, ids)", "lower_bound": "($self, key)",
        "successor": "($self, query)", "predecessor": "($self, query)", "range": "($self, lo, hi, limit=None)",
        "range_count": "($self, lo, hi)", "prefix": "($self, prefix, limit=None)",
        "prefix_count": "($self, prefix)", "prefix_id_range": "($self, prefix)",
        "common_prefix": "($self, query)", "longest_prefix": "($self, query)", "ids_of": "($self, keys)",
        "ids_of_bytes": "($self, keys)", "ids_into": "($self, keys, out)", "ids_of_arrow": "($self, column)",
        "ids_into_arrow": "($self, column, out)", "route_microblocks": "($self)",
    }
    for name, sig in signatures.items():
        assert getattr(DictIndex, name).__text_signature__ == sig, name
    assert DictIndex.id.__doc__ == "Rank of `key`, or `None` if absent."
    assert DictIndex.contains.__doc__ in ("", None)
    assert DictIndex.range_count.__doc__ == "How many keys satisfy `lo <= key < hi`, without decoding any of them."
    with pytest.raises(TypeError):
        it_type()
    with pytest.raises(TypeError):
        pickle.dumps(iter(DictIndex(["a"])))


def test_iterators_are_independent_and_end_for_good():
    keys = [f"k{i:05}" for i in range(2500)]
    d = DictIndex(keys, block=32)
    a, b = iter(d), iter(d)
    assert iter(a) is a
    assert next(a) == ("k00000", 0)
    assert list(b) == [(k, i) for i, k in enumerate(keys)]
    rest = list(a)
    assert rest == [(k, i) for i, k in enumerate(keys)][1:]
    with pytest.raises(StopIteration):
        next(a)
    del d
    c = iter(DictIndex(keys))
    gc.collect()
    assert next(c) == ("k00000", 0)  # the iterator holds its index


def test_gc_callback_reentering_next_does_not_deadlock():
    keys = [f"key{i:04}" for i in range(3000)]
    it = iter(DictIndex(keys, block=32))
    seen, reentered = [], []
    depth = [0]

    def callback(phase, info):
        if phase == "start" and depth[0] == 0:
            depth[0] += 1
            try:
                reentered.append(next(it, None))
            finally:
                depth[0] -= 1

    old = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1, 10**6, 10**6)
    try:
        for pair in it:
            seen.append(pair)
            if len(seen) > 5000:
                break
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(callback)
    assert any(p is not None for p in reentered)
    got = sorted(p for p in seen + reentered if p is not None)
    assert got == [(k, i) for i, k in enumerate(keys)]


def test_threads_share_an_iterator():
    keys = [f"t{i:05}" for i in range(20000)]
    it = iter(DictIndex(keys, block=64))
    parts = [[] for _ in range(4)]

    def drain(part):
        for pair in it:
            part.append(pair)

    threads = [threading.Thread(target=drain, args=(p,)) for p in parts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    got = sorted(p for part in parts for p in part)
    assert got == [(k, i) for i, k in enumerate(keys)]


def test_an_internal_failure_leaves_the_iterator_broken(probe):
    fail = getattr(_core, "_dict_iterator_failure_probe")
    it = iter(DictIndex(["a", "b"]))
    assert next(it) == ("a", 0)
    with pytest.raises(BaseException) as info:
        fail(it)
    assert not isinstance(info.value, Exception)
    for _ in range(2):
        with pytest.raises(BaseException, match="left unusable") as info:
            next(it)
        assert not isinstance(info.value, Exception)
    assert list(iter(DictIndex(["a", "b"]))) == [("a", 0), ("b", 1)]
