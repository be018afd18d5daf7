// The Python object of a lazy (key, id) iterator over an ordered index: a
// strong reference to the index it walks, and its position behind a lock of
// its own (python/guarded.hpp). DictIndexIterator and StringIndexIterator
// share its life cycle; each brings its own position and `__next__`.
#pragma once

#include <memory>
#include <utility>

#include "python/frame.hpp"
#include "python/guarded.hpp"

namespace quembrel::python {

template <class State>
struct PairIterator {
    PyObject_HEAD
    PyObject* parent;  // the index, kept alive while the iterator lives
    Guarded<State>* cell;

    static PairIterator& of(PyObject* self) noexcept { return *reinterpret_cast<PairIterator*>(self); }

    // A new iterator of `type` over `parent`, from `state`.
    static PyObject* make(PyTypeObject* type, PyObject* parent, State state) {
        auto cell = std::make_unique<Guarded<State>>(std::move(state));
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = check(alloc(type, 0));
        of(self).parent = Ref::borrow(parent).release();
        of(self).cell = cell.release();
        return self;
    }

    static PyObject* self_iter(PyObject* self) { return Ref::borrow(self).release(); }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        Py_VISIT(of(self).parent);
        return 0;
    }

    static int clear(PyObject* self) {
        Py_CLEAR(of(self).parent);
        return 0;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        clear(self);
        delete of(self).cell;
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_fn(self);
        Py_DECREF(type);
    }
};

}  // namespace quembrel::python
