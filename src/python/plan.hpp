// The module function plan, for the module's table of names.
#pragma once

#include "python/frame.hpp"

namespace quembrel::python {

// The static definition of plan(keys, *, reverse=..., objective=...).
PyMethodDef* plan_function();

}  // namespace quembrel::python
