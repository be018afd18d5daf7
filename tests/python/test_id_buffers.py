"""Caller-owned id buffers: every check, in order, and nothing written on failure."""
import array
import ctypes

import numpy as np
import pyarrow as pa
import pytest

from quembrel._core import PerfectHashIndex

KEYS = ["k0", "k1", "k2", "k3", "k4", "k5"]


@pytest.fixture(scope="module")
def index():
    return PerfectHashIndex(KEYS)


def not_compatible():
    return "^buffer contents are not compatible with u32$"


def fill_both(index, keys, out):
    """ids_into and ids_into_arrow with the same buffer and keys."""
    index.ids_into(keys, out)
    index.ids_into_arrow(pa.array(keys, pa.string()), out)


def exporter(fmt, items=8):
    """An aligned, writable buffer exporting `fmt` (memoryview casts take only
    native formats; ctypes exports byte-order marks)."""
    if fmt in ("<I", "<i", "<Q", ">I"):
        ctype = {"<I": ctypes.c_uint32, "<i": ctypes.c_int32, "<Q": ctypes.c_uint64,
                 ">I": ctypes.c_uint32.__ctype_be__}[fmt]
        # ctypes exports no strides; a memoryview over it does, format kept.
        buf = memoryview((ctype * items)())
        assert buf.format == fmt
        return buf
    raw = np.zeros(items + 2, dtype=np.uint64)  # 8-byte aligned storage
    return memoryview(raw).cast("B").cast(fmt)


@pytest.mark.parametrize("fmt", ["I", "@I", "<I"])
def test_accepted_formats(index, fmt):
    out = exporter(fmt)
    fill_both(index, KEYS, out)
    assert list(memoryview(out).cast("B").cast("I")[: len(KEYS)]) == [index.id(k) for k in KEYS]


@pytest.mark.parametrize("fmt", ["i", "f", "B", "H", "Q", "L", "@L", ">I", "<Q", "<i"])
def test_refused_formats(index, fmt):
    out = exporter(fmt)
    before = bytes(out)
    for call in (lambda: index.ids_into(KEYS, out), lambda: index.ids_into_arrow(pa.array(KEYS), out)):
        with pytest.raises(BufferError, match=not_compatible()):
            call()
    assert bytes(out) == before


@pytest.mark.parametrize("dtype", [np.int32, np.uint64, np.float32, np.uint16])
def test_numpy_arrays_of_another_type(index, dtype):
    out = np.zeros(10, dtype=dtype)
    with pytest.raises(BufferError, match=not_compatible()):
        fill_both(index, KEYS, out)
    assert not out.any()


def test_numpy_uint32_and_array_array(index):
    out = np.zeros(10, dtype=np.uint32)
    fill_both(index, KEYS, out)
    assert out[:6].tolist() == [index.id(k) for k in KEYS] and not out[6:].any()
    arr = array.array("I", range(100, 110))
    index.ids_into(KEYS, arr)
    assert list(arr) == [index.id(k) for k in KEYS] + [106, 107, 108, 109]


def test_check_order_and_messages(index):
    # Item size comes before writability: bytes with keys is a type refusal.
    with pytest.raises(BufferError, match=not_compatible()):
        index.ids_into(KEYS, b"\0" * 64)
    # Read-only but of the right type.
    frozen = np.zeros(10, dtype=np.uint32)
    frozen.flags.writeable = False
    with pytest.raises(BufferError, match="^out is read-only$"):
        fill_both(index, KEYS, frozen)
    # Misaligned start.
    raw = bytearray(4 * 10)
    misaligned = memoryview(raw)[1:33].cast("I")
    with pytest.raises(BufferError, match="^buffer contents are insufficiently aligned for u32$"):
        fill_both(index, KEYS, misaligned)
    # Strided.
    strided = np.zeros(20, dtype=np.uint32)[::2]
    with pytest.raises(BufferError, match="^out is not C-contiguous$"):
        fill_both(index, KEYS, strided)
    assert not strided.base.any()
    # Too short, left unchanged.
    short = np.full(5, 3, dtype=np.uint32)
    with pytest.raises(ValueError) as info:
        index.ids_into(KEYS, short)
    assert str(info.value) == "out holds 5 items but 6 keys were given"
    with pytest.raises(ValueError, match="^out holds 5 items but 6 keys were given$"):
        index.ids_into_arrow(pa.array(KEYS), short)
    assert short.tolist() == [3] * 5


def test_an_export_without_strides_is_refused(index):
    bare = (ctypes.c_uint32 * 8)()
    with pytest.raises(BufferError, match="^out exports no shape or strides$"):
        index.ids_into(KEYS, bare)
    assert list(bare) == [0] * 8


def test_two_dimensional_contiguous_buffers_count_all_items(index):
    out = np.zeros((2, 4), dtype=np.uint32)
    index.ids_into(KEYS, out)
    assert out.ravel()[:6].tolist() == [index.id(k) for k in KEYS]


def test_not_a_buffer(index):
    with pytest.raises(TypeError):
        index.ids_into(KEYS, [0] * 10)
    with pytest.raises(TypeError):
        index.ids_into([], [0] * 10)


@pytest.mark.parametrize(
    "out", [np.zeros(0, np.float64), np.zeros(3, np.int8), bytearray(), np.zeros(10, np.uint32)[::2]],
    ids=["float-empty", "int8", "bytearray", "strided"],
)
def test_no_keys_needs_only_a_writable_buffer(index, out):
    before = bytes(memoryview(out).tobytes())
    index.ids_into([], out)
    index.ids_into_arrow(pa.array([], pa.string()), out)
    assert bytes(memoryview(out).tobytes()) == before


def test_no_keys_and_a_read_only_buffer(index):
    for out in (b"", b"\0" * 8, memoryview(bytearray(8)).toreadonly()):
        with pytest.raises(BufferError, match="^out is read-only$"):
            index.ids_into([], out)


def test_missing_ids_in_buffers(index):
    out = np.zeros(3, dtype=np.uint32)
    index.ids_into(["k1", "nope", "k1"], out)
    assert out.tolist() == [index.id("k1"), 2**32 - 1, index.id("k1")]
