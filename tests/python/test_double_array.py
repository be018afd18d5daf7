"""DoubleArrayIndex: queries against brute force, persistence, arguments and limits."""
import pickle
import random

import pytest

from quembrel._core import DoubleArrayIndex

ALPHABET = "abcde" + "éαß日" + "\uffff" + "\U00010000\U0001f642\U0010ffff"


def random_keys(n, seed, max_len=7):
    rng = random.Random(seed)
    # Skewed towards the first letters, so keys share prefixes as words do.
    return ["".join(ALPHABET[min(rng.randrange(len(ALPHABET)), rng.randrange(len(ALPHABET)))]
                    for _ in range(rng.randrange(max_len + 1))) for _ in range(n)]


def word_keys(n, seed):
    rng = random.Random(seed)
    onsets = ["", "b", "br", "ch", "d", "gr", "k", "l", "m", "qu", "s", "sch", "st", "tr", "ž", "ł"]
    vowels = ["a", "e", "i", "o", "u", "ei", "é", "ä", "ö", "ü"]
    suffixes = ["", "", "s", "ed", "ing", "er", "ung", "lich"]
    return ["".join(rng.choice(onsets) + rng.choice(vowels) for _ in range(rng.randint(1, 4)))
            + rng.choice(suffixes) for _ in range(n)]


class Oracle:
    def __init__(self, keys):
        self.ids = {k: i for i, k in enumerate(sorted(set(keys), key=lambda s: s.encode()))}

    def common_prefix(self, q):
        return [(q[:i], self.ids[q[:i]]) for i in range(len(q) + 1) if q[:i] in self.ids]

    def occurrences(self, text):
        return [(s, e, self.ids[text[s:e]]) for s in range(len(text)) for e in range(s + 1, len(text) + 1)
                if text[s:e] in self.ids]


@pytest.fixture(scope="module", params=["random", "words", "words-and-empty"])
def keys(request):
    if request.param == "random":
        return random_keys(1500, 1)
    words = word_keys(3000, 2)
    return words + [""] if request.param == "words-and-empty" else words


def probes_of(keys, seed):
    rng = random.Random(seed)
    out = list(keys[:400]) + [k + "a" for k in keys[:100]] + [k[:-1] for k in keys[:100]]
    out += [k + "\U00010001" for k in keys[:50]]  # past U+FFFF and in no key
    out += random_keys(300, seed + 1, 10) + ["", "\ufffe", "zzz"]
    rng.shuffle(out)
    return out


def test_queries_against_brute_force(keys):
    index = DoubleArrayIndex(keys)
    oracle = Oracle(keys)
    assert len(index) == len(oracle.ids)
    probes = probes_of(keys, 3)
    assert index.ids_of(probes) == [oracle.ids.get(q) for q in probes]
    for q in probes:
        expected = oracle.ids.get(q)
        assert index.id(q) == expected
        assert index.get(q, -1) == (-1 if expected is None else expected)
        assert (q in index) is (expected is not None) and index.contains(q) is (expected is not None)
        prefixes = oracle.common_prefix(q)
        assert index.common_prefix(q) == prefixes
        assert index.longest_prefix(q) == (prefixes[-1] if prefixes else None)
    rng = random.Random(4)
    for parts in [1, 3, 10, 80]:
        text = "".join(rng.choice(keys) + rng.choice(["", " ", "\u3000", "x"]) for _ in range(parts))
        found = index.occurrences(text)
        assert found == oracle.occurrences(text)
        assert all(text[s:e] in oracle.ids for s, e, _ in found)


def test_ids_are_the_sorted_ranks():
    keys = word_keys(5000, 5) + random_keys(500, 6)
    ranked = sorted(set(keys), key=lambda s: s.encode())
    assert DoubleArrayIndex(keys).ids_of(ranked) == list(range(len(ranked)))


