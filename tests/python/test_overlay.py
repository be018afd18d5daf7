"""Overlay: edits over a frozen base with stable ids, compaction, the OVL2 blob, the loaders, the lock."""

import os
import pickle
import random
import struct
import sys
import threading

import pytest

from quembrel import _core
from quembrel._core import CompactHashIndex, Overlay, PerfectHashIndex, StringIndex

from conftest import with_transducer_checksum, words

NO_KEYS = (
    "a CompactHashIndex stores no keys, so an overlay over it has no key(), keys(), compact(), "
    "compact_to_file() or compact_with_remap()"
)
ALL_ONES = 2**64 - 1
BASES = [StringIndex, PerfectHashIndex, CompactHashIndex]
KEY_BASES = [StringIndex, PerfectHashIndex]


def make(cls, keys):
    return cls(keys)


def hook(name):
    h = getattr(_core, name, None)
    if h is None:
        pytest.skip("module built without QUEMBREL_TEST_HOOKS")
    return h


def fnv_sealed(header):
    a = 0xCBF29CE484222325
    for b in header:
        a = ((a ^ b) * 0x100000001B3) % 2**64
    a ^= a >> 30
    a = (a * 0xBF58476D1CE4E5B9) % 2**64
    a ^= a >> 27
    a = (a * 0x94D049BB133111EB) % 2**64
    a ^= a >> 31
    return a & 0xFFFFFFFF


def reseal(blob):
    """Header checksum over bytes 0..44 (the payload checksum left as it is)."""
    blob = bytearray(blob)
    blob[45:49] = struct.pack("<I", fnv_sealed(blob[:45]))
    return bytes(blob)


# ---- the class ------------------------------------------------------------------------


def test_class_surface():
    assert Overlay.__module__ == "quembrel"
    assert Overlay.__name__ == Overlay.__qualname__ == "Overlay"
    assert Overlay.__doc__ == ""
    assert Overlay.__text_signature__ == "(index)"
    assert not hasattr(Overlay, "ID_DTYPE") and not hasattr(Overlay, "MISSING_ID")
    order = ["is_empty", "id_space", "id", "contains", "get", "add", "remove", "retire_id", "key", "keys",
             "compact", "compact_to_file", "compact_with_remap", "base", "to_bytes", "save", "from_bytes",
             "__reduce__", "from_untrusted_bytes", "load", "load_untrusted"]
    own = [name for name in vars(Overlay) if name in order]
    assert own == order
    with pytest.raises(TypeError, match="Overlay takes a StringIndex, a PerfectHashIndex or a CompactHashIndex"):
        Overlay(["a"])


@pytest.mark.parametrize("cls", BASES)
def test_acceptance_walk(cls):
    base = make(cls, ["a", "b", "c"])
    o = Overlay(base)
    assert len(o) == o.id_space() == 3 and not o.is_empty()
    assert [o.id(k) for k in "abc"] == [base.id(k) for k in "abc"]
    assert o.add("b") == base.id("b") and o.id_space() == 3
    assert o.add("d") == 3 and o.id_space() == 4 and len(o) == 4
    assert o.remove("d") is True and o.remove("d") is False
    assert o.id("d") is None and "d" not in o and len(o) == 3 and o.id_space() == 4
    with pytest.raises(KeyError) as info:
        o["d"]
    assert info.value.args == ("d",)
    assert o.add("d") == 3 and len(o) == 4  # revived with its old id
    assert o.retire_id(4) is False and o.retire_id(o.id("a")) is True and o.retire_id(o.id_space()) is False
    assert o.add("a") == base.id("a")
    assert o.get("zz") is None and o.get("zz", -1) == -1 and o.get("zz", None) is None
    assert o["d"] == 3 and o.contains("d") and "d" in o
    with pytest.raises(TypeError):
        1 in o
    with pytest.raises(OverflowError):
        o.retire_id(-1)
    b1, b2 = o.base(), o.base()
    assert type(b1) is cls and b1 is not b2 and b1.to_bytes() == base.to_bytes()
    if cls is CompactHashIndex:
        for call in (lambda: o.key(0), lambda: o.key(99), o.keys, o.compact, o.compact_with_remap,
                     lambda: o.compact_to_file("never-written")):
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == NO_KEYS
        assert not os.path.exists("never-written")
    else:
        assert o.keys() == sorted("abc", key=base.id) + ["d"]
        assert o.key(3) == "d" and o.key(4) is None
        with pytest.raises(OverflowError):
            o.key(-1)


