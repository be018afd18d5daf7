// The Python class DoubleArrayIndex, for code that hands one out around a
// shared engine index.
#pragma once

#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* double_array_index_type();

}  // namespace quembrel::python
