// The Python class ClosedHashIndex, for code outside its file: the module's
// table of classes, and classes that take one as an argument (a type check
// against closed_hash_index_type(), then shared_engine_of<ClosedHashIndex>) or hand one
// out around a shared engine index (new_holder<ClosedHashIndex>(closed_hash_index_type(), ...)).
#pragma once

#include "hashing/closed_hash.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* closed_hash_index_type();

}  // namespace quembrel::python
