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
#include <vector>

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

// Python ints for one result list, direct-mapped by value: the matches of a
// text share their starts (several keys start at one position), their ends
// (several end at one) and, over a vocabulary's frequent words, their ids, and
// making an int costs more than the walk that found it. Used with the lock
// held; `slots` is a power of two.
class IntCache {
public:
    explicit IntCache(std::size_t slots) : entries_(slots), mask_(slots - 1) {}
    IntCache(const IntCache&) = delete;
    IntCache& operator=(const IntCache&) = delete;
    ~IntCache() {
        for (const Entry& e : entries_) Py_XDECREF(e.obj);
    }

    // The int of v, borrowed from the cache: valid until the next get.
    PyObject* get(std::uint64_t v) {
        Entry& e = entries_[v & mask_];
        if (e.obj == nullptr || e.value != v) {
            PyObject* fresh = py_int(v);
            Py_XDECREF(e.obj);
            e = {v, fresh};
        }
        return e.obj;
    }

private:
    struct Entry {
        std::uint64_t value = 0;
        PyObject* obj = nullptr;
    };
    std::vector<Entry> entries_;
    std::size_t mask_;
};

}  // namespace quembrel::python
