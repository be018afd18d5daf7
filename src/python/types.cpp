#include "python/types.hpp"

namespace quembrel::python {

namespace {

constexpr int NAME_COUNT = static_cast<int>(Name::Count);

// Constant-initialised, so registrations made during static initialisation of
// any file find it ready.
constinit Registration table[NAME_COUNT] = {};

constexpr const char* NAME_TEXTS[NAME_COUNT] = {
    "StringIndex",     "StringIndexIterator", "PerfectHashIndex", "CompactHashIndex", "ClosedHashIndex",
    "Overlay",         "DictIndex",           "DictIndexIterator", "HashedDictIndex", "DoubleArrayIndex",
    "inspect",         "plan",                "_cli",
};

}  // namespace

const char* name_text(Name name) noexcept { return NAME_TEXTS[static_cast<int>(name)]; }

Registered::Registered(Name name, PyTypeObject* (*type)()) noexcept { table[static_cast<int>(name)].type = type; }

Registered::Registered(Name name, PyMethodDef* function) noexcept {
    table[static_cast<int>(name)].function = function;
}

Registration registration(Name name) noexcept { return table[static_cast<int>(name)]; }

PyTypeObject* make_type(PyType_Spec& spec) {
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

void set_class_attr(PyTypeObject* type, const char* name, Ref value) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value.get()) < 0) raised();
}

}  // namespace quembrel::python
