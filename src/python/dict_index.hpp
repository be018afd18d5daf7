// The Python class DictIndex, for code outside its file: the module's table
// of classes, and classes that share its engine (a type check against
// dict_index_type(), then shared_engine_of<DictIndex>).
#pragma once

#include "dict/dict_index.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* dict_index_type();

}  // namespace quembrel::python