def test_compact_key_errors_on_an_empty_overlay():
    o = Overlay(CompactHashIndex([]))
    with pytest.raises(TypeError, match="stores no keys"):
        o.key(5)
    with pytest.raises(TypeError, match="stores no keys"):
        o.keys()


def test_subclass_instances_are_accepted_and_base_is_the_module_class():
    class Sub(PerfectHashIndex):
        pass

    o = Overlay(Sub(["x", "y"]))
    assert type(o.base()) is PerfectHashIndex
    blob = o.to_bytes()
    for bad in (Sub, Sub(["x"]), PerfectHashIndex(["x"]), int):
        with pytest.raises(TypeError, match="base"):
            Overlay.from_bytes(blob, bad)
    with pytest.raises(TypeError, match="data"):
        Overlay.from_bytes(bytearray(blob), PerfectHashIndex)

    class Blob(bytes):
        pass

    assert Overlay.from_bytes(Blob(blob), PerfectHashIndex).id("y") == o.id("y")


# ---- ids against a model --------------------------------------------------------------


@pytest.mark.parametrize("cls, fingerprints", [(PerfectHashIndex, False), (PerfectHashIndex, True), (StringIndex, None)])
def test_ids_stay_stable_and_compaction_remaps_every_live_key(cls, fingerprints):
    rng = random.Random(5)
    base_keys = words(300, seed=11)
    o = Overlay(StringIndex(base_keys) if cls is StringIndex else PerfectHashIndex(base_keys, fingerprints=fingerprints))
    issued = {k: o.id(k) for k in base_keys}
    live = set(base_keys)
    pool = base_keys + words(300, seed=12, prefix="+")
    for _ in range(3000):
        k = rng.choice(pool)
        op = rng.random()
        if op < 0.5:
            before = o.id_space()
            got = o.add(k)
            assert got == issued.setdefault(k, before)
            live.add(k)
        elif op < 0.8:
            assert o.remove(k) == (k in live)
            live.discard(k)
        elif k in issued:
            assert o.retire_id(issued[k]) == (k in live)
            live.discard(k)
    assert len(o) == len(live)
    for k, i in issued.items():
        assert o.id(k) == (i if k in live else None)
    assert sorted(o.keys()) == sorted(live)
    assert o.keys() == sorted(live, key=issued.__getitem__)

    fresh, remap = o.compact_with_remap()
    assert len(remap) == 8 * o.id_space()
    items = struct.unpack(f"={o.id_space()}Q", remap)
    assert sorted(x for x in items if x != ALL_ONES) == list(range(len(live)))
    for k, i in issued.items():
        assert items[i] == (fresh.id(k) if k in live else ALL_ONES)
    assert len(fresh) == fresh.id_space() == len(live)
    if cls is StringIndex:  # the fresh ids are the live keys' ranks in byte order
        assert [fresh.id(k) for k in sorted(live)] == list(range(len(live)))
        assert list(fresh.base()) == [(k, i) for i, k in enumerate(sorted(live))]
    else:
        assert fresh.base().has_fingerprints() is fingerprints
    plain = o.compact()
    assert sorted(plain.keys()) == sorted(live) and len(o) == len(live)


@pytest.mark.parametrize("cls", KEY_BASES)
def test_everything_retired_compacts_to_empty(cls, tmp_path):
    o = Overlay(cls(["a", "b"]))
    o.add("c")
    for i in range(3):
        o.retire_id(i)
    assert o.is_empty() and o.keys() == []
    fresh, remap = o.compact_with_remap()
    assert fresh.is_empty() and len(fresh.base()) == 0
    assert remap == struct.pack("=3Q", ALL_ONES, ALL_ONES, ALL_ONES)
    assert o.compact_to_file(tmp_path / "empty") == 0
    assert len(cls.load(tmp_path / "empty")) == 0


