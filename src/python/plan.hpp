// The module function plan, for the module's table of names.
#pragma once

#include "python/frame.hpp"

namespace quembrel::python {

// The static definition of plan(keys, *, reverse=..., objective=...).
PyMethodDef* plan_function();

#ifdef QUEMBREL_TEST_HOOKS
// The planner over a keys file, run budget optional: the plan's dict.
PyObject* plan_file_probe(PyObject*, Call call);
// Every kind built over the distinct keys: (kind, block, bytes) per candidate.
PyObject* weigh_probe(PyObject*, Call call);
#endif

}  // namespace quembrel::python
