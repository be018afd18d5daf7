// What the two keyless hash index classes share beyond the frame: the blob
// argument of `from_bytes` and the value of `__reduce__`.
#pragma once

#include <cstdint>
#include <span>

#include "python/frame.hpp"

namespace quembrel::python {

// A bytes argument's memory (bytes and its subclasses only), valid while the
// object lives; anything else is the TypeError naming the argument.
template <std::size_t N>
std::span<const std::uint8_t> bytes_arg(PyObject* obj, const Signature<N>& sig, std::size_t i) {
    if (!PyBytes_Check(obj)) bad_argument(sig, i, "bytes", obj);
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) raised();
    return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)};
}

// (type.from_bytes, (blob,)): pickling by value through the class itself.
inline PyObject* reduce_value(PyTypeObject* type, Ref blob) {
    Ref loader = Ref::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "from_bytes"));
    Ref args = Ref::checked(PyTuple_Pack(1, blob.get()));
    return check(PyTuple_Pack(2, loader.get(), args.get()));
}

}  // namespace quembrel::python