@pytest.mark.parametrize("cls", KEY_BASES)
def test_compact_to_file(cls, tmp_path):
    o = Overlay(cls(["c", "b", "a"]))
    o.add("d")
    o.remove("a")
    path = tmp_path / "out"
    assert o.compact_to_file(path) == 3
    index = cls.load(path)
    assert sorted(index.keys_of(range(3))) == ["b", "c", "d"]
    assert path.read_bytes() == cls(["b", "c", "d"]).to_bytes()
    with pytest.raises(ValueError, match="bad overlay magic or truncated header"):
        Overlay.load(path, cls)
    with pytest.raises(OSError):
        o.compact_to_file(tmp_path / "missing" / "x")
    assert not (tmp_path / "missing").exists()


# ---- the blob -------------------------------------------------------------------------


@pytest.mark.parametrize("cls", BASES)
def test_blob_lengths_and_round_trips(cls, tmp_path):
    base = make(cls, words(100, seed=3))
    o = Overlay(base)
    assert len(o.to_bytes()) == 49 + len(base.to_bytes()) == 49 + base.serialized_len()
    o.add("new one")
    o.add("ünïcode")
    o.retire_id(1000 if cls is not CompactHashIndex else 101)  # beyond the id space: nothing
    o.retire_id(101)
    blob = o.to_bytes()
    added = (4 + len("new one")) + (4 + len("ünïcode".encode()))
    assert len(blob) == 49 + len(base.to_bytes()) + added + 8 * 2
    assert blob[:4] == b"OVL2" and blob[4] == BASES.index(cls) + 1
    assert struct.unpack_from("<QQQQ", blob, 5) == (len(base.to_bytes()), 2, added, 2)
    assert blob[49:49 + len(base.to_bytes())] == base.to_bytes()
    o.save(tmp_path / "o.ovl")
    assert (tmp_path / "o.ovl").read_bytes() == blob
    for loader in (lambda: Overlay.from_bytes(blob, cls), lambda: Overlay.from_untrusted_bytes(blob, cls),
                   lambda: Overlay.load(tmp_path / "o.ovl", cls), lambda: Overlay.load_untrusted(str(tmp_path / "o.ovl"), cls)):
        back = loader()
        assert back.id_space() == o.id_space() and len(back) == len(o)
        assert back.id("new one") == 100 and back.id("ünïcode") is None
        assert back.to_bytes() == blob
    for other in BASES:
        if other is not cls:
            with pytest.raises(ValueError, match="^format error: overlay blob was written over a different base index$"):
                Overlay.from_bytes(blob, other)


def test_tombstone_words_past_a_thousand_ids():
    o = Overlay(PerfectHashIndex(words(1100, seed=4)))
    base_len = len(o.base().to_bytes())
    assert o.retire_id(1000)
    assert len(o.to_bytes()) == 49 + base_len + 8 * 16
    back = Overlay.from_bytes(o.to_bytes(), PerfectHashIndex)
    assert back.retire_id(5)
    assert len(back.to_bytes()) == 49 + base_len + 8 * 16
    assert len(back) == 1098


def test_loader_messages_in_order(tmp_path):
    o = Overlay(PerfectHashIndex(["a", "b"]))
    o.add("c")
    o.retire_id(0)
    good = o.to_bytes()

    def err(blob, base=PerfectHashIndex):
        with pytest.raises(ValueError) as info:
            Overlay.from_bytes(blob, base)
        return str(info.value)

    magic = "format error: bad overlay magic or truncated header"
    assert err(good[:3]) == magic
    assert err(good[:48]) == magic
    assert err(b"OVL1" + good[4:20]) == magic
    assert err(b"XVL2" + good[4:]) == magic
    assert err(good[:10] + bytes([good[10] ^ 1]) + good[11:]) == "format error: overlay header checksum mismatch"
    assert err(good[:-1] + bytes([good[-1] ^ 1])) == "format error: overlay payload checksum mismatch"
    assert err(good, CompactHashIndex) == "format error: overlay blob was written over a different base index"
    big = reseal(good[:5] + struct.pack("<Q", len(good)) + good[13:])
    assert err(big) == "format error: overlay base blob out of range"
    with pytest.raises(TypeError, match=r"the class itself"):
        Overlay.from_bytes(good, type("Sub", (PerfectHashIndex,), {}))
    with pytest.raises(OSError) as info:
        Overlay.load(tmp_path / "absent", PerfectHashIndex)
    assert "os error" in str(info.value) and not str(info.value).startswith("io error")
    with pytest.raises(TypeError):
        Overlay.load(tmp_path / "absent", PerfectHashIndex(["a"]))  # refused before the file is opened


