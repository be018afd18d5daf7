/*
 * Each helper turns a failed CPython call into a thrown Raised: make_type checks PyType_FromSpec's
 * result, and set_class_attr checks for a negative return.
 */
#include "python/types.hpp"

namespace quembrel::python {

PyTypeObject* make_type(PyType_Spec& spec) {
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

void set_class_attr(PyTypeObject* type, const char* name, Ref value) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value.get()) < 0) raised();
}

}  // namespace quembrel::python
