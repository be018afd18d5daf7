// Heap-type creation, the object layout that holds one shared engine index,
// and the `__len__` / `is_empty` pair the index classes share. The index
// classes build their types from these through index_class.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "python/frame.hpp"

namespace quembrel::python {

// A heap type from its PyType_Spec (throws Raised on failure). Its name is the
// module path and the class name ("quembrel._core.PerfectHashIndex"), which
// gives `__module__` and `__name__`. Call it once and keep the result.
PyTypeObject* make_type(PyType_Spec& spec);

// Sets a class attribute (ID_DTYPE and the like) on a new type.
void set_class_attr(PyTypeObject* type, const char* name, Ref value);

// ---- index objects ---------------------------------------------------------------

// The layout of an index class's instances: one shared, immutable engine index
// and nothing else (no lock, no other state).
template <class Engine>
struct Holder {
    PyObject_HEAD
    std::shared_ptr<const Engine> engine;
};

template <class Engine>
const Engine& engine_of(PyObject* self) noexcept {
    return *reinterpret_cast<Holder<Engine>*>(self)->engine;
}

template <class Engine>
const std::shared_ptr<const Engine>& shared_engine_of(PyObject* self) noexcept {
    return reinterpret_cast<Holder<Engine>*>(self)->engine;
}

// A new instance of `type` holding `engine`.
template <class Engine>
PyObject* new_holder(PyTypeObject* type, std::shared_ptr<const Engine> engine) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = check(alloc(type, 0));
    new (&reinterpret_cast<Holder<Engine>*>(self)->engine) std::shared_ptr<const Engine>(std::move(engine));
    return self;
}

// Also the base step of a Python subclass's deallocation, which has cleared
// the subclass's own parts by then; the free function and the type reference
// are those of the object's own type, the subclass's.
template <class Engine>
void holder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Holder<Engine>*>(self)->engine.~shared_ptr();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);  // instances of heap types hold their type
}

// The basicsize and dealloc slot of an index class's PyType_Spec.
template <class Engine>
constexpr int holder_size = static_cast<int>(sizeof(Holder<Engine>));
template <class Engine>
PyType_Slot holder_dealloc_slot() noexcept {
    return {Py_tp_dealloc, slot_ptr<&holder_dealloc<Engine>>()};
}

// ---- shared length and emptiness -----------------------------------------------------

// `__len__` (the mapping-length slot) and `is_empty` of an index class whose
// engine keeps its key count; `Count` reads it. Nothing is computed.
template <class Engine, std::uint64_t (*Count)(const Engine&)>
struct Counted {
    static Py_ssize_t len(PyObject* self) {
        const std::uint64_t n = Count(engine_of<Engine>(self));
        if (static_cast<std::int64_t>(n) < 0) {
            PyErr_SetNone(PyExc_OverflowError);
            return -1;
        }
        return static_cast<Py_ssize_t>(n);
    }
    static PyObject* is_empty(PyObject* self) { return py_bool(Count(engine_of<Engine>(self)) == 0); }

    static PyType_Slot len_slot() noexcept { return {Py_mp_length, slot_ptr<&len>()}; }
};

}  // namespace quembrel::python