def test_ovl1_reads_and_resaves_as_ovl2():
    base = PerfectHashIndex(["a", "b", "c"])
    o = Overlay(base)
    o.add("x")
    o.add("yy")
    o.retire_id(4)
    base_blob = base.to_bytes()
    records = b"".join(struct.pack("<I", len(k)) + k for k in (b"x", b"yy"))
    v1 = b"OVL1" + bytes([2]) + struct.pack("<QQ", len(base_blob), 2) + base_blob + records + struct.pack("<QQ", 1, 1 << 4)
    back = Overlay.from_bytes(v1, PerfectHashIndex)
    for k in ["a", "b", "c", "x", "yy"]:
        assert back.id(k) == o.id(k)
    assert back.to_bytes() == o.to_bytes() and back.to_bytes()[:4] == b"OVL2"


@pytest.mark.parametrize("cls", BASES)
def test_pickling(cls, tmp_path):
    base = make(cls, words(50, seed=6))
    base.save(tmp_path / "b")
    mapped = cls.load_mmap(tmp_path / "b")
    o = Overlay(mapped)
    o.add("zzz")
    o.remove(words(50, seed=6)[3])
    fn, args = o.__reduce__()
    assert fn == Overlay.from_bytes and args == (o.to_bytes(), cls)
    back = pickle.loads(pickle.dumps(o))
    assert back.to_bytes() == o.to_bytes()
    assert back.id("zzz") == 50 and len(back) == len(o)
    if cls in KEY_BASES:
        assert back.keys() == o.keys()


# ---- mends ------------------------------------------------------------------------------


def test_limits_raise_value_error_without_poisoning(tmp_path):
    limits = hook("_overlay_limits_probe")
    o = Overlay(PerfectHashIndex(["a"]))
    o.add("b")
    cases = [((1, 2**32, 2**32), "an Overlay holds at most u32::MAX additions"),
             ((2**32, 5, 2**32), "an Overlay holds at most 4 GiB of added keys"),
             ((2**32, 2**32, 3), "an added key is at most 4 GiB long")]
    try:
        for args, text in cases:
            limits(*args)
            with pytest.raises(ValueError) as info:
                o.add("ccc")
            assert str(info.value) == text
            assert o.add("b") == 1  # still usable
        limits(0, 2**32, 2**32)
        with pytest.raises(ValueError, match="^format error: an Overlay holds at most u32::MAX additions$"):
            Overlay.from_bytes(o.to_bytes(), PerfectHashIndex)
    finally:
        limits()
    o.save(tmp_path / "kept")
    assert Overlay.load(tmp_path / "kept", PerfectHashIndex).id("b") == 1
    assert o.id("ccc") is None


def test_two_keys_of_one_hash():
    equal = hook("_overlay_equal_hashes_probe")
    equal(True)
    try:
        o = Overlay(PerfectHashIndex(["base"]))
        assert [o.add(k) for k in ("p", "q", "r", "q")] == [1, 2, 3, 2]
        assert [o.id(k) for k in ("p", "q", "r", "s")] == [1, 2, 3, None]
        back = Overlay.from_bytes(o.to_bytes(), PerfectHashIndex)
        assert back.id("r") == 3
    finally:
        equal(False)


def test_poisoned_overlay_refuses_every_locked_method(probe):
    fail = hook("_overlay_failure_probe")
    o = Overlay(PerfectHashIndex(["a"]))
    blob = o.to_bytes()
    with pytest.raises(BaseException) as info:
        fail(o)
    assert not isinstance(info.value, Exception)
    for call in (lambda: o.id("a"), lambda: len(o), o.to_bytes, lambda: o.add("x")):
        with pytest.raises(BaseException, match="poisoned"):
            call()
    assert Overlay.from_bytes(blob, PerfectHashIndex).id("a") == 0


