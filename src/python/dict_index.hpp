// The Python classes DictIndex and DictIndexIterator, for code outside their
// files: the module's table of classes, and classes that share the engine (a
// type check against dict_index_type(), then shared_engine_of<DictIndex>).
#pragma once

#include <cstdint>
#include <string_view>

#include "dict/dict_index.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* dict_index_type();

// The iterator class, and a new iterator at id 0 over a DictIndex object.
PyTypeObject* dict_index_iterator_type();
PyObject* new_dict_iterator(PyObject* index);

// A (str, int) tuple of a decoded key and its id.
PyObject* key_id_tuple(std::string_view key, std::uint64_t id);

#ifdef QUEMBREL_TEST_HOOKS
PyObject* dict_iterator_failure_probe(PyObject*, Call call);
PyObject* dict_iterator_hold_probe(PyObject*, Call call);
#endif

}  // namespace quembrel::python
