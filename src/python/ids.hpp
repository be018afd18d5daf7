// Batched id results: packed into a new bytes object, or written into a
// buffer the caller owns (numpy arrays, array.array, memoryviews). Items are
// native-endian unsigned integers of the class's id width (uint32 or uint64),
// one per key, MISSING_ID (all ones) for an absent key or a null.
//
// Calling order of `ids_into(keys, out)` in every class: convert the keys; with
// none, `writable_buffer(out)` and return; otherwise the class's own guards,
// `IdSink<Id> sink(out, n)`, the lookup (lock released), then `sink.write(ids)`
// with the lock held. Every check precedes the lookup, so a failure leaves
// `out` untouched.
#pragma once

#include <cstdint>
#include <span>

#include "python/frame.hpp"

namespace quembrel::python {

// A new bytes object holding `ids` as native-endian items (empty for none).
template <class Id>
PyObject* packed(std::span<const Id> ids) {
    static_assert(sizeof(Id) == 4 || sizeof(Id) == 8, "ids are 32 or 64 bits wide");
    return py_bytes(ids.data(), ids.size_bytes());
}

// Checks that `out` is a writable buffer (the only check when there are no
// keys: format, size and layout do not matter then). Nothing is written.
void writable_buffer(PyObject* out);

// `out` acquired through the buffer protocol and checked, in this order, for
// items of the id type in native byte order, alignment, writability,
// C-contiguity and room for n ids. The view stays acquired (pinning the
// caller's memory, also while the lock is released) until the sink goes,
// which needs the lock.
template <class Id>
class IdSink {
public:
    IdSink(PyObject* out, std::uint64_t n);
    ~IdSink() { PyBuffer_Release(&view_); }
    IdSink(const IdSink&) = delete;
    IdSink& operator=(const IdSink&) = delete;

    // Copies min(ids, capacity) items to the start of the buffer, with the
    // lock held; items past them are left as they were.
    void write(std::span<const Id> ids);

private:
    Py_buffer view_;
};

extern template class IdSink<std::uint32_t>;
extern template class IdSink<std::uint64_t>;

}  // namespace quembrel::python
