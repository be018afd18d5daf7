// The Python class CompactHashIndex, for other classes that take one as an
// argument (an overlay's base) or hand one out around a shared engine index.
#pragma once

#include <memory>

#include "hashing/compact_hash.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* compact_hash_index_type();

// A new instance around an existing engine index; the constructor does not run.
PyObject* new_compact_hash_index(std::shared_ptr<const CompactHashIndex> engine);

}  // namespace quembrel::python
