// The Python class HashedDictIndex, for code outside its file: the module's
// table of classes.
#pragma once

#include "dict/hashed_dict.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* hashed_dict_index_type();

}  // namespace quembrel::python
