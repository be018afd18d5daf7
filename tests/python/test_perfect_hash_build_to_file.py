"""PerfectHashIndex.build_to_file: two passes over a re-callable source."""
import os
import random

import pytest

from quembrel._core import PerfectHashIndex

WINDOW = 32 * 1024 * 1024


class Source:
    """A zero-argument callable giving a fresh iterator of `passes[i]` on its i-th call."""

    def __init__(self, *passes):
        self.passes = [list(p) for p in passes]
        self.calls = 0

    def __call__(self):
        keys = self.passes[min(self.calls, len(self.passes) - 1)]
        self.calls += 1
        return iter(keys)


def in_memory_blob(keys, fingerprints=False):
    return PerfectHashIndex(keys, fingerprints=fingerprints).to_bytes()


@pytest.fixture
def target(tmp_path):
    return tmp_path / "out.bmp"


def leftovers(directory, keep=("out.bmp",)):
    return sorted(name for name in os.listdir(directory) if name not in keep)


@pytest.mark.parametrize("fingerprints", [False, True])
def test_file_equals_the_in_memory_build(vocab, target, fingerprints):
    keys = list(vocab)
    random.Random(5).shuffle(keys)
    source = Source(keys)
    assert PerfectHashIndex.build_to_file(source, target, fingerprints=fingerprints) == len(keys)
    assert source.calls == 2
    assert target.read_bytes() == in_memory_blob(vocab, fingerprints)
    assert PerfectHashIndex.load(target).has_fingerprints() is fingerprints
    assert leftovers(target.parent) == []


def test_lambda_over_a_list_and_generators(target):
    keys = ["x", "y", "z"]
    assert PerfectHashIndex.build_to_file(lambda: keys, str(target)) == 3
    assert PerfectHashIndex.build_to_file(lambda: (k for k in keys), target) == 3
    assert target.read_bytes() == in_memory_blob(keys)


@pytest.mark.parametrize("fingerprints", [False, True])
def test_no_keys_calls_the_source_once(target, fingerprints):
    source = Source([])
    assert PerfectHashIndex.build_to_file(source, target, fingerprints=fingerprints) == 0
    assert source.calls == 1
    assert target.read_bytes() == in_memory_blob([], fingerprints)


