/*
 * Turns a Python string column into owned copies of its Arrow utf8 or large_utf8 arrays.
 * utf8_chunks applies conversions (__arrow_array__, a pandas column's array, to_arrow) until it
 * reaches an object with buffers() or chunks. Each array then passes through Utf8Chunk::of. That
 * copies only the offsets, the data bytes between the first and last offset and, when nulls are
 * reported, the validity bytes, then calls check. Every copy goes through copy_range, which
 * bounds-checks start + count before reading. The helpers turn any failed C API call into the
 * pending Python error through raised().
 */
#include "python/arrow.hpp"

namespace quembrel::python {

namespace {

// Shared messages, so that a given kind of bad layout reports the same text whichever check finds
// it.
constexpr const char* NOT_A_COLUMN =
    "expected a pyarrow utf8/large_utf8 Array or ChunkedArray, a pandas ArrowDtype column, or a polars Series";
constexpr const char* NOT_ASCENDING = "the column's offsets do not ascend within its data buffer";
constexpr const char* SHORT_OFFSETS = "the column's offsets buffer is shorter than the column";
constexpr const char* SHORT_VALIDITY = "the column's validity buffer is shorter than the column";
// How many conversions (__arrow_array__, .array, to_arrow) may follow one
// another: an object whose conversion returns itself would otherwise loop
// forever.
constexpr int MAX_CONVERSIONS = 8;

// The attribute, or an empty Ref when the object has none (AttributeError);
// any other failure of the lookup is raised.
Ref attr_if_any(PyObject* obj, const char* name) {
    // A failed lookup returns null with an exception set; only AttributeError is cleared, so
    // Ref::steal(nullptr) gives an empty Ref that the callers test as false.
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raised();
        PyErr_Clear();
    }
    return Ref::steal(value);
}

// Unlike attr_if_any, a missing method here raises AttributeError.
Ref call_method0(PyObject* obj, const char* name) {
    Ref method = Ref::checked(PyObject_GetAttrString(obj, name));
    return Ref::checked(PyObject_CallNoArgs(method.get()));
}

std::uint64_t u64_attr(PyObject* obj, const char* name) {
    Ref value = Ref::checked(PyObject_GetAttrString(obj, name));
    // PyNumber_Index accepts any integer-like value but refuses floats; PyLong_AsUnsignedLongLong
    // then raises OverflowError for a negative value.
    Ref index = Ref::checked(PyNumber_Index(value.get()));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones result is also a legal value, so only a pending error marks failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) raised();
    return v;
}

bool is_abc_sequence(PyObject* obj) {
    // Lists and tuples skip the collections.abc import.
    if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
    Ref abc = Ref::checked(PyImport_ImportModule("collections.abc"));
    Ref sequence = Ref::checked(PyObject_GetAttrString(abc.get(), "Sequence"));
    const int r = PyObject_IsInstance(obj, sequence.get());
    if (r < 0) raised();
    return r == 1;
}

// The items of a sequence (not a str), iterated to its end.
std::vector<Ref> sequence_items(PyObject* obj, const char* what) {
    // str counts as a Sequence, so it is excluded explicitly; otherwise a string would be taken
    // item by item, one character each.
    if (PyUnicode_Check(obj) || !is_abc_sequence(obj)) {
        raise_format(PyExc_TypeError, "%s must be a sequence, not %.80s", what, shown_type_name(obj).c_str());
    }
    std::vector<Ref> items;
    // The size is only a hint: a failing len() is cleared and iteration still runs, and the
    // reservation is capped at 65536 items so a huge reported size allocates nothing up front.
    const Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) PyErr_Clear();
    else items.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1 << 16)));
    Ref iterator = Ref::checked(PyObject_GetIter(obj));
    while (PyObject* item = PyIter_Next(iterator.get())) items.push_back(Ref::steal(item));
    // PyIter_Next returns null both at the end and on error; only a pending exception tells them
    // apart.
    if (PyErr_Occurred() != nullptr) raised();
    return items;
}

std::string text_of(PyObject* obj) {
    Ref text = Ref::checked(PyObject_Str(obj));
    // "replace" keeps undecodable characters such as lone surrogates from failing, so str() of any
    // object gives bytes to compare.
    Ref bytes = Ref::checked(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) raised();
    return std::string(data, static_cast<std::size_t>(n));
}

