"""Ctrl-C and other signals during the streamed builds that write straight to a file.

The builds hold the interpreter lock from the first key to the renamed file,
so a signal's Python handler runs only where the build asks for it. The keys
here trip a signal from C code (`_thread.interrupt_main` called through `map`,
with no Python frame after it to run the handler), so the handler is still
pending when the build passes its last key, or a chosen key: only the build's
own check can run it. Those checks at every later step of every build are
swept by the engine's tests; these pin what Python sees.
"""
import _thread
import itertools
import os
import signal

import pytest

from quembrel import CompactHashIndex, DictIndex, PerfectHashIndex, StringIndex

from conftest import words

KEYS = words(10_000, seed=11)  # sorted and distinct, so every build takes them
# Far more keys than the builds read between two checks.
MIDWAY = 2_000


class Interrupted(Exception):
    pass


def tripping(keys, signum, at):
    """The keys with `signum` tripped after the first `at` of them, from C code."""
    trip = filter(None, map(_thread.interrupt_main, [signum]))
    return itertools.chain(keys[:at], trip, keys[at:])


class PassSource:
    """A perfect-hash source whose pass `tripped` (1 or 2) gives `make()`, the other the plain keys."""

    def __init__(self, tripped, make):
        self.tripped, self.make, self.calls = tripped, make, 0

    def __call__(self):
        self.calls += 1
        return self.make() if self.calls == self.tripped else iter(KEYS)


BUILDS = {
    "StringIndex.build_to_file": lambda make, path: StringIndex.build_to_file(make(), path),
    "StringIndex.build_sorted_to_file": lambda make, path: StringIndex.build_sorted_to_file(make(), path),
    "DictIndex.build_to_file": lambda make, path: DictIndex.build_to_file(make(), path),
    "CompactHashIndex.build_to_file": lambda make, path: CompactHashIndex.build_to_file(make(), path),
    "PerfectHashIndex.build_to_file pass 1": lambda make, path: PerfectHashIndex.build_to_file(PassSource(1, make), path),
    "PerfectHashIndex.build_to_file pass 2": lambda make, path: PerfectHashIndex.build_to_file(PassSource(2, make), path),
}


@pytest.fixture
def handlers():
    """SIGINT as the interpreter sets it up, SIGUSR1 raising Interrupted; both restored afterwards."""
    saved = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGUSR1)}

    def raise_interrupted(signum, frame):
        raise Interrupted(signum)

    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGUSR1, raise_interrupted)
    yield
    for signum, handler in saved.items():
        signal.signal(signum, handler)


def raising_after_the_keys():
    yield from KEYS
    raise Interrupted("from the iterable")


# What stops the build, and what the caller then sees.
STOPS = {
    "SIGINT after the last key": (lambda: tripping(KEYS, signal.SIGINT, len(KEYS)), KeyboardInterrupt, ()),
    "SIGINT among the keys": (lambda: tripping(KEYS, signal.SIGINT, MIDWAY), KeyboardInterrupt, ()),
    "a handler raising after the last key": (
        lambda: tripping(KEYS, signal.SIGUSR1, len(KEYS)),
        Interrupted,
        (signal.SIGUSR1,),
    ),
    "the iterable raising after its last key": (raising_after_the_keys, Interrupted, ("from the iterable",)),
}


@pytest.mark.parametrize("build", BUILDS.values(), ids=BUILDS.keys())
@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
@pytest.mark.parametrize("existing", [None, b"old bytes"], ids=["no target", "a target"])
def test_a_stopped_build_raises_and_leaves_the_directory_as_it_was(handlers, tmp_path, build, stop, existing):
    make, error, args = stop
    path = tmp_path / "out"
    if existing is not None:
        path.write_bytes(existing)
    with pytest.raises(error) as info:
        build(make, path)
    assert info.value.args == args
    # The target as it was, and nothing beside it: no temporary file, runs
    # directory or spill file.
    assert os.listdir(tmp_path) == (["out"] if existing is not None else [])
    if existing is not None:
        assert path.read_bytes() == existing


@pytest.mark.parametrize("build", BUILDS.values(), ids=BUILDS.keys())
def test_a_handler_that_returns_lets_the_build_finish(handlers, tmp_path, build):
    ran = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: ran.append(signum))
    interrupted, plain = tmp_path / "interrupted", tmp_path / "plain"
    assert build(lambda: tripping(KEYS, signal.SIGUSR1, len(KEYS)), interrupted) == len(KEYS)
    assert ran == [signal.SIGUSR1]
    assert build(lambda: iter(KEYS), plain) == len(KEYS)
    assert interrupted.read_bytes() == plain.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["interrupted", "plain"]
