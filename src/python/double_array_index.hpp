// The Python class DoubleArrayIndex, for code outside its file: the module's
// table of classes, and code that hands one out around a shared engine index
// (new_holder<DoubleArrayIndex>(double_array_index_type(), ...)).
#pragma once

#include "python/frame.hpp"
#include "trie/double_array.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* double_array_index_type();

}  // namespace quembrel::python