// a * b and a + b, false on overflow.
bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::string copy_range(PyObject* buffer, std::uint64_t start, std::uint64_t count, const char* message) {
    // Cast to unsigned bytes so any contiguous byte-oriented export is accepted
    // (pyarrow buffers export signed bytes).
    Ref view = Ref::checked(PyMemoryView_FromObject(buffer));
    // The cast needs a C-contiguous export and raises otherwise, so a strided buffer is refused
    // before any read.
    Ref bytes = Ref::checked(PyObject_CallMethod(view.get(), "cast", "s", "B"));
    const Py_ssize_t total = PyObject_Size(bytes.get());
    if (total < 0) raised();
    std::uint64_t end = 0;
    // An overflowing start + count counts as a short buffer. For example, start 8 and count 20
    // against 24 bytes gives an end of 28 and raises `message`.
    if (!add_ok(start, count, end) || static_cast<std::uint64_t>(total) < end) raise(PyExc_ValueError, message);
    Py_buffer b;
    if (PyObject_GetBuffer(bytes.get(), &b, PyBUF_SIMPLE) < 0) raised();
    // The check above keeps buf + start through buf + start + count inside the flat byte view.
    std::string out(static_cast<const char*>(b.buf) + start, static_cast<std::size_t>(count));
    PyBuffer_Release(&b);
    return out;
}

Utf8Chunk Utf8Chunk::of(PyObject* array) {
    Ref type = Ref::checked(PyObject_GetAttrString(array, "type"));
    const std::string type_text = text_of(type.get());
    Utf8Chunk chunk;
    // pyarrow prints utf8 as "string" and large_utf8 as "large_string"; any other type text is a
    // TypeError.
    if (type_text == "large_string") {
        chunk.large = true;
    } else if (type_text != "string") {
        raise(PyExc_TypeError, "expected an Arrow utf8 or large_utf8 column, got " + type_text);
    }
    const Py_ssize_t len = PyObject_Size(array);
    if (len < 0) raised();
    const auto n = static_cast<std::uint64_t>(len);
    // An empty array keeps empty buffers and no validity, which check accepts at count 0.
    if (n == 0) return chunk;
    // The array's slice start in elements: it shifts the offsets by offset * width bytes and the
    // validity by offset bits.
    const std::uint64_t offset = u64_attr(array, "offset");
    const std::uint64_t null_count = u64_attr(array, "null_count");

    Ref buffers_obj = call_method0(array, "buffers");
    std::vector<Ref> buffers = sequence_items(buffers_obj.get(), "an Arrow array's buffers()");
    // Arrow's utf8 layout holds validity, offsets and data, in that order.
    if (buffers.size() != 3) raise(PyExc_TypeError, "an Arrow utf8 column has three buffers");
    PyObject* validity = buffers[0].get() == Py_None ? nullptr : buffers[0].get();
    PyObject* offsets = buffers[1].get() == Py_None ? nullptr : buffers[1].get();
    PyObject* data = buffers[2].get() == Py_None ? nullptr : buffers[2].get();
    if (offsets == nullptr) raise(PyExc_ValueError, "the column has no offsets buffer");

    const std::uint64_t width = chunk.large ? 8 : 4;
    std::uint64_t offsets_start = 0, offsets_len = 0;
    // For 5 utf8 elements at offset 3, bytes 12 through 35 are copied: start 3 * 4 and length (5 +
    // 1) * 4. n + 1 cannot wrap, because n came from a Py_ssize_t.
    if (!mul_ok(offset, width, offsets_start) || !mul_ok(n + 1, width, offsets_len)) {
        raise(PyExc_ValueError, SHORT_OFFSETS);
    }
    chunk.offsets = copy_range(offsets, offsets_start, offsets_len, SHORT_OFFSETS);
    chunk.count = n;
    // offset(0) and offset(n) bound the bytes this slice uses; only those are copied, and base =
    // first lets key() index the shortened copy.
    const std::int64_t first = chunk.offset(0);
    const std::int64_t last = chunk.offset(n);
    // Ruling out a negative first also makes the unsigned casts below exact.
    if (first < 0 || last < first) raise(PyExc_ValueError, NOT_ASCENDING);
    if (data == nullptr) {
        // Without a data buffer, only empty strings can be described.
        if (first != last) raise(PyExc_ValueError, NOT_ASCENDING);
    } else {
        chunk.data = copy_range(data, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last - first),
                                NOT_ASCENDING);
    }
    if (null_count != 0) {
        if (validity == nullptr) raise(PyExc_ValueError, "the column reports nulls but has no validity buffer");
        std::uint64_t bits_end = 0;
        if (!add_ok(n, offset, bits_end)) raise(PyExc_ValueError, SHORT_VALIDITY);
        // The validity bytes hold bits offset through offset + n - 1. With offset 10 and n 20,
        // bits_end is 30, bytes 1 to 3 are copied and bit_offset becomes 2.
        const std::uint64_t first_byte = offset / 8;
        const std::uint64_t end_byte = bits_end / 8 + (bits_end % 8 != 0 ? 1 : 0);
        chunk.validity = copy_range(validity, first_byte, end_byte - first_byte, SHORT_VALIDITY);
    }
    chunk.bit_offset = offset % 8;
    chunk.base = first;
    // The first/last test says nothing about the offsets in between, and key() relies on every one
    // of them.
    chunk.check();
    return chunk;
}

