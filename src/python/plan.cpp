// plan(keys, *, needs..., objective=...): the planner over keys borrowed from
// Python, with the interpreter lock released while it sorts, samples and builds.
#include "python/plan.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "planner/planner.hpp"
#include "python/keys.hpp"

namespace quembrel::python {
namespace {

// Adds "while processing '{name}'" to the pending exception and throws Raised.
[[noreturn]] void reraise_noted(const char* name) {
    // PyErr_Fetch takes the pending exception out of the interpreter and leaves none set, so the
    // add_note call below runs with a clear error state. Normalizing turns a raw type and value
    // pair into an exception instance, which is what carries add_note.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        // The traceback is also set on the instance, so the noted exception still points at where
        // it was first raised.
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        const std::string note = std::string("while processing '") + name + "'";
        // If add_note is missing or itself fails, the call returns null and PyErr_Clear drops that
        // second error, so the original exception is still the one restored below.
        PyObject* done = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (done == nullptr) PyErr_Clear();
        Py_XDECREF(done);
    }
    // PyErr_Restore takes back the three references fetched above, making the noted original the
    // pending exception again; raised() then throws Raised to unwind the C++ frames.
    PyErr_Restore(type, value, traceback);
    raised();
}

// Runs a conversion; a Python exception it raises gains the note naming `name`.
template <class F>
auto noted(const char* name, F&& convert) {
    // Only Raised is caught, so any other C++ exception from the conversion passes through with no
    // note; the return type is whatever convert returns.
    try {
        return convert();
    } catch (const Raised&) {
        reraise_noted(name);
    }
}

// A dict answers at once, without importing anything. Any other object is tested against
// collections.abc.Mapping, so mapping types that do not derive from dict also qualify.
bool is_mapping(PyObject* obj) {
    if (PyDict_Check(obj)) return true;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref();
    // If the import or the attribute lookup failed, `is` is -1 with that error pending, so it goes
    // down the same unraisable path as a failing isinstance.
    const int is = mapping ? PyObject_IsInstance(obj, mapping.get()) : -1;
    if (is < 0) {
        // A broken isinstance check does not fail the call: the object is
        // taken as not a mapping.
        PyErr_WriteUnraisable(obj);
        return false;
    }
    return is == 1;
}

// The position of each name is its case number in workload_of's switch: 0 is hits through 5
// longest_prefix, and "batch" at 6 falls to the default branch.
constexpr const char* OPERATIONS[] = {"hits", "misses", "reverse", "prefix", "common_prefix", "longest_prefix",
                                      "batch"};

// Each item must be a 2-tuple of an operation name (str) and a whole-number weight. Operations the
// mapping does not name keep whatever value a default-built Workload holds.
Workload workload_of(PyObject* mapping) {
    // A list of the items, in the mapping's order.
    Ref items = Ref::checked(PyMapping_Items(mapping));
    Workload w;
    // PyMapping_Items returns a list, so the size is negative only on error.
    const Py_ssize_t n = PyList_Size(items.get());
    if (n < 0) raised();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PyList_GetItem lends its reference, and `items` keeps the tuple alive for the whole
        // iteration.
        PyObject* item = check(PyList_GetItem(items.get(), i));
        if (!PyTuple_Check(item)) {
            raise_format(PyExc_TypeError, "expected a tuple of 2 items, not %.80s", shown_type_name(item).c_str());
        }
        if (PyTuple_Size(item) != 2) {
            raise_format(PyExc_TypeError, "expected a tuple of 2 items, not a tuple of %zd", PyTuple_Size(item));
        }
        PyObject* key = PyTuple_GetItem(item, 0);
        PyObject* value = PyTuple_GetItem(item, 1);
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "objective: an operation is named by a string");
        const std::string_view name = utf8_of_str(key);
        // op starts one past the last index to mean "unknown"; a match overwrites it, and a
        // leftover sentinel is the ValueError below.
        std::size_t op = std::size(OPERATIONS);
        for (std::size_t j = 0; j < std::size(OPERATIONS); ++j) {
            if (name == OPERATIONS[j]) op = j;
        }
        if (op == std::size(OPERATIONS)) {
            raise(PyExc_ValueError, "objective: `" + std::string(name) +
                                        "` is not one of hits / misses / reverse / prefix / common_prefix / "
                                        "longest_prefix / batch");
        }
        // A value that try_u64_of cannot read as an unsigned 64-bit number, a negative int for
        // one, is a ValueError that names the operation.
        std::uint64_t weight = 0;
        if (!try_u64_of(value, weight)) {
            raise(PyExc_ValueError, "objective: `" + std::string(name) + "` is not a whole number of 0 or more");
        }
        switch (op) {
            case 0: w.hits = weight; break;
            case 1: w.misses = weight; break;
            case 2: w.reverse = weight; break;
            case 3: w.prefix = weight; break;
            case 4: w.common_prefix = weight; break;
            case 5: w.longest_prefix = weight; break;
            default:
                // batch is stored in 32 bits. For example, 4294967295 fits, while 4294967296 is
                // rejected here instead of being truncated to 0.
                if (weight > 0xFFFFFFFFULL) raise(PyExc_ValueError, "objective: `batch` is past what a batch can hold");
                w.batch = static_cast<std::uint32_t>(weight);
        }
    }
    return w;
}

