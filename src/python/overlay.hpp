// The Python class Overlay, for code outside its file: the module's table of
// classes. Unlike every other class it reports the module "quembrel".
#pragma once

#include "python/frame.hpp"

namespace quembrel::python {

// The class, created on first use (throws Raised when creation fails).
PyTypeObject* overlay_type();

#ifdef QUEMBREL_TEST_HOOKS
// Test probes: lowered overlay limits (additions, added bytes, key length;
// None restores the real ones), forced equal key hashes, and an internal
// failure inside a locked method; the lock held until a pipe says
// (hold_for_test in python/guarded.hpp).
PyObject* overlay_limits_probe(PyObject*, Call call);
PyObject* overlay_failure_probe(PyObject*, Call call);
PyObject* overlay_hold_probe(PyObject*, Call call);
PyObject* overlay_equal_hashes_probe(PyObject*, Call call);
#endif

}  // namespace quembrel::python
