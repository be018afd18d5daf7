"""plan(): the result dict, needs and objectives, their errors and notes, and the
measured/modelled threshold."""
import collections.abc
import random

import pytest

from quembrel._core import plan

KEYLESS = {"CompactHashIndex", "ClosedHashIndex"}
OPS = ("hits", "misses", "reverse", "prefix", "common_prefix", "longest_prefix", "batch")


def keys_of(n, seed=0):
    rng = random.Random(seed)
    out = set()
    while len(out) < n:
        out.add("".join(rng.choice("abcdéf") for _ in range(rng.randint(1, 12))))
    return list(out)


def kinds(result):
    return [(e["kind"], e["block"]) for e in result["estimates"]]


def test_result_dict_keys_and_types():
    r = plan(keys_of(300))
    assert list(r) == ["keys", "mean_length", "mean_lcp", "best", "estimates", "close", "thin", "text"]
    assert type(r["keys"]) is int and r["keys"] == 300
    assert type(r["mean_length"]) is float and type(r["mean_lcp"]) is float
    assert type(r["close"]) is bool and type(r["thin"]) is bool and type(r["text"]) is str
    assert r["best"] == r["estimates"][0]
    for e in r["estimates"]:
        assert list(e) == ["kind", "bytes", "bytes_per_key", "block", "measured", "nanos"]
        assert type(e["bytes"]) is int and type(e["nanos"]) is float and e["measured"] is True
        assert e["bytes_per_key"] == e["bytes"] / 300
        assert (e["block"] is None) == (e["kind"] != "DictIndex")
    # Memory ranks by bytes, and the report lists the same ranking.
    assert [e["bytes"] for e in r["estimates"]] == sorted(e["bytes"] for e in r["estimates"])
    lines = r["text"].splitlines()
    assert lines[0].endswith("ranked by size")
    assert [line[2:].split()[0] for line in lines[1:8]] == [e["kind"] for e in r["estimates"]]
    assert lines[1].startswith("* ") and all(line.startswith("  ") for line in lines[2:8])


def test_empty_and_duplicates():
    r = plan([])
    assert (r["keys"], r["mean_length"], r["mean_lcp"]) == (0, 0.0, 0.0)
    assert all(e["bytes_per_key"] == 0.0 and e["bytes"] > 0 for e in r["estimates"])
    assert r["text"].startswith("0 keys, mean length 0.0, mean shared prefix 0.0, ranked by size\n")
    keys = keys_of(200, 3)
    twice = plan(keys + keys[:50])
    assert twice["keys"] == 200
    assert twice == plan(list(reversed(keys)))
    assert plan(iter(keys))["keys"] == 200


@pytest.mark.parametrize("needs, want", [
    ({}, ["CompactHashIndex", "ClosedHashIndex", "PerfectHashIndex", "StringIndex", "DictIndex"]),
    ({"exact": True}, ["PerfectHashIndex", "StringIndex", "DictIndex"]),
    ({"reverse": True}, ["PerfectHashIndex", "StringIndex", "DictIndex"]),
    ({"reverse": True, "prefix": True}, ["StringIndex", "DictIndex"]),
    ({"ordered": True}, ["StringIndex", "DictIndex"]),
    ({"fuzzy": True, "reverse": True, "prefix": True}, ["StringIndex"]),
])
def test_needs_choose_the_candidates(needs, want):
    r = plan(keys_of(100), **needs)
    assert sorted({e["kind"] for e in r["estimates"]}) == sorted(want)


