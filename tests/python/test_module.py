import quembrel
from quembrel import _core


def test_module_doc_is_empty_string():
    assert _core.__doc__ == ""


def test_all_is_a_list():
    assert isinstance(_core.__all__, list)
