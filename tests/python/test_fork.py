"""A child forked while a thread of its parent holds an object's lock (an overlay compacting, an
iterator mid-step) finds the lock free: it answers, edits and compacts instead of hanging."""

import contextlib
import importlib
import multiprocessing
import os
import signal
import sys
import threading
import traceback
import warnings

import pytest

from quembrel import _core
from quembrel._core import DictIndex, Overlay, PerfectHashIndex, StringIndex

from processes import HANG, start_program

# Enough keys that a compaction holds the lock well past the fork that follows it.
KEYS = [f"key{i:07d}" for i in range(200_000)]
ADDED = [f"added{i}" for i in range(500)]
RETIRED = KEYS[::7]


def hook(name):
    h = getattr(_core, name, None)
    if h is None:
        pytest.skip("module built without QUEMBREL_TEST_HOOKS")
    return h


@pytest.fixture(scope="module", params=[StringIndex, PerfectHashIndex])
def base(request):
    return request.param(KEYS)


@pytest.fixture
def overlay(base):
    o = Overlay(base)
    for k in ADDED:
        o.add(k)
    for k in RETIRED:
        o.remove(k)
    return o


def expected_ids(o, keys):
    return [o.id(k) for k in keys]


SAMPLE = KEYS[:50] + RETIRED[:5] + ADDED[:20] + ["absent"]


@contextlib.contextmanager
def no_fork_warning():
    # Newer interpreters warn on any fork of a process with threads; the fork is the point here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        yield


# ---- ways to hold the lock across the fork -------------------------------------------------------


@contextlib.contextmanager
def compacting(o):
    """A thread compacts `o`; the body runs while the compaction holds the lock."""
    result = {}
    started = threading.Event()

    def work():
        started.set()
        result["compacted"] = o.compact()

    old = sys.getswitchinterval()
    # Never forced off the interpreter lock, the compacting thread keeps it until compact()
    # has taken the overlay's lock and lets it go for the rebuild.
    sys.setswitchinterval(100)
    try:
        t = threading.Thread(target=work)
        t.start()
        started.wait()
    finally:
        sys.setswitchinterval(old)
    try:
        yield
    finally:
        t.join()
    assert len(result["compacted"]) == len(o)


@contextlib.contextmanager
def held_by_probe(probe, obj):
    """A thread holds `obj`'s lock, without the interpreter lock, for the whole body."""
    held_r, held_w = os.pipe()
    release_r, release_w = os.pipe()
    t = threading.Thread(target=probe, args=(obj, held_w, release_r))
    t.start()
    try:
        assert os.read(held_r, 1) == b"\x01"
        yield
    finally:
        os.write(release_w, b"x")
        t.join()
        for fd in (held_r, held_w, release_r, release_w):
            os.close(fd)


def holding(how, o):
    if how == "compacting":
        return compacting(o)
    return held_by_probe(hook("_overlay_hold_probe"), o)


# ---- ways to fork ---------------------------------------------------------------------------------


def in_child(work):
    """Runs work() in a forked child; fails if it fails or hangs (the child's alarm ends it)."""
    with no_fork_warning():
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            signal.alarm(int(HANG))
            work()
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert not os.WIFSIGNALED(status), f"the child hung (killed by signal {os.WTERMSIG(status)})"
    assert os.WEXITSTATUS(status) == 0, "the child failed (its traceback is on standard error)"


_pool_overlay = {}


def pool_lookup(key):
    return _pool_overlay["o"].id(key)


# ---- the tests ------------------------------------------------------------------------------------


@pytest.mark.parametrize("how", ["compacting", "probe"])
def test_a_forked_child_looks_up_edits_and_compacts(overlay, how):
    want = expected_ids(overlay, SAMPLE)
    size, space = len(overlay), overlay.id_space()

    def child():
        assert expected_ids(overlay, SAMPLE) == want
        assert (len(overlay), overlay.id_space()) == (size, space)
        assert overlay.add("only in the child") == space
        assert overlay.remove(KEYS[1])
        compacted = overlay.compact()
        assert len(compacted) == size
        assert compacted.id(KEYS[1]) is None and compacted.id("only in the child") is not None
        assert Overlay.from_bytes(overlay.to_bytes(), type(overlay.base())).id_space() == space + 1

    with holding(how, overlay):
        in_child(child)
    # The parent's overlay saw none of the child's edits.
    assert expected_ids(overlay, SAMPLE) == want and overlay.id_space() == space


@pytest.mark.parametrize("how", ["compacting", "probe"])
def test_a_fork_pool_maps_lookups(overlay, how):
    want = expected_ids(overlay, KEYS[:2000] + ADDED + RETIRED[:100])
    _pool_overlay["o"] = overlay
    try:
        with holding(how, overlay), no_fork_warning():
            # The workers are forked here, while the lock is held.
            pool = multiprocessing.get_context("fork").Pool(2)
        try:
            got = pool.map_async(pool_lookup, KEYS[:2000] + ADDED + RETIRED[:100], chunksize=64).get(HANG)
        finally:
            pool.terminate()
            pool.join()
    finally:
        _pool_overlay.clear()
    assert got == want


def test_a_forked_child_steps_an_iterator_held_mid_step():
    keys = sorted(f"w{i:05d}" for i in range(3000))
    it = iter(DictIndex(keys))
    first = [next(it) for _ in range(10)]
    assert first == [(k, i) for i, k in enumerate(keys[:10])]

    def child():
        assert [next(it) for _ in range(2000)] == [(k, i) for i, k in enumerate(keys[10:2010], 10)]

    with held_by_probe(hook("_dict_iterator_hold_probe"), it):
        in_child(child)
    assert next(it) == (keys[10], 10)


def test_a_module_executed_twice_still_forks():
    # A second exec of the module registers no handler twice: a prepare handler run twice would
    # take the list's lock twice and hang the fork itself, so this runs in a process of its own.
    hook("_overlay_hold_probe")
    program = """if True:
        import importlib, os, signal, sys, threading
        import quembrel._core as first
        del sys.modules["quembrel._core"]
        core = importlib.import_module("quembrel._core")
        assert core is not first
        o = core.Overlay(core.StringIndex(["a", "b"]))
        held_r, held_w = os.pipe()
        release_r, release_w = os.pipe()
        t = threading.Thread(target=core._overlay_hold_probe, args=(o, held_w, release_r))
        t.start()
        os.read(held_r, 1)
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            os._exit(0 if (o.id("b"), o.add("c")) == (1, 2) else 1)
        _, status = os.waitpid(pid, 0)
        os.write(release_w, b"x")
        t.join()
        print(status)
    """
    p = start_program(program)
    try:
        out, err = p.communicate(timeout=HANG)
    except BaseException:
        p.kill()
        p.communicate()
        raise
    assert (p.returncode, out, err) == (0, b"0\n", b"")
