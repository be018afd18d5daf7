// The module definition of quembrel._core and its single exec step, which adds
// every class and function of the module in the order of its names.
#include "python/cli.hpp"
#include "python/closed_hash_index.hpp"
#include "python/compact_hash_index.hpp"
#include "python/dict_index.hpp"
#include "python/double_array_index.hpp"
#include "python/forks.hpp"
#include "python/frame.hpp"
#include "python/hashed_dict_index.hpp"
#include "python/keys.hpp"
#include "python/overlay.hpp"
#include "python/perfect_hash_index.hpp"
#include "python/plan.hpp"
#include "python/string_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "storage/threads.hpp"

namespace quembrel::python {
namespace {

// What the module holds, in the order of its names (and of __all__): the
// classes, then the functions, each through the getter its header declares,
// added under the object's own __name__. A name whose class or function does
// not exist yet stands as a comment in its place.
struct Entry {
    PyTypeObject* (*type)() = nullptr;     // a class's type getter
    PyMethodDef* (*function)() = nullptr;  // a function's static definition
};

const Entry ENTRIES[] = {
    {.type = &string_index_type},
    {.type = &string_index_iterator_type},
    {.type = &perfect_hash_index_type},
    {.type = &compact_hash_index_type},
    {.type = &closed_hash_index_type},
    {.type = &overlay_type},
    {.type = &dict_index_type},
    {.type = &dict_index_iterator_type},
    {.type = &hashed_dict_index_type},
    {.type = &double_array_index_type},
    {.function = &inspect_function},
    {.function = &plan_function},
    {.function = &cli_function},
};

// The module's __all__, made (empty) when it has none yet.
Ref module_all(PyObject* module) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raised();
        PyErr_Clear();
        all = Ref::checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) raised();
    } else if (!PyList_Check(all.get())) {
        raise_format(PyExc_TypeError, "__all__ must be a list, not %.80s", shown_type_name(all.get()).c_str());
    }
    return all;
}

// Appends `name` to __all__ and sets the attribute.
void add(PyObject* module, PyObject* name, PyObject* value) {
    Ref all = module_all(module);
    QM_INVARIANT(PyList_Append(all.get(), name) == 0, "a name could not be appended to __all__");
    if (PyObject_SetAttr(module, name, value) < 0) raised();
}

#ifdef QUEMBREL_TEST_HOOKS
// Test hooks, compiled only into test builds and never listed in __all__.

// Raises an internal failure on the calling thread (0), with the lock
// released (1), or in a worker thread joined with the lock released (2); or
// runs out of memory on the calling thread (3), or with the lock released
// after a moment's work (4), as an engine call that meets the interpreter's
// exit on its way back.
PyObject* internal_failure_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_internal_failure_probe", {"where"}};
    auto [where_obj] = parse(sig, call);
    const auto where = int_in_range(where_obj, 0, 4);
    if (where == 0) internal_failure("probe: failure on the calling thread");
    if (where == 3) throw std::bad_alloc();
    unlocked([where] {
        if (where == 1) internal_failure("probe: failure with the lock released");
        if (where == 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw std::bad_alloc();
        }
        run_scoped(2, [](std::size_t i) {
            if (i == 1) internal_failure("probe: failure in a worker thread");
        });
    });
    return none();
}

// The block size the dictionaries would use for `block`.
PyObject* block_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_block_probe", {"block"}, 0};
    auto [block] = parse(sig, call);
    return py_int(BlockArg::from(block, arg_name(sig, 0)).block());
}

// collect_pairs of `items`, as (h1, h2) tuples.
PyObject* pairs_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_pairs_probe", {"items"}};
    auto [items] = parse(sig, call);
    const std::vector<hash::HashPair> pairs = collect_pairs(items, arg_name(sig, 0));
    Ref list = Ref::checked(PyList_New(0));
    for (const hash::HashPair& p : pairs) {
        Ref pair = Ref::checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(p.h1),
                                              static_cast<unsigned long long>(p.h2)));
        if (PyList_Append(list.get(), pair.get()) < 0) raised();
    }
    return list.release();
}

// Opens `path` for reading the way loaders once did, waiting for a FIFO's
// writer, through the loaders' signal-checking wait; closes it again. A wait
// no loader makes any more, kept to drive that wait with real signals.
PyObject* wait_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_wait_probe", {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    take(unlocked_until_done([&]() -> Status {
        const int fd = retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); },
                                         OnInterrupt::Report);
        if (fd < 0) return IndexError::io_errno(errno);
        ::close(fd);
        return ok_status();
    }));
    return none();
}

// Each hook names its own function, so hooks added side by side cannot
// shift one another.
PyMethodDef hook_defs[] = {
    {"_internal_failure_probe", method<internal_failure_probe>(), FASTCALL, nullptr},
    {"_block_probe", method<block_probe>(), FASTCALL, nullptr},
    {"_pairs_probe", method<pairs_probe>(), FASTCALL, nullptr},
    {"_overlay_limits_probe", method<overlay_limits_probe>(), FASTCALL, nullptr},
    {"_overlay_equal_hashes_probe", method<overlay_equal_hashes_probe>(), FASTCALL, nullptr},
    {"_overlay_failure_probe", method<overlay_failure_probe>(), FASTCALL, nullptr},
    {"_wait_probe", method<wait_probe>(), FASTCALL, nullptr},
    {"_dict_iterator_failure_probe", method<dict_iterator_failure_probe>(), FASTCALL, nullptr},
    {"_overlay_hold_probe", method<overlay_hold_probe>(), FASTCALL, nullptr},
    {"_dict_iterator_hold_probe", method<dict_iterator_hold_probe>(), FASTCALL, nullptr},
    {"_plan_file_probe", method<plan_file_probe>(), FASTCALL, nullptr},
    {"_weigh_probe", method<weigh_probe>(), FASTCALL, nullptr},
};

void add_test_hooks(PyObject* module, PyObject* module_name) {
    for (PyMethodDef& def : hook_defs) {
        Ref hook = Ref::checked(PyCFunction_NewEx(&def, module, module_name));
        if (PyObject_SetAttrString(module, def.ml_name, hook.get()) < 0) raised();
    }
}
#endif

int module_exec(PyObject* module) {
    if (module == nullptr) raised();
    if (!PyModule_Check(module)) {
        raise_format(PyExc_TypeError, "expected a module, not %.80s", shown_type_name(module).c_str());
    }
    // Before any object with a lock exists, so that a child forked at any
    // moment after finds it free.
    handle_forks();
    // The package re-exports __all__, so it exists even before the first name.
    module_all(module);
    Ref module_name = Ref::checked(PyModule_GetNameObject(module));
    for (const Entry& entry : ENTRIES) {
        if (entry.type != nullptr) {
            PyTypeObject* type = entry.type();
            Ref name = Ref::checked(PyType_GetName(type));
            add(module, name.get(), reinterpret_cast<PyObject*>(type));
        } else {
            Ref function = Ref::checked(PyCFunction_NewEx(entry.function(), module, module_name.get()));
            Ref name = Ref::checked(PyObject_GetAttrString(function.get(), "__name__"));
            add(module, name.get(), function.get());
        }
    }
    Ref console = Ref::checked(PyCFunction_NewEx(console_function(), module, module_name.get()));
    if (PyObject_SetAttrString(module, "_console", console.get()) < 0) raised();
#ifdef QUEMBREL_TEST_HOOKS
    add_test_hooks(module, module_name.get());
#endif
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(slot<&module_exec>)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quembrel::python

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&quembrel::python::module_def); }
