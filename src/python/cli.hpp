// The module's functions `inspect` (a blob's header facts as a dict) and
// `_cli` (the `quembrel` command over the process's standard streams).
#pragma once

#include "python/frame.hpp"

namespace quembrel::python {

PyMethodDef* inspect_function();
PyMethodDef* cli_function();
// The console script's entry: private, never in __all__.
PyMethodDef* console_function();

}  // namespace quembrel::python
