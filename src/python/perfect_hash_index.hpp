// The Python class PerfectHashIndex, for code outside its file: the module's
// table of classes, and classes that take one as an argument (a type check
// against perfect_hash_index_type(), then shared_engine_of<PerfectHashIndex>) or hand one
// out around a shared engine index (new_holder<PerfectHashIndex>(perfect_hash_index_type(), ...)).
#pragma once

#include "hashing/perfect_hash/perfect_hash.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* perfect_hash_index_type();

}  // namespace quembrel::python
