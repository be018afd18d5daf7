// The Python class CompactHashIndex, for code outside its file: the module's
// table of classes, and classes that take one as an argument (a type check
// against compact_hash_index_type(), then shared_engine_of<CompactHashIndex>) or hand one
// out around a shared engine index (new_holder<CompactHashIndex>(compact_hash_index_type(), ...)).
#pragma once

#include "hashing/compact_hash.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* compact_hash_index_type();

}  // namespace quembrel::python