// The objective argument: a name, or a mapping from operation to weight.
Objective objective_of(PyObject* obj) {
    // A null obj means the argument was not passed, and memory is the default, as the docstring
    // says.
    if (obj == nullptr) return Objective::memory();
    if (PyUnicode_Check(obj)) {
        const std::string_view name = utf8_of_str(obj);
        if (name == "memory") return Objective::memory();
        if (name == "latency") return Objective::latency();
        if (name == "balanced") return Objective::balanced();
        raise(PyExc_ValueError,
              "objective: `" + std::string(name) + "` is not one of memory / latency / balanced");
    }
    // A str is tested first, so a name never reaches the mapping check. Anything that is neither a
    // str nor a mapping is a TypeError.
    if (is_mapping(obj)) return Objective::of_workload(workload_of(obj));
    raise(PyExc_TypeError, "objective: a name, or a mapping from operation to weight");
}

// PyDict_SetItemString adds its own reference, and `value` drops the one it holds when this
// returns.
void set_item(PyObject* dict, const char* key, Ref value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) raised();
}

// per_key is bytes divided by the plan's key count. For example, 1,000 bytes over 250 keys gives
// 4.0. With zero keys it reports 0.0 rather than dividing by zero.
Ref estimate_dict(const Plan& plan, const Estimate& e) {
    Ref d = Ref::checked(PyDict_New());
    set_item(d.get(), "kind", Ref::checked(py_str(estimate::kind_name(e.kind))));
    set_item(d.get(), "bytes", Ref::checked(py_int(e.bytes)));
    const double per_key = plan.keys == 0 ? 0.0 : static_cast<double>(e.bytes) / static_cast<double>(plan.keys);
    set_item(d.get(), "bytes_per_key", Ref::checked(PyFloat_FromDouble(per_key)));
    // An estimate without a block reports None.
    set_item(d.get(), "block", Ref::checked(e.block ? py_int(*e.block) : none()));
    set_item(d.get(), "measured", Ref::checked(py_bool(e.measured)));
    set_item(d.get(), "nanos",
             Ref::checked(PyFloat_FromDouble(estimate::nanos_of(plan.objective, e, plan.keys, plan.mean_length))));
    return d;
}

// The result dict of a plan.
Ref plan_dict(const Plan& plan) {
    // "best" is a separate dict built from estimates.front(), so the plan must hold at least one
    // estimate. It repeats the first entry of "estimates".
    Ref out = Ref::checked(PyDict_New());
    set_item(out.get(), "keys", Ref::checked(py_int(plan.keys)));
    set_item(out.get(), "mean_length", Ref::checked(PyFloat_FromDouble(plan.mean_length)));
    set_item(out.get(), "mean_lcp", Ref::checked(PyFloat_FromDouble(plan.mean_shared_prefix)));
    set_item(out.get(), "best", estimate_dict(plan, plan.estimates.front()));
    Ref list = Ref::checked(PyList_New(0));
    for (const Estimate& e : plan.estimates) {
        if (PyList_Append(list.get(), estimate_dict(plan, e).get()) < 0) raised();
    }
    set_item(out.get(), "estimates", std::move(list));
    set_item(out.get(), "close", Ref::checked(py_bool(Plan::close(plan.estimates))));
    set_item(out.get(), "thin", Ref::checked(py_bool(Plan::thin(plan))));
    set_item(out.get(), "text", Ref::checked(py_str(estimate::report(plan))));
    return out;
}

