import random

import pytest

from quembrel import _core


def words(n, seed=0, prefix=""):
    """n distinct, varied keys: ASCII, multi-byte UTF-8, the empty string, long ones."""
    rng = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 _-éß漢字🙂"
    out = {""} if n else set()
    while len(out) < n:
        length = rng.choice((1, 2, 3, 5, 8, 13, 21, 40, 90))
        out.add(prefix + "".join(rng.choice(alphabet) for _ in range(length)))
    return sorted(out)


@pytest.fixture(scope="session")
def core():
    return _core


@pytest.fixture(scope="session")
def vocab():
    return words(2000, seed=1)


@pytest.fixture(scope="session")
def strangers(vocab):
    members = set(vocab)
    return [w for w in words(500, seed=2, prefix="~") if w not in members]


@pytest.fixture
def probe(core):
    """Raises an internal failure on demand; present only in test builds of the module."""
    hook = getattr(core, "_internal_failure_probe", None)
    if hook is None:
        pytest.skip("module built without QUEMBREL_TEST_HOOKS")
    return hook
