// The module definition and its exec step.
#define Py_LIMITED_API 0x030B0000
#include <Python.h>

namespace {

int module_exec(PyObject* module) {
    if (module == nullptr) return -1;
    PyObject* all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
        Py_DECREF(all);
        return -1;
    }
    Py_DECREF(all);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&module_def); }
