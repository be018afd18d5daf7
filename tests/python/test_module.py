import importlib.util
import pathlib
import re

import _imp
import pytest

import quembrel
from quembrel import _core

# Every name the module can register, in registration order.
ORDER = [
    "StringIndex",
    "StringIndexIterator",
    "PerfectHashIndex",
    "CompactHashIndex",
    "ClosedHashIndex",
    "Overlay",
    "DictIndex",
    "DictIndexIterator",
    "HashedDictIndex",
    "DoubleArrayIndex",
    "inspect",
    "plan",
    "_cli",
]


def registered():
    return [name for name in ORDER if name in vars(_core)]


def test_all_lists_exactly_the_registered_names_in_order():
    assert type(_core.__all__) is list
    assert _core.__all__ == registered()
    assert "PerfectHashIndex" in _core.__all__
    assert quembrel.__all__ == _core.__all__


def test_module_doc_is_empty_string():
    assert _core.__doc__ == ""


def test_class_names_and_modules():
    for name in registered():
        obj = getattr(_core, name)
        assert obj.__name__ == name
        if isinstance(obj, type):
            assert obj.__qualname__ == name
            assert obj.__module__ == ("quembrel" if name == "Overlay" else "quembrel._core")
        else:
            assert obj.__module__ == "quembrel._core"


def fresh_module():
    spec = importlib.util.find_spec("quembrel._core")
    return spec, _imp.create_dynamic(spec)


def test_second_initialisation_reuses_the_types():
    spec, module = fresh_module()
    _imp.exec_dynamic(module)
    assert module.__all__ == _core.__all__
    assert module.__all__ is not _core.__all__
    assert module.PerfectHashIndex is _core.PerfectHashIndex


def test_exec_step_refuses_an_all_that_is_not_a_list():
    spec, module = fresh_module()
    module.__all__ = ("x",)
    with pytest.raises(TypeError, match="__all__ must be a list"):
        _imp.exec_dynamic(module)


def test_exec_step_appends_to_an_existing_list():
    spec, module = fresh_module()
    module.__all__ = ["before"]
    _imp.exec_dynamic(module)
    assert module.__all__ == ["before"] + _core.__all__


@pytest.mark.parametrize("where", [0, 1, 2], ids=["calling-thread", "lock-released", "worker-thread"])
def test_internal_failure_is_a_base_exception_not_an_exception(probe, where, capfd):
    with pytest.raises(BaseException) as info:
        try:
            probe(where)
        except Exception:  # pragma: no cover - the failure must not land here
            pytest.fail("an internal failure was caught as Exception")
    failure = info.value
    assert not isinstance(failure, Exception)
    assert type(failure).__bases__ == (BaseException,)
    assert failure.args and failure.args[0].startswith("probe: ")
    assert "internal failure: probe: " in capfd.readouterr().err
    # The interpreter runs on, with the lock held again.
    assert sum(range(10)) == 45
    index = _core.PerfectHashIndex(["a"])
    assert index.id("a") == 0


def test_out_of_memory_at_the_boundary_is_memory_error(probe):
    with pytest.raises(MemoryError):
        probe(3)
    assert _core.PerfectHashIndex(["a"]).id("a") == 0


# The seven index classes that share __len__ and is_empty, with a way to build
# each from a list of keys; classes not registered in this build are skipped.
BUILDERS = {
    "StringIndex": lambda keys: _core.StringIndex(keys),
    "PerfectHashIndex": lambda keys: _core.PerfectHashIndex(keys),
    "CompactHashIndex": lambda keys: _core.CompactHashIndex(keys),
    "ClosedHashIndex": lambda keys: _core.ClosedHashIndex(keys),
    "DictIndex": lambda keys: _core.DictIndex(keys),
    "HashedDictIndex": lambda keys: _core.HashedDictIndex.from_dict(_core.DictIndex(keys), 8),
    "DoubleArrayIndex": lambda keys: _core.DoubleArrayIndex(keys),
}


@pytest.mark.parametrize("name", BUILDERS)
def test_len_and_is_empty(name):
    if name not in registered():
        pytest.skip(f"{name} is not part of this build")
    cls = getattr(_core, name)
    assert cls.is_empty.__text_signature__ == "($self)"
    assert cls.is_empty.__doc__ is None
    for keys, n in (([], 0), (["one"], 1), (["a", "b", "c"], 3)):
        index = BUILDERS[name](keys)
        assert len(index) == n
        assert index.is_empty() is (n == 0)


def test_the_version_is_the_one_cmake_names():
    root = pathlib.Path(__file__).resolve().parents[2]
    cmake = (root / "CMakeLists.txt").read_text()
    assert re.search(r"project\(quembrel VERSION (\S+) ", cmake).group(1) == quembrel.__version__
    assert '\nversion = ' not in (root / "pyproject.toml").read_text()