def test_a_path_without_directory_uses_the_current_one(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert PerfectHashIndex.build_to_file(lambda: ["a", "b"], "plain.bmp") == 2
    assert os.listdir(tmp_path) == ["plain.bmp"]


@pytest.mark.parametrize(
    "source, message",
    [
        (["a", "b"], None),
        (iter(["a"]), None),
        ("ab", None),
    ],
)
def test_the_iterable_itself_is_refused(target, source, message):
    with pytest.raises(TypeError) as info:
        PerfectHashIndex.build_to_file(source, target)
    assert str(info.value) == ("build_to_file() takes a zero-argument callable that returns an iterable of str "
                               "(it is called twice), not the iterable itself")
    assert not target.exists()


def test_argument_checks_come_first(target):
    calls = []
    source = lambda: calls.append(1) or ["a"]
    with pytest.raises(TypeError, match="argument 'path'"):
        PerfectHashIndex.build_to_file(source, b"x")
    with pytest.raises(TypeError, match="argument 'fingerprints' must be bool, not int"):
        PerfectHashIndex.build_to_file(source, target, fingerprints=1)
    assert calls == []


REPLAY = "build error: perfect-hash: the source did not replay the same keys in the same order"
REPEAT = "build error: perfect-hash: build_to_file needs distinct keys and the source repeated one"

# Two distinct keys whose hash pairs are equal: the second one seen takes the
# side table. Only their bytes tell them apart.
PAIR_A = "\x81Y\u046d38\ueb02\u2848\uc3e0"
PAIR_B = "\u0488b\u027c\x12\U000cdf63)\x98\u5d38"


@pytest.mark.parametrize(
    "passes, message",
    [
        ((["a", "b", "c"], ["a", "b", "c", "d"]), REPLAY),
        ((["a", "b", "c"], ["a", "b"]), REPLAY),
        ((["a", "b", "c"], ["c", "b", "a"]), REPLAY),
        ((["a", "b", "c"], ["a", "B", "c"]), REPLAY),
        ((["a", "b", "c"], []), REPLAY),
        ((["a", "b", "a"],), REPEAT),
        # The repeat follows the other member of its group, not the slot holder.
        ((["a", PAIR_B, PAIR_A, PAIR_A],), REPEAT),
    ],
    ids=["one-more", "one-less", "reordered", "changed", "empty-second", "repeat", "repeat-in-group"],
)
def test_refused_sources_leave_the_target_untouched(target, passes, message):
    target.write_bytes(b"previous")
    with pytest.raises(ValueError) as info:
        PerfectHashIndex.build_to_file(Source(*passes), target)
    assert str(info.value) == message
    assert target.read_bytes() == b"previous"
    assert leftovers(target.parent) == []


def test_one_shot_iterator_returned_twice(target):
    shared = iter(["a", "b"])
    with pytest.raises(ValueError, match="did not replay"):
        PerfectHashIndex.build_to_file(lambda: shared, target)
    assert not target.exists()


class Boom(Exception):
    pass


def raising_source(fail_pass, after):
    """Raises Boom in pass `fail_pass` after `after` keys (after all of them when -1)."""
    keys = ["k1", "k2", "k3"]
    calls = []

    def source():
        calls.append(1)

        def gen():
            stop = len(keys) if after == -1 else after
            yield from keys[:stop]
            if len(calls) == fail_pass:
                raise Boom(f"pass {fail_pass}")
            yield from keys[stop:]

        return gen()

    return source


@pytest.mark.parametrize("fail_pass", [1, 2])
@pytest.mark.parametrize("after", [0, 1, -1])
def test_source_exceptions_win(target, fail_pass, after):
    target.write_bytes(b"previous")
    with pytest.raises(Boom, match=f"pass {fail_pass}"):
        PerfectHashIndex.build_to_file(raising_source(fail_pass, after), target)
    assert target.read_bytes() == b"previous"
    assert leftovers(target.parent) == []


@pytest.mark.parametrize(
    "source, error",
    [
        (lambda: ["a", 1], TypeError),
        (lambda: 5, TypeError),
        (lambda needed: ["a"], TypeError),
        (lambda: ["a", "\ud800"], UnicodeEncodeError),
    ],
    ids=["non-str", "not-iterable", "needs-arguments", "surrogate"],
)
def test_source_failures_are_raised_unchanged(target, source, error):
    with pytest.raises(error):
        PerfectHashIndex.build_to_file(source, target)
    assert not target.exists()


def test_non_str_item_message(target):
    with pytest.raises(TypeError) as info:
        PerfectHashIndex.build_to_file(lambda: ["a", 1], target)
    assert str(info.value) == "build_to_file() argument 'source' must yield only str, not int"


@pytest.mark.parametrize("fingerprints", [False, True], ids=["plain", "fingerprints"])
@pytest.mark.parametrize("extra", [0, 1], ids=["exactly-one-window", "two-windows"])
def test_key_data_around_the_window(tmp_path, extra, fingerprints):
    # 262,144 keys of 128 bytes fill the 32 MiB window exactly; one byte more spills.
    keys = [f"{i:08x}".ljust(128, "k") for i in range(WINDOW // 128)]
    keys[-1] += "+" * extra
    target = tmp_path / "big.bmp"
    assert PerfectHashIndex.build_to_file(lambda: keys, target, fingerprints=fingerprints) == len(keys)
    assert target.read_bytes() == in_memory_blob(keys, fingerprints)
    assert os.listdir(tmp_path) == ["big.bmp"]


def test_pair_sharing_a_hash_takes_the_in_memory_ids(target):
    keys = ["a", "b", min(PAIR_A, PAIR_B), max(PAIR_A, PAIR_B)]
    assert PerfectHashIndex.build_to_file(lambda: keys, target) == 4
    assert target.read_bytes() == in_memory_blob(keys)
    index = PerfectHashIndex.load(target)
    assert index.id(max(PAIR_A, PAIR_B)) == 3 and index.key(3) == max(PAIR_A, PAIR_B)


@pytest.mark.parametrize("window", ["direct", "windowed"])
def test_a_full_disk_is_an_os_error(tmp_path, window):
    # A file-size limit fails writes the way a full device does (the interpreter
    # ignores SIGXFSZ). The output is allocated before it is mapped, so the
    # build reports the failure instead of dying on a write to the mapping.
    resource = pytest.importorskip("resource")
    width = 128 if window == "direct" else 129
    keys = [f"{i:08x}".ljust(width, "k") for i in range(WINDOW // 128)]
    target = tmp_path / "big.bmp"
    target.write_bytes(b"previous")
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    small = 1 << 20 if limit[1] == resource.RLIM_INFINITY else min(1 << 20, limit[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (small, limit[1]))
    try:
        with pytest.raises(OSError) as info:
            PerfectHashIndex.build_to_file(lambda: keys, target)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    assert str(info.value).startswith("io error: ")
    assert target.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["big.bmp"]


@pytest.mark.parametrize("failure", ["raises", "changes"])
def test_windowed_failures_leave_no_spill_file(tmp_path, failure):
    # Past the window, pass 2 goes through a spill file beside the target.
    keys = [f"{i:08x}".ljust(129, "k") for i in range(WINDOW // 128)]
    calls = []

    def source():
        calls.append(1)
        if len(calls) == 1:
            return iter(keys)

        def second():
            yield from keys[: len(keys) // 2]
            if failure == "raises":
                raise Boom("midway")
            yield "a different key"

        return second()

    target = tmp_path / "big.bmp"
    target.write_bytes(b"previous")
    with pytest.raises(Boom if failure == "raises" else ValueError):
        PerfectHashIndex.build_to_file(source, target)
    assert target.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["big.bmp"]
