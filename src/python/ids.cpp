/*
 * Validates a caller-owned buffer and copies batched ids into it. `format_fits` accepts only a
 * struct format describing one unsigned integer of the id width in this machine's byte order.
 * `IdSink`'s constructor acquires the view, runs every check, and on success keeps the view until
 * destruction. `write` later copies at most the buffer's capacity.
 */
#include "python/ids.hpp"

#include <bit>
#include <cstring>
#include <string_view>

namespace quembrel::python {

namespace {

constexpr const char* width_name(std::size_t width) { return width == 4 ? "u32" : "u64"; }

// Whether a struct-module format describes one unsigned integer of `width`
// bytes in this machine's byte order.
bool format_fits(const char* format, std::size_t width) {
    // A null format means unsigned bytes under the buffer protocol, so it is treated as "B", which
    // matches neither width.
    const std::string_view f = format != nullptr ? std::string_view(format) : std::string_view("B");
    if (f.empty() || f.size() > 2) return false;
    const char code = f.back();
    // A single code, or '@', means native sizes. With width 8, 'L', 'N' and 'Q' pass; with width
    // 4, only 'I' passes.
    if (f.size() == 1 || f[0] == '@') {
        // Native sizes: C long and size_t are 8 bytes on the supported platforms.
        return width == 4 ? code == 'I' : (code == 'L' || code == 'N' || code == 'Q');
    }
    const char order = f[0];
    const bool own_order = order == '=' || (std::endian::native == std::endian::little && order == '<') ||
                           (std::endian::native == std::endian::big && (order == '>' || order == '!'));
    if (!own_order) return false;
    // Standard sizes make 'L' four bytes wide. For example, "<Q" on a little-endian machine fits
    // width 8, and "=L" fits width 4.
    return width == 4 ? (code == 'I' || code == 'L') : code == 'Q';
}

}  // namespace

void writable_buffer(PyObject* out) {
    Ref view = Ref::checked(PyMemoryView_FromObject(out));
    Ref readonly = Ref::checked(PyObject_GetAttrString(view.get(), "readonly"));
    // A negative result means attribute truth testing raised, so that Python error is propagated
    // as it stands.
    const int truth = PyObject_IsTrue(readonly.get());
    if (truth < 0) raised();
    if (truth != 0) raise(PyExc_BufferError, "out is read-only");
}

template <class Id>
IdSink<Id>::IdSink(PyObject* out, std::uint64_t n) {
    constexpr std::size_t W = sizeof(Id);
    // A strided view with its format; read-only exporters are accepted here
    // and refused below with our own message.
    if (PyObject_GetBuffer(out, &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) raised();
    // Releases the acquired view if any check below raises, since the sink's own destructor never
    // runs for a constructor that fails.
    struct ReleaseOnFailure {
        Py_buffer* view;
        ~ReleaseOnFailure() {
            if (view != nullptr) PyBuffer_Release(view);
        }
    } guard{&view_};
    if (view_.shape == nullptr || view_.strides == nullptr) raise(PyExc_BufferError, "out exports no shape or strides");
    if (view_.itemsize != static_cast<Py_ssize_t>(W) || !format_fits(view_.format, W)) {
        raise_format(PyExc_BufferError, "buffer contents are not compatible with %s", width_name(W));
    }
    if (reinterpret_cast<std::uintptr_t>(view_.buf) % W != 0) {
        raise_format(PyExc_BufferError, "buffer contents are insufficiently aligned for %s", width_name(W));
    }
    if (view_.readonly) raise(PyExc_BufferError, "out is read-only");
    if (!PyBuffer_IsContiguous(&view_, 'C')) raise(PyExc_BufferError, "out is not C-contiguous");
    // Whole items only: for example, an 84-byte buffer of 8-byte ids holds 10 items, so 12 keys
    // raise `ValueError`.
    const auto capacity = static_cast<std::uint64_t>(view_.len) / W;
    if (capacity < n) {
        raise_format(PyExc_ValueError, "out holds %llu items but %llu keys were given",
                     static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(n));
    }
    // Disarms the guard so that the view stays acquired and is released by `~IdSink` instead.
    guard.view = nullptr;
}

template <class Id>
void IdSink<Id>::write(std::span<const Id> ids) {
    if (view_.readonly || !PyBuffer_IsContiguous(&view_, 'C') || view_.buf == nullptr) {
        raise(PyExc_BufferError, "out is not writable");
    }
    const std::size_t capacity = static_cast<std::size_t>(view_.len) / sizeof(Id);
    // With 12 ids and room for 10, only the first 10 are copied.
    const std::size_t count = ids.size() < capacity ? ids.size() : capacity;
    if (count != 0) std::memcpy(view_.buf, ids.data(), count * sizeof(Id));
}

// These definitions back the `extern template` declarations, so only the 32- and 64-bit sinks
// exist.
template class IdSink<std::uint32_t>;
template class IdSink<std::uint64_t>;

}  // namespace quembrel::python