def test_worked_cases():
    abc = DoubleArrayIndex(["a", "ab", "abc"])
    assert abc.common_prefix("abcd") == [("a", 0), ("ab", 1), ("abc", 2)]
    assert abc.longest_prefix("abcd") == ("abc", 2)
    assert abc.id("abcd") is None and abc.id("ab") == 1
    assert DoubleArrayIndex(["ab", "b"]).occurrences("abab") == [(0, 2, 0), (1, 2, 1), (2, 4, 0), (3, 4, 1)]
    # Keys longer than the result's caches of ints, matched at offsets that collide in them.
    long_key = "x" * 1024
    text = "x" * 2100
    found = DoubleArrayIndex([long_key, "x" * 2048, "x"]).occurrences(text)
    assert found == Oracle([long_key, "x" * 2048, "x"]).occurrences(text)
    assert all(e - s in (1, 1024, 2048) for s, e, _ in found)
    ab = DoubleArrayIndex(["ab"])
    assert ab.occurrences("éab") == [(1, 3, 0)]
    assert ab.occurrences("\U0001f642ab") == [(1, 3, 0)]


def test_empty_index_and_the_empty_key():
    empty = DoubleArrayIndex([])
    assert len(empty) == 0 and empty.is_empty()
    assert len(empty.to_bytes()) == 64 == empty.serialized_len()
    assert empty.id("") is None and empty.id("a") is None
    only = DoubleArrayIndex([""])
    assert len(only) == 1 and not only.is_empty()
    assert only.id("") == 0 and "" in only
    assert only.common_prefix("x") == [("", 0)]
    assert only.longest_prefix("") == ("", 0)
    assert only.occurrences("x") == []
    assert len(only.to_bytes()) == 64


def test_order_and_repeats_do_not_change_the_blob():
    index = DoubleArrayIndex(["b", "a", "b"])
    assert index.to_bytes() == DoubleArrayIndex(["a", "b"]).to_bytes()
    assert index.id("a") == 0 and index.id("b") == 1
    assert DoubleArrayIndex(iter(["b", "a"])).to_bytes() == index.to_bytes()


def test_subscription_and_get():
    index = DoubleArrayIndex(["a", "b"])
    assert index["b"] == 1
    with pytest.raises(KeyError) as info:
        index["zz"]
    assert info.value.args == ("zz",)
    assert index.get("zz") is None and index.get("zz", 7) == 7 and index.get("zz", default=7) == 7
    assert index.ids_of(["a", "zz"]) == [0, None]


def test_persistence_round_trips(tmp_path):
    keys = word_keys(2000, 8)
    index = DoubleArrayIndex(keys)
    blob = index.to_bytes()
    path = tmp_path / "words.bda"
    assert index.save(path) is None
    assert path.read_bytes() == blob
    loader, args = index.__reduce__()
    assert loader == DoubleArrayIndex.from_bytes and args == (blob,)
    mapped = DoubleArrayIndex.load_mmap(path)
    for copy in (DoubleArrayIndex.from_bytes(blob), DoubleArrayIndex.load(str(path)), mapped,
                 pickle.loads(pickle.dumps(index)), pickle.loads(pickle.dumps(mapped))):
        assert type(copy) is DoubleArrayIndex
        assert copy.to_bytes() == blob
        assert copy.ids_of(keys) == index.ids_of(keys)
    assert DoubleArrayIndex.from_bytes(type("B", (bytes,), {})(blob)).to_bytes() == blob


def test_a_flipped_section_byte(tmp_path):
    index = DoubleArrayIndex(["a", "ab"])
    blob = bytearray(index.to_bytes())
    # The code table ends the blob; b's label 2 becomes 0, which the structure allows.
    blob[64 + 8 * 4 + 2 * ord("b")] = 0
    with pytest.raises(ValueError) as info:
        DoubleArrayIndex.from_bytes(bytes(blob))
    assert str(info.value) == "format error: payload checksum mismatch"
    path = tmp_path / "damaged.bda"
    path.write_bytes(blob)
    with pytest.raises(ValueError, match="^format error: payload checksum mismatch$"):
        DoubleArrayIndex.load(path)
    mapped = DoubleArrayIndex.load_mmap(path)
    assert mapped.id("a") == 0 and mapped.id("ab") is None
    # A flip the structure refuses is refused by the mapped load as well.
    blob[64 + 8 * 4 + 2 * ord("b")] = 9
    path.write_bytes(blob)
    with pytest.raises(ValueError, match="^format error: double-array: a code-table label past the largest$"):
        DoubleArrayIndex.load_mmap(path)