void Utf8Chunk::check() const {
    if (count == 0) return;
    const std::uint64_t width = large ? 8 : 4;
    // This holds by construction after of, which copies exactly (count + 1) * width bytes.
    QM_INVARIANT(offsets.size() / width >= count + 1, "an Arrow chunk holds fewer offsets than elements");
    std::int64_t prev = base;
    for (std::uint64_t i = 0; i <= count; ++i) {
        const std::int64_t v = offset(i);
        // prev starts at base, so each offset must be no smaller than the one before and at most
        // data.size() past base; that keeps every key() slice inside data.
        if (v < prev || static_cast<std::uint64_t>(v - base) > data.size()) raise(PyExc_ValueError, NOT_ASCENDING);
        prev = v;
    }
    if (validity) {
        // The copied bytes must hold bit_offset + count bits.
        const std::uint64_t bits = validity->size() * std::uint64_t{8};
        if (bits < count + bit_offset) raise(PyExc_ValueError, SHORT_VALIDITY);
    }
}

std::vector<Utf8Chunk> utf8_chunks(PyObject* column) {
    // The caller's reference stays untouched while conversions replace current.
    Ref current = Ref::borrow(column);
    // The original and at most MAX_CONVERSIONS converted objects are examined; after that, or when
    // no form matches, the result is a TypeError.
    for (int conversions = 0; conversions <= MAX_CONVERSIONS; ++conversions) {
        PyObject* obj = current.get();
        // A single array is recognised before a chunked one, so an object with both buffers and
        // chunks is read as one array.
        if (attr_if_any(obj, "buffers")) {
            std::vector<Utf8Chunk> chunks;
            chunks.push_back(Utf8Chunk::of(obj));
            return chunks;
        }
        // Returns one chunk per array in order; a chunked array with no chunks gives an empty
        // vector.
        if (Ref chunk_list = attr_if_any(obj, "chunks")) {
            std::vector<Ref> arrays = sequence_items(chunk_list.get(), "a chunked array's chunks");
            std::vector<Utf8Chunk> chunks;
            chunks.reserve(arrays.size());
            for (const Ref& array : arrays) chunks.push_back(Utf8Chunk::of(array.get()));
            return chunks;
        }
        if (attr_if_any(obj, "__arrow_array__")) {
            current = call_method0(obj, "__arrow_array__");
            continue;
        }
        // pandas: the column's `array` converts itself; any failure to read it
        // just means this is not such a column.
        if (Ref array = Ref::steal(PyObject_GetAttrString(obj, "array"))) {
            // A pandas column is reached through its array's __arrow_array__; an array without
            // that method falls through to to_arrow.
            if (attr_if_any(array.get(), "__arrow_array__")) {
                current = call_method0(array.get(), "__arrow_array__");
                continue;
            }
        } else {
            // Any error from reading `array` is cleared, not only AttributeError.
            PyErr_Clear();
        }
        // Tried last, after __arrow_array__ and the pandas array.
        if (attr_if_any(obj, "to_arrow")) {
            current = call_method0(obj, "to_arrow");
            continue;
        }
        break;
    }
    raise(PyExc_TypeError, NOT_A_COLUMN);
}

std::uint64_t element_count(const std::vector<Utf8Chunk>& chunks) noexcept {
    std::uint64_t total = 0;
    // An empty vector gives 0.
    for (const Utf8Chunk& c : chunks) total += c.count;
    return total;
}

}  // namespace quembrel::python