def test_workload_objectives():
    keys = keys_of(500, 1)
    mix = plan(keys, objective={"hits": 9, "misses": 1, "batch": 16})
    assert "ranked by workload (hits 9, misses 1, batch 16)\n" in mix["text"]
    assert [e["nanos"] for e in mix["estimates"]] == sorted(e["nanos"] for e in mix["estimates"])

    # An empty mapping is a workload of single lookups: the latency figures.
    empty = plan(keys, objective={})
    latency = plan(keys, objective="latency")
    assert "ranked by latency\n" in empty["text"]
    assert kinds(empty) == kinds(latency)
    assert [e["nanos"] for e in empty["estimates"]] == [e["nanos"] for e in latency["estimates"]]

    # A reverse weight adds the reverse need; the keyless kinds drop out.
    assert not KEYLESS & {e["kind"] for e in plan(keys, objective={"reverse": 1})["estimates"]}
    assert KEYLESS <= {e["kind"] for e in plan(keys, objective={"hits": 1})["estimates"]}

    # Any Mapping, not only a dict; 2**32 - 1 is the largest batch.
    class Weights(collections.abc.Mapping):
        def __init__(self, d):
            self.d = d

        def __getitem__(self, k):
            return self.d[k]

        def __iter__(self):
            return iter(self.d)

        def __len__(self):
            return len(self.d)

    assert plan(keys, objective=Weights({"batch": 2**32 - 1}))["text"].count("latency (batch 4294967295)") == 1
    assert "balance" in plan(keys, objective="balanced")["text"].splitlines()[0]


@pytest.mark.parametrize("objective, exc, message", [
    ("Memory", ValueError, "objective: `Memory` is not one of memory / latency / balanced"),
    (None, TypeError, "objective: a name, or a mapping from operation to weight"),
    (["hits"], TypeError, "objective: a name, or a mapping from operation to weight"),
    ({"hit": 1}, ValueError,
     "objective: `hit` is not one of hits / misses / reverse / prefix / common_prefix / longest_prefix / batch"),
    ({"hits": -1}, ValueError, "objective: `hits` is not a whole number of 0 or more"),
    ({"hits": 1.5}, ValueError, "objective: `hits` is not a whole number of 0 or more"),
    ({"hits": "3"}, ValueError, "objective: `hits` is not a whole number of 0 or more"),
    ({"misses": 2**64}, ValueError, "objective: `misses` is not a whole number of 0 or more"),
    ({"batch": 2**32}, ValueError, "objective: `batch` is past what a batch can hold"),
    ({1: 1}, TypeError, "objective: an operation is named by a string"),
])
def test_objective_errors_carry_their_note(objective, exc, message):
    consumed = []

    def keys():
        consumed.append(True)
        yield "a"

    with pytest.raises(exc) as info:
        plan(keys(), objective=objective)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'objective'"]
    assert not consumed, "the keys are not read before the objective is"


def test_need_errors_and_mapping_failures():
    with pytest.raises(TypeError) as info:
        plan(["a"], reverse=1)
    assert info.value.__notes__ == ["while processing 'reverse'"]
    with pytest.raises(TypeError):
        plan(["a"], True)  # needs are keyword-only

    class Broken(collections.abc.Mapping):
        def __getitem__(self, k):
            raise KeyError(k)

        def __iter__(self):
            raise RuntimeError("no items")

        def __len__(self):
            return 1

    with pytest.raises(RuntimeError):
        plan(["a"], objective=Broken())
    with pytest.raises(TypeError) as info:
        plan([1])
    assert info.value.__notes__ == ["while processing 'keys'"]


def test_measured_up_to_the_limit_modelled_past():
    keys = [f"{i:07d}" for i in range(100_001)]
    at = plan(keys[:100_000])
    assert at["keys"] == 100_000
    assert all(e["measured"] for e in at["estimates"]) and not at["thin"]
    past = plan(keys)
    assert past["keys"] == 100_001
    assert not any(e["measured"] for e in past["estimates"])
    # Seven-digit numbers leave a suffix of about one byte: a thin corpus once sampled.
    assert past["mean_length"] - past["mean_lcp"] < 2.0 and past["thin"]
    assert "estimated" in past["text"] and "too short for a sampled compression ratio" in past["text"]
