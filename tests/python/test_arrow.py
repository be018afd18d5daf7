"""Arrow string columns as lookup input (through PerfectHashIndex)."""
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

from quembrel._core import PerfectHashIndex

MISSING = 2**32 - 1
KEYS = ["apple", "", "banana", "cherry", "é漢🙂", "date", "elder", "fig", "grape", "kiwi"]


@pytest.fixture(scope="module")
def index():
    return PerfectHashIndex(KEYS[::2])


def from_list(index, values):
    """What a column of `values` must give: the list form's ids, MISSING_ID for None."""
    present = [v for v in values if v is not None]
    ids = iter(np.frombuffer(index.ids_of_bytes(present), dtype=np.uint32).tolist())
    return [MISSING if v is None else next(ids) for v in values]


def arrow_ids(index, column):
    raw = index.ids_of_arrow(column)
    out = np.full(len(raw) // 4 + 2, 5, dtype=np.uint32)
    index.ids_into_arrow(column, out)
    assert out[-2:].tolist() == [5, 5]
    assert out[:-2].tobytes() == raw
    return np.frombuffer(raw, dtype=np.uint32).tolist()


@pytest.mark.parametrize("arrow_type", [pa.string(), pa.large_string()], ids=["string", "large_string"])
def test_arrays_give_the_list_forms_ids(index, arrow_type):
    values = KEYS + [None, "zzz", None]
    assert arrow_ids(index, pa.array(values, arrow_type)) == from_list(index, values)


@pytest.mark.parametrize("arrow_type", [pa.string(), pa.large_string()], ids=["string", "large_string"])
def test_a_sliced_array_with_a_null_at_its_start(index, arrow_type):
    values = ["x", "y", "z", None, "apple", "banana", "cherry", "kiwi", "q", "r"]
    sliced = pa.array(values, arrow_type).slice(3, 5)
    assert sliced.offset == 3
    assert arrow_ids(index, sliced) == from_list(index, values[3:8])


def test_nulls_are_missing_whatever_bytes_lie_under_them(index):
    # A valid "apple" hidden by the validity bitmap.
    base = pa.array(["apple", "banana"], pa.string())
    validity = pa.py_buffer(bytes([0b10]))
    hidden = pa.Array.from_buffers(pa.string(), 2, [validity, *base.buffers()[1:]], null_count=1)
    assert arrow_ids(index, hidden) == [MISSING, from_list(index, ["banana"])[0]]
    # A validity buffer but no reported nulls: nothing is null.
    unmasked = pa.Array.from_buffers(pa.string(), 2, [validity, *base.buffers()[1:]], null_count=0)
    assert arrow_ids(index, unmasked) == from_list(index, ["apple", "banana"])


def test_chunked_arrays(index):
    parts = [["apple", None], [], ["kiwi", "zzz"], [None]]
    chunked = pa.chunked_array([pa.array(p, pa.string()) for p in parts], pa.string())
    flat = [v for p in parts for v in p]
    assert arrow_ids(index, chunked) == from_list(index, flat)
    mixed = pa.chunked_array([pa.array(["apple"], pa.large_string()), pa.array(["fig", None], pa.large_string())])
    assert arrow_ids(index, mixed) == from_list(index, ["apple", "fig", None])


@pytest.mark.parametrize(
    "column",
    [pa.array([], pa.string()), pa.array([], pa.large_string()), pa.chunked_array([], pa.string()),
     pa.array(["a", "b"], pa.string()).slice(2)],
    ids=["empty", "empty-large", "no-chunks", "sliced-empty"],
)
def test_empty_columns(index, column):
    assert index.ids_of_arrow(column) == b""
    index.ids_into_arrow(column, np.zeros(0, dtype=np.float64))  # with no elements any writable buffer does
    with pytest.raises(BufferError, match="^out is read-only$"):
        index.ids_into_arrow(column, b"")


def test_pandas_and_polars_columns(index):
    values = ["apple", None, "kiwi", "nope", "é漢🙂"]
    expected = from_list(index, values)
    assert arrow_ids(index, pd.Series(values, dtype="string[pyarrow]")) == expected
    assert arrow_ids(index, pd.Series(values, dtype=pd.ArrowDtype(pa.large_string()))) == expected
    assert arrow_ids(index, pl.Series(values, dtype=pl.String)) == expected
    assert arrow_ids(index, pl.Series(values[:0], dtype=pl.String)) == []


def test_arrow_array_protocol(index):
    class Column:
        def __arrow_array__(self, type=None):
            return pa.array(["fig", None])

    assert arrow_ids(index, Column()) == [from_list(index, ["fig"])[0], MISSING]


NOT_A_COLUMN = ("expected a pyarrow utf8/large_utf8 Array or ChunkedArray, a pandas ArrowDtype column, "
                "or a polars Series")


@pytest.mark.parametrize(
    "column, error, message",
    [
        (["apple"], TypeError, NOT_A_COLUMN),
        ("apple", TypeError, NOT_A_COLUMN),
        (pd.Series(["apple"], dtype=object), TypeError, NOT_A_COLUMN),
        (pa.array([b"x"], pa.binary()), TypeError, "expected an Arrow utf8 or large_utf8 column, got binary"),
        (pa.array([b"x"], pa.large_binary()), TypeError,
         "expected an Arrow utf8 or large_utf8 column, got large_binary"),
        (pa.array(["x"], pa.string_view()), TypeError, "expected an Arrow utf8 or large_utf8 column, got string_view"),
        (pa.array([1]), TypeError, "expected an Arrow utf8 or large_utf8 column, got int64"),
        (pl.Series([1, 2]), TypeError, "expected an Arrow utf8 or large_utf8 column, got int64"),
    ],
)
def test_refusals(index, column, error, message):
    for call in (lambda: index.ids_of_arrow(column), lambda: index.ids_into_arrow(column, np.zeros(4, np.uint32))):
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message


# ---- hand-made arrays whose buffers do not fit -----------------------------------

class FakeArray:
    """Just the attributes the reader uses, with buffers of our choosing."""

    def __init__(self, n, buffers, offset=0, null_count=0, type="string"):
        self.n, self._buffers, self.offset, self.null_count, self.type = n, buffers, offset, null_count, type

    def __len__(self):
        return self.n

    def buffers(self):
        if isinstance(self._buffers, Exception):
            raise self._buffers
        return self._buffers


def offsets32(*values):
    return np.array(values, dtype="<i4").tobytes()


@pytest.mark.parametrize(
    "array, error, message",
    [
        (FakeArray(1, [None, offsets32(0, 1)]), TypeError, "an Arrow utf8 column has three buffers"),
        (FakeArray(1, "abc"), TypeError, "must be a sequence, not str"),
        (FakeArray(1, [None, None, b"a"]), ValueError, "the column has no offsets buffer"),
        (FakeArray(2, [None, offsets32(0, 1), b"a"]), ValueError,
         "the column's offsets buffer is shorter than the column"),
        (FakeArray(1, [None, offsets32(0, 1), b"a"], offset=1), ValueError,
         "the column's offsets buffer is shorter than the column"),
        (FakeArray(1, [None, offsets32(0, 2), b"a"]), ValueError,
         "the column's offsets do not ascend within its data buffer"),
        (FakeArray(2, [None, offsets32(0, 2, 1), b"ab"]), ValueError,
         "the column's offsets do not ascend within its data buffer"),
        (FakeArray(1, [None, offsets32(-1, 0), b"a"]), ValueError,
         "the column's offsets do not ascend within its data buffer"),
        (FakeArray(1, [None, offsets32(0, 1), None]), ValueError,
         "the column's offsets do not ascend within its data buffer"),
        (FakeArray(1, [None, offsets32(0, 1), b"a"], null_count=1), ValueError,
         "the column reports nulls but has no validity buffer"),
        (FakeArray(9, [b"\xff", offsets32(*range(10)), b"a" * 9], null_count=1), ValueError,
         "the column's validity buffer is shorter than the column"),
        (FakeArray(1, [None, offsets32(0, 1), b"a"], offset=2**63), ValueError,
         "the column's offsets buffer is shorter than the column"),
        (FakeArray(1, [None, offsets32(0, 1), b"a"], offset=-1), OverflowError, None),
        (FakeArray(1, RuntimeError("no buffers today")), RuntimeError, "no buffers today"),
    ],
)
def test_inconsistent_buffers_are_refused(index, array, error, message):
    with pytest.raises(error) as info:
        index.ids_of_arrow(array)
    if message is not None:
        assert message in str(info.value)


def test_hand_made_arrays_that_fit(index):
    # No data buffer is fine when every element is empty; large offsets are 8 bytes.
    empty_strings = FakeArray(2, [None, offsets32(0, 0, 0), None])
    assert arrow_ids(index, empty_strings) == from_list(index, ["", ""])
    large = FakeArray(2, [None, np.array([3, 8, 14], "<i8").tobytes(), b"xxxapplebanana"], type="large_string")
    assert arrow_ids(index, large) == from_list(index, ["apple", "banana"])
    # Offsets not starting at zero: only the range they use is read.
    based = FakeArray(1, [None, offsets32(3, 8), b"xxxapple"])
    assert arrow_ids(index, based) == from_list(index, ["apple"])


def test_conversions_that_never_end_are_refused(index):
    class Loop:
        def __arrow_array__(self):
            return self

    with pytest.raises(TypeError, match="^expected a pyarrow"):
        index.ids_of_arrow(Loop())