# ---- threads -------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", BASES)
def test_eight_threads_lose_no_edit(cls):
    base_keys = [f"base{i}" for i in range(200)]
    # 64-bit fingerprints: no stranger passes the base, so the threads' keys stay their own.
    base = CompactHashIndex(base_keys, fingerprint_bits=64) if cls is CompactHashIndex else cls(base_keys)
    o = Overlay(base)
    logs = [[] for _ in range(8)]
    errors = []
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    def work(t):
        try:
            rng = random.Random(t)
            for i in range(1500):
                k = f"t{t}-{rng.randrange(300)}"
                r = rng.random()
                if r < 0.5:
                    logs[t].append(("add", k, o.add(k)))
                elif r < 0.7:
                    logs[t].append(("remove", k, o.remove(k)))
                else:
                    logs[t].append(("id", base_keys[i % 200], o.id(base_keys[i % 200])))
                    if i % 97 == 0:
                        o.to_bytes()
        except BaseException as e:  # reported below
            errors.append(e)

    try:
        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=120)
        assert not any(th.is_alive() for th in threads), "deadlock"
    finally:
        sys.setswitchinterval(old)
    assert not errors
    # Each thread owns its keys: a serial replay of its own log must give the
    # same answers, and together the replays give the final key set.
    live_ids = {k: base.id(k) for k in base_keys}
    issued = dict(live_ids)
    for log in logs:
        live = {}
        for op, k, got in log:
            if op == "add":
                assert got == issued.setdefault(k, got)
                live[k] = got
            elif op == "remove":
                assert got == (k in live)
                live.pop(k, None)
            else:
                assert got == live_ids[k]
        live_ids.update(live)
    assert sorted(set(issued.values())) == list(range(o.id_space()))
    assert len(o) == len(live_ids)
    for k, i in live_ids.items():
        assert o.id(k) == i


# ---- a StringIndex base from a stranger ---------------------------------------------------


M64 = 2**64 - 1


def hash_block(data):
    """The payload checksum of the OVL2 framing."""
    state = 0x9E3779B97F4A7C15
    for at in range(0, len(data), 8):
        word = int.from_bytes(data[at:at + 8].ljust(8, b"\0"), "little")
        state = ((state ^ word) * 0xBF58476D1CE4E5B9) & M64
        state ^= state >> 29
    z = state ^ len(data)
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def sealed_overlay(blob, base_len):
    """The transducer checksum of the base region, the payload and header checksums, all made to match."""
    blob = bytearray(blob)
    blob[49:49 + base_len] = with_transducer_checksum(bytes(blob[49:49 + base_len]))
    blob[37:45] = struct.pack("<Q", hash_block(bytes(blob[49:])))
    return reseal(bytes(blob))


def test_a_string_index_base_is_proved_only_by_the_untrusted_loaders():
    base = StringIndex(["", "a", "ab", "abc", "b", "é", "éa", "漢", "zz"])
    o = Overlay(base)
    for k in ("new", "ünï", "a0"):
        o.add(k)
    o.remove("ab")
    good = o.to_bytes()
    base_len = len(base.to_bytes())
    assert sealed_overlay(good, base_len) == good
    difference = 0
    for at in range(49 + 4 + 16, 49 + base_len - 20):
        for delta in (1, 0x40):
            blob = bytearray(good)
            blob[at] = (blob[at] + delta) & 0xFF
            blob = sealed_overlay(bytes(blob), base_len)
            try:
                strict = Overlay.from_untrusted_bytes(blob, StringIndex)
            except ValueError:
                strict = None
            else:  # a whole base: every key spells its own id
                keys = strict.keys()
                assert all(strict.id(k) is not None for k in keys) and len(keys) == len(strict)
                assert strict.id("new") == len(strict.base())
            try:
                Overlay.from_bytes(blob, StringIndex).keys()
                difference += strict is None
            except ValueError:
                pass
            except BaseException as e:  # a malformed node met by the verified load's walks
                assert type(e).__name__ == "InternalFailure" and not isinstance(e, Exception)
                difference += strict is None
    assert difference > 0  # blobs only the untrusted loader refuses