// Every argument is converted while the lock is held, flags first, then objective, then keys. Each
// conversion runs under noted, so its Python exception names the argument it came from.
PyObject* py_plan(PyObject*, Call call) {
    static constexpr Signature<7> sig{"plan", {"keys", "reverse", "ordered", "prefix", "fuzzy", "exact", "objective"},
                                      1, 1};
    const auto args = parse(sig, call);
    Needs needs;
    // flags[i] lines up with sig.names[i + 1] and args[i + 1], the five needs in signature order.
    // A flag that is not passed is false.
    bool* flags[] = {&needs.reverse, &needs.ordered, &needs.prefix, &needs.fuzzy, &needs.exact};
    for (std::size_t i = 0; i < 5; ++i) {
        *flags[i] = noted(sig.names[i + 1], [&] { return bool_arg(args[i + 1], sig, i + 1, false); });
    }
    const Objective objective = noted("objective", [&] { return objective_of(args[6]); });
    const BorrowedKeys keys = noted("keys", [&] { return collect_strs(args[0], arg_name(sig, 0)); });

    // The views are filled inside the unlocked block. They point into strings that `keys` borrows
    // and keeps alive until this function returns.
    std::vector<std::string_view> views;
    Result<Plan> planned = unlocked([&] {
        views.reserve(keys.size());
        for (const BorrowedKey& k : keys) views.push_back(k.view());
        return estimate::plan_views(std::move(views), needs, objective);
    });
    // plan_dict builds Python objects, so it runs after unlocked has returned. take unwraps the
    // planner's Result.
    return plan_dict(take(std::move(planned))).release();
}

PyMethodDef plan_def = {
    "plan", nullptr, FASTCALL,
    "plan(keys, *, reverse=False, ordered=False, prefix=False, fuzzy=False, exact=False, objective=...)\n--\n\n"
    "Prices every index kind that can answer the needs on `keys`, ranked by `objective`.\n\n"
    "`objective` is \"memory\" (the default), \"latency\", \"balanced\", or a mapping of\n"
    "operation weights (hits, misses, reverse, prefix, common_prefix, longest_prefix) and\n"
    "`batch`, the keys one batched call holds. Up to 100,000 distinct keys every kind is\n"
    "built; beyond, sizes are modelled from samples. Nanoseconds come from a fixed model of\n"
    "the machine it was fitted on, never a measurement."};

}  // namespace

// Sets the handler on the one static definition and returns its address, so every call hands out
// the same PyMethodDef.
PyMethodDef* plan_function() {
    plan_def.ml_meth = method<py_plan>();
    return &plan_def;
}

#ifdef QUEMBREL_TEST_HOOKS
// Plans the keys file at `path` with no needs and the memory objective. A missing budget means
// extsort::DEFAULT_BUDGET.
PyObject* plan_file_probe(PyObject*, Call call) {
    static constexpr Signature<2> sig{"_plan_file_probe", {"path", "budget"}, 1};
    auto [path_obj, budget_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    const std::uint64_t budget =
        budget_obj == nullptr ? extsort::DEFAULT_BUDGET : u64_arg(budget_obj, sig.fname, sig.names[1]);
    Result<Plan> planned = unlocked([&] { return estimate::plan_file(path, {}, Objective::memory(), budget); });
    return plan_dict(take(std::move(planned))).release();
}

// Sorting and std::unique leave each distinct key once before weighing. For example, ["b", "a",
// "b"] becomes ["a", "b"].
PyObject* weigh_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_weigh_probe", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = collect_strs(keys_obj, arg_name(sig, 0));
    Result<std::vector<Estimate>> weighed = unlocked([&] {
        std::vector<std::string_view> views(keys.begin(), keys.end());
        std::sort(views.begin(), views.end());
        views.erase(std::unique(views.begin(), views.end()), views.end());
        return estimate::weigh(views, estimate::candidates({}));
    });
    const std::vector<Estimate> estimates = take(std::move(weighed));
    Ref list = Ref::checked(PyList_New(0));
    for (const Estimate& e : estimates) {
        // The "N" format gives the tuple the block object's reference rather than adding one,
        // which is why the int is released from its Ref. "K" reads the byte count as unsigned long
        // long.
        Ref item = Ref::checked(Py_BuildValue("(sNK)", estimate::kind_name(e.kind), e.block ? Ref::checked(py_int(*e.block)).release() : none(),
                                              static_cast<unsigned long long>(e.bytes)));
        if (PyList_Append(list.get(), item.get()) < 0) raised();
    }
    return list.release();
}
#endif

}  // namespace quembrel::python
