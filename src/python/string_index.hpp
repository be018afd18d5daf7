// The Python classes StringIndex and StringIndexIterator, for code outside
// their file: the module's table of classes, and code that hands a StringIndex
// out around a shared engine index (new_holder<StringIndex>(string_index_type(), ...)),
// as the overlay does with its base.
#pragma once

#include "python/frame.hpp"
#include "string_index/string_index.hpp"

namespace quembrel::python {

// The classes, created on first use (throw Raised when creation fails).
PyTypeObject* string_index_type();
PyTypeObject* string_index_iterator_type();

}  // namespace quembrel::python