def test_file_errors_are_os_errors(tmp_path):
    for load in (DoubleArrayIndex.load, DoubleArrayIndex.load_mmap):
        with pytest.raises(OSError, match="^io error: "):
            load(tmp_path / "missing.bda")
    with pytest.raises(OSError, match="^io error: "):
        DoubleArrayIndex(["a"]).save(tmp_path / "no-such-dir" / "x.bda")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("call, argument", [
    (lambda i: i.id(1), "key"), (lambda i: i.get(None), "key"), (lambda i: i.contains(b"a"), "key"),
    (lambda i: i.common_prefix(1), "query"), (lambda i: i.longest_prefix(1), "query"),
    (lambda i: i.occurrences(b"a"), "text"), (lambda i: i.save(1), "path"),
    (lambda i: DoubleArrayIndex.from_bytes(bytearray(b"BDA1")), "data"),
    (lambda i: DoubleArrayIndex.load(1), "path"), (lambda i: DoubleArrayIndex.load_mmap(None), "path"),
])
def test_type_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(DoubleArrayIndex(["a"]))


def test_batched_keys_refuse_a_str_and_non_str_items():
    index = DoubleArrayIndex(["a"])
    with pytest.raises(TypeError):
        index.ids_of("a")
    with pytest.raises(TypeError):
        index.ids_of(["a", 1])
    with pytest.raises(TypeError):
        DoubleArrayIndex(["a", 1])
    with pytest.raises(TypeError):
        DoubleArrayIndex(5)


def test_hostile_bytes_raise_value_errors():
    with pytest.raises(ValueError, match="^format error: bad magic or truncated header$"):
        DoubleArrayIndex.from_bytes(b"BDA1" + bytes(59))
    blob = DoubleArrayIndex(word_keys(50, 9)).to_bytes()
    for cut in range(64, len(blob), 37):
        with pytest.raises(ValueError, match="section lengths"):
            DoubleArrayIndex.from_bytes(blob[:cut])


def test_more_than_65535_distinct_characters():
    chars = [chr(c) for c in range(1, 0x11000) if not 0xD800 <= c < 0xE000]
    DoubleArrayIndex(chars[:65535])
    with pytest.raises(ValueError) as info:
        DoubleArrayIndex(chars[:65536])
    assert str(info.value) == "format error: double-array: more than 65 535 distinct characters; labels are 16 bits"


def test_signatures_and_docs():
    assert DoubleArrayIndex.__module__ == "quembrel._core"
    assert DoubleArrayIndex.__text_signature__ == "(items)"
    assert DoubleArrayIndex.__doc__.startswith("Character-wise double-array trie for dictionary matching")
    signatures = {
        "is_empty": "($self)", "id": "($self, key)", "contains": "($self, key)",
        "get": "($self, key, default=None)", "ids_of": "($self, keys)", "common_prefix": "($self, query)",
        "occurrences": "($self, text)", "longest_prefix": "($self, query)", "to_bytes": "($self)",
        "serialized_len": "($self)", "__reduce__": "($self)", "from_bytes": "(data)", "save": "($self, path)",
        "load": "(path)", "load_mmap": "(path)",
    }
    for name, signature in signatures.items():
        assert getattr(DoubleArrayIndex, name).__text_signature__ == signature, name
    assert DoubleArrayIndex.id.__doc__ == "Id of `key`, or `None` if absent."
    assert "caller's contract" in DoubleArrayIndex.load_mmap.__doc__
    for absent in ("ID_DTYPE", "MISSING_ID", "key", "keys_of", "ids_of_bytes", "load_mmap_verified", "__iter__"):
        assert not hasattr(DoubleArrayIndex, absent), absent
