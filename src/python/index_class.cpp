#include "python/index_class.hpp"

#include <deque>
#include <memory>

namespace quembrel::python::detail {

namespace {

// What a type keeps pointers into: the method and getter rows with their
// docstrings, and the type's name (the interpreter keeps that pointer up to
// 3.11). Owned by the type for the process once it exists.
struct TypeParts {
    std::string name;
    std::deque<std::string> docs;  // a deque: the rows point into its strings
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
    std::vector<PyType_Slot> slots;
    PyType_Spec spec{};
};

}  // namespace

PyTypeObject* make_index_type(const IndexClass& c, int basicsize, const std::vector<SharedRow>& rows,
                              std::vector<PyType_Slot> slots) {
    auto parts = std::make_unique<TypeParts>();
    for (const SharedRow& row : rows) {
        const char* body = c.docs.*row.body;
        QM_INVARIANT(body != nullptr || row.text.has_value(), "a shared method row has no docstring");
        const std::string& doc = parts->docs.emplace_back(std::string(row.name) + row.params + "\n--\n\n" +
                                                          (body != nullptr ? std::string(body) : *row.text));
        parts->methods.push_back({row.name, row.meth, row.flags, doc.c_str()});
    }
    parts->methods.insert(parts->methods.end(), c.methods.begin(), c.methods.end());
    parts->methods.push_back({nullptr, nullptr, 0, nullptr});

    slots.push_back({Py_tp_doc, const_cast<char*>(c.doc)});
    slots.push_back({Py_tp_methods, parts->methods.data()});
    if (!c.getset.empty()) {
        parts->getset.assign(c.getset.begin(), c.getset.end());
        parts->getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, parts->getset.data()});
    }
    slots.insert(slots.end(), c.slots.begin(), c.slots.end());
    slots.push_back({0, nullptr});
    parts->slots = std::move(slots);

    parts->name = std::string("quembrel._core.") + c.name;
    parts->spec = {parts->name.c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                   parts->slots.data()};
    PyTypeObject* type = make_type(parts->spec);
    parts.release();  // the type refers to them for the process
    return type;
}

}  // namespace quembrel::python::detail
