/*
 * Turns failures into Python exceptions and reads call arguments for the binding. The raise
 * helpers set a Python error and throw Raised; at the boundary, set_from_current_exception turns
 * Raised, InternalFailure, bad_alloc or any other C++ exception into a pending Python exception.
 * References dropped by threads without the interpreter lock are queued under a mutex and released
 * later by apply_drops_slow on a thread holding the lock; forks.cpp holds and renews that mutex
 * around a fork. The parser reproduces the interpreter's own unpacking and messages for both
 * vectorcall and tuple-and-dict arguments. The converters check a type, then read a value or raise
 * TypeError in the same wording.
 */
#include "python/frame.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "python/forks.hpp"

namespace quembrel::python {

// ---- raised Python exceptions -------------------------------------------------

void raised() { throw Raised{}; }

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Raised{};
}

void raise(PyObject* type, const std::string& message) {
    // Decoding with "replace" turns invalid UTF-8 into U+FFFD instead of failing; if the decode
    // fails anyway, its own exception stays pending and Raised is still thrown.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw Raised{};
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    // PyErr_FormatV understands the interpreter's format codes, such as the %S and %zd used by the
    // parser below; va_end runs before the throw so the argument list is never left open.
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw Raised{};
}

// ---- deferred drops -------------------------------------------------------------

namespace detail {

// Consulted by drop_ref: true on a thread marked as holding the interpreter lock, where a
// reference can be released at once instead of queued.
thread_local bool holds_lock = false;
// Set after each queued drop and cleared when the queue is taken, both with release order, so a
// check of it tells whether apply_drops_slow has work without taking the mutex.
std::atomic<bool> drops_pending{false};

namespace {
// constinit makes the mutex usable before any dynamic initialisation; it is not recursive, so no
// code that might queue a drop may run while it is held.
constinit std::mutex drops_mutex;
std::vector<PyObject*>& drop_queue() {
    // Never destroyed: a drop may still arrive while the process exits.
    static auto* queue = new std::vector<PyObject*>();
    return *queue;
}
}  // namespace

// The whole queue is taken in one swap, so the mutex is held only for the swap, and the flag is
// cleared in the same critical section; drops queued by the releases below land in the emptied
// queue, set the flag again and wait for the next call.
void apply_drops_slow() {
    std::vector<PyObject*> batch;
    {
        std::lock_guard<std::mutex> guard(drops_mutex);
        batch.swap(drop_queue());
        drops_pending.store(false, std::memory_order_release);
    }
    // A release can run arbitrary Python code (__del__), which may queue more.
    for (PyObject* p : batch) Py_DECREF(p);
}

}  // namespace detail

// The caller gives up its reference here: it is released now or later, and p must not be used
// afterwards.
void drop_ref(PyObject* p) noexcept {
    if (detail::holds_lock) {
        Py_DECREF(p);
        return;
    }
    std::lock_guard<std::mutex> guard(detail::drops_mutex);
    try {
        detail::drop_queue().push_back(p);
    } catch (...) {
        // Out of memory while queueing: leaking one reference is the safe choice.
        return;
    }
    // The flag is set only after the push succeeds, so a failed push leaves it as it was.
    detail::drops_pending.store(true, std::memory_order_release);
}

namespace detail {

// Taken by the forking thread before the fork and let go in the parent after it, so no other
// thread is mid-push when the child's copy of memory is made.
void hold_drops() noexcept { drops_mutex.lock(); }

void release_drops() noexcept { drops_mutex.unlock(); }

// A fresh mutex is built in place over the child's copy, which may be locked; the old object is
// never destroyed, since destroying a locked mutex is undefined.
void renew_drops_in_child() noexcept { new (&drops_mutex) std::mutex; }

}  // namespace detail

// ---- errors -------------------------------------------------------------------------

void to_py(IndexError error) {
    // Failures that report input/output become OSError; every other IndexError becomes ValueError.
    PyObject* type = error.is_io() ? PyExc_OSError : PyExc_ValueError;
    const std::string text = error.text();
    // Set lazily from the message alone: OSError then has errno None and no
    // subclass is picked from the operating-system error number.
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    // If the message cannot be made, the decode's own exception is left pending instead, so the
    // caller still sees an error set.
    if (message == nullptr) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

PyObject* internal_failure_type() noexcept {
    // A null type means creation has not yet succeeded, so a failed creation is tried again on the
    // next call.
    static PyObject* type = nullptr;  // created under the lock, kept for the process
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "quembrel._core.InternalFailure",
            "A violated internal invariant of quembrel. Derives from BaseException so that\n"
            "`except Exception` does not hide it; the message was also written to stderr.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void set_internal_failure(const char* message) noexcept {
    PyObject* type = internal_failure_type();
    if (type == nullptr) return;  // its creation failed and left that exception pending
    // A null or empty message falls back to a fixed text, so the exception never carries an empty
    // message.
    PyErr_SetString(type, message != nullptr && *message != '\0' ? message : "quembrel internal failure");
}

namespace detail {

// Must be called inside a catch block: the bare throw rethrows the exception being handled, and
// the handlers below sort it by type.
void set_from_current_exception() noexcept {
    try {
        throw;
    } catch (const Raised&) {
        // Raised means a Python exception should already be pending; if none is, one is set so the
        // caller never reports failure with no exception.
        if (PyErr_Occurred() == nullptr) set_internal_failure("a failure was reported without a Python exception");
    } catch (const InternalFailure& f) {
        set_internal_failure(f.what());  // internal_failure() reported it on stderr already
    } catch (const std::bad_alloc&) {
        // bad_alloc is caught before std::exception, from which it derives, so it becomes
        // MemoryError rather than InternalFailure.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quembrel: internal failure: %s\n", e.what());
        set_internal_failure(e.what());
    } catch (...) {
        std::fprintf(stderr, "quembrel: internal failure\n");
        set_internal_failure(nullptr);
    }
}

}  // namespace detail

// ---- argument parsing -------------------------------------------------------------------

namespace {

// Parameter lists are short; longer ones would be a mistake in a signature.
constexpr int MAX_PARAMS = 16;

// Linear scan of the keyword names: a non-str name never matches, and the first equal name wins.
PyObject* find_keyword(PyObject* const* kw_names, PyObject* const* kw_values, Py_ssize_t nkw, const char* name) {
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyUnicode_Check(kw_names[k]) && PyUnicode_CompareWithASCIIString(kw_names[k], name) == 0) {
            return kw_values[k];
        }
    }
    return nullptr;
}

bool is_parameter(PyObject* kw, const char* const* names, int count) {
    if (!PyUnicode_Check(kw)) return false;
    for (int i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(kw, names[i]) == 0) return true;
    }
    return false;
}

// The first check of the interpreter's unpacking, made before any argument is read.
void check_total(const char* fname, int count, Py_ssize_t npos, Py_ssize_t nkw) {
    // Example: a two-parameter function given three arguments raises "f() takes at most 2
    // arguments (3 given)", or "at most 2 keyword arguments" if all were keywords. Passing this
    // check bounds the keyword count by count, at most MAX_PARAMS, which the fixed arrays in both
    // callers rely on.
    if (npos + nkw > count) {
        raise_format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)", fname, count,
                     npos == 0 ? "keyword " : "", count == 1 ? "" : "s", npos + nkw);
    }
}

// The interpreter's own unpacking of positional and keyword arguments, with
// its messages; check_total has passed.
void parse_core(const char* fname, const char* const* names, int count, int required, int positional,
                PyObject* const* pos, Py_ssize_t npos, PyObject* const* kw_names, PyObject* const* kw_values,
                Py_ssize_t nkw, PyObject** out) {
    // Example: positional 1, required 1 and two positional arguments raise "takes exactly 1
    // positional argument (2 given)"; with required 0 the message says "at most".
    if (npos > positional) {
        if (positional == 0) raise_format(PyExc_TypeError, "%.200s() takes no positional arguments", fname);
        raise_format(PyExc_TypeError, "%.200s() takes %s %d positional argument%s (%zd given)", fname,
                     required < positional ? "at most" : "exactly", positional, positional == 1 ? "" : "s", npos);
    }
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = pos[i];
    Py_ssize_t unused = nkw;
    // Parameters after the positional ones are looked up by keyword, and the search stops once
    // every keyword is used; an unfound parameter keeps a null out[i], which later helpers such as
    // bool_arg read as omitted, unless it is required, which raises with its 1-based position.
    for (int i = static_cast<int>(npos); i < count; ++i) {
        PyObject* value = unused > 0 ? find_keyword(kw_names, kw_values, nkw, names[i]) : nullptr;
        out[i] = value;
        if (value != nullptr) {
            --unused;
        } else if (i < required) {
            raise_format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", fname, names[i],
                         i + 1);
        }
    }
    // Every keyword was matched to a parameter, so nothing is left to refuse.
    if (unused == 0) return;
    // Leftover keywords are explained in the interpreter's order: first one naming a parameter
    // already given by position, as f(1, a=2) for f(a, b=None), then a non-str or unknown name.
    for (Py_ssize_t i = 0; i < npos; ++i) {
        if (find_keyword(kw_names, kw_values, nkw, names[i]) != nullptr) {
            raise_format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zd)", fname,
                         names[i], i + 1);
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (!PyUnicode_Check(kw_names[k])) raise(PyExc_TypeError, "keywords must be strings");
        if (!is_parameter(kw_names[k], names, count)) {
            raise_format(PyExc_TypeError, "'%S' is an invalid keyword argument for %.200s()", kw_names[k], fname);
        }
    }
    // Every leftover keyword should be refused by one of the checks above; falling through is
    // reported as an internal failure instead of the keyword being ignored.
    internal_failure("a keyword argument was neither used nor refused");
}

}  // namespace

namespace detail {

void parse_into(const char* fname, const char* const* names, int count, int required, int positional,
                const Call& call, PyObject** out) {
    QM_INVARIANT(count <= MAX_PARAMS, "a signature lists more parameters than the parser holds");
    // In a vectorcall the keyword values follow the positional ones in call.args, and kwnames
    // holds only their names.
    const Py_ssize_t nkw = call.kwnames != nullptr ? PyTuple_Size(call.kwnames) : 0;
    check_total(fname, count, call.nargs, nkw);
    PyObject* kw_names[MAX_PARAMS];
    for (Py_ssize_t k = 0; k < nkw; ++k) kw_names[k] = PyTuple_GetItem(call.kwnames, k);
    parse_core(fname, names, count, required, positional, call.args, call.nargs, kw_names, call.args + call.nargs,
               nkw, out);
}

void parse_tuple_into(const char* fname, const char* const* names, int count, int required, int positional,
                      PyObject* args, PyObject* kwargs, PyObject** out) {
    QM_INVARIANT(count <= MAX_PARAMS, "a signature lists more parameters than the parser holds");
    // Either tuple or dict may be null when no such arguments were passed.
    const Py_ssize_t npos = args != nullptr ? PyTuple_Size(args) : 0;
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
    check_total(fname, count, npos, nkw);
    PyObject* pos[MAX_PARAMS];
    PyObject* kw_names[MAX_PARAMS];
    PyObject* kw_values[MAX_PARAMS];
    for (Py_ssize_t i = 0; i < npos; ++i) pos[i] = PyTuple_GetItem(args, i);
    Py_ssize_t at = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next yields borrowed keys and values; check_total has bounded their number by
    // MAX_PARAMS, so k stays inside the arrays.
    while (kwargs != nullptr && PyDict_Next(kwargs, &at, &key, &value)) {
        kw_names[k] = key;
        kw_values[k] = value;
        ++k;
    }
    parse_core(fname, names, count, required, positional, pos, npos, kw_names, kw_values, k, out);
}

}  // namespace detail

namespace {

// Any failure, including an error left by the call that produced str, is cleared and the fallback
// used, since the result only feeds message text.
std::string text_or(PyObject* str, const char* fallback) {
    if (str == nullptr || !PyUnicode_Check(str)) {
        PyErr_Clear();
        return fallback;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(str, &n);
    if (s == nullptr) {
        PyErr_Clear();
        return fallback;
    }
    return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace

std::string type_name(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    const Ref name_obj = Ref::steal(PyType_GetName(type));
    std::string name = text_or(name_obj.get(), "object");
    // The limited API hides tp_name, so it is rebuilt: a class statement
    // names its type by __name__ alone (such types are always subclassable,
    // collected and never immutable; this module's subclassable classes are
    // not collected); static types and those made by PyType_FromSpec carry their module, except
    // the builtins.
    const unsigned long flags = PyType_GetFlags(type);
    const bool class_statement = (flags & Py_TPFLAGS_HEAPTYPE) != 0 && (flags & Py_TPFLAGS_BASETYPE) != 0 &&
                                 (flags & Py_TPFLAGS_HAVE_GC) != 0 && (flags & Py_TPFLAGS_IMMUTABLETYPE) == 0;
    if (class_statement) return name;
    const Ref module_obj = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    const std::string module = text_or(module_obj.get(), "builtins");
    // Example: int gives "int", a spec-made type whose module is "pkg" gives "pkg.Name", and a
    // missing or non-str __module__ counts as builtins.
    return module == "builtins" ? name : module + "." + name;
}

// None is shown as "None", as in the interpreter's own messages, rather than by its type name.
std::string shown_type_name(PyObject* obj) { return obj == Py_None ? std::string("None") : type_name(obj); }

// raise_format always throws, so this never returns and callers such as bool_arg can end with it.
void bad_argument(const char* fname, const char* name, const char* expected, PyObject* obj) {
    raise_format(PyExc_TypeError, "%.200s() argument '%s' must be %.50s, not %.50s", fname, name, expected,
                 shown_type_name(obj).c_str());
}

// The span points into obj's own buffer with no copy, so it is valid only while obj stays alive.
std::span<const std::uint8_t> bytes_arg(PyObject* obj, const char* fname, const char* name) {
    if (!PyBytes_Check(obj)) bad_argument(fname, name, "bytes", obj);
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) raised();
    return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)};
}

// Pickle calls the first element with the second as its arguments, so unpickling runs
// type.from_bytes(blob).
PyObject* reduce_value(PyTypeObject* type, PyObject* blob) {
    Ref loader = Ref::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "from_bytes"));
    Ref args = Ref::checked(PyTuple_Pack(1, blob));
    return check(PyTuple_Pack(2, loader.get(), args.get()));
}

// ---- conversions ----------------------------------------------------------------------------

std::string_view utf8_of_str(PyObject* obj) {
    // The interpreter caches the UTF-8 form inside the str, so the view is valid as long as obj
    // is; a str holding lone surrogates cannot be encoded and raises.
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) raised();
    return {s, static_cast<std::size_t>(n)};
}

std::string_view str_arg(PyObject* obj, const char* fname, const char* name) {
    if (!PyUnicode_Check(obj)) [[unlikely]] bad_argument(fname, name, "str", obj);
    return utf8_of_str(obj);
}

namespace {

// NumPy's boolean scalars are recognised by their type's name and module, without importing NumPy;
// any failed lookup is cleared and counts as no match.
bool is_numpy_bool(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
        PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
        return false;
    }
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

bool bool_arg(PyObject* obj, const char* fname, const char* name, bool fallback) {
    // A null obj is an omitted argument. Only True, False and NumPy booleans are accepted: 1 or
    // "yes" raise TypeError rather than being read by truth.
    if (obj == nullptr) return fallback;
    if (PyBool_Check(obj)) return obj == Py_True;
    if (is_numpy_bool(obj)) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) raised();
        return truth != 0;
    }
    bad_argument(fname, name, "bool", obj);
}

std::int64_t int_in_range(PyObject* obj, std::int64_t lo, std::int64_t hi) {
    const long long v = PyLong_AsLongLong(obj);
    // -1 is also a valid value, so only a pending error marks failure. The bounds below are
    // inclusive.
    if (v == -1 && PyErr_Occurred() != nullptr) raised();
    if (v < lo || v > hi) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return v;
}

namespace {

// An integer argument as a Python int (a new reference).
Ref index_arg(PyObject* obj, const char* fname, const char* name) {
    // Accepts int and anything with __index__; float and str are refused with the parser's
    // TypeError wording.
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) bad_argument(fname, name, "int", obj);
    return Ref::checked(PyNumber_Index(obj));
}

}  // namespace

std::uint64_t u64_arg(PyObject* obj, const char* fname, const char* name) {
    const Ref index = index_arg(obj, fname, name);
    // A negative value, or one of 2^64 or more, makes the conversion raise OverflowError, caught
    // by the same -1 check.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) raised();
    return v;
}

std::uint32_t u32_arg(PyObject* obj, const char* fname, const char* name) {
    return u32_of(index_arg(obj, fname, name).get());
}

std::optional<std::uint64_t> optional_u64_arg(PyObject* obj, const char* fname, const char* name) {
    // Both an omitted argument and an explicit None mean no value.
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return u64_arg(obj, fname, name);
}

// Non-raising counterpart of u64_arg: a non-integer or out-of-range value clears the error and
// returns false with out untouched; True passes as 1 through __index__.
bool try_u64_of(PyObject* obj, std::uint64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
        PyErr_Clear();
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

std::string path_arg(PyObject* obj, const char* fname, const char* name) {
    Ref path = Ref::steal(PyOS_FSPath(obj));
    if (!path) {
        // Only a TypeError from PyOS_FSPath means a wrong type; any other error, such as one
        // raised inside __fspath__, propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raised();
        PyErr_Clear();
        bad_argument(fname, name, "str or os.PathLike", obj);
    }
    // A bytes path (given, or from __fspath__) is refused: paths are text here.
    if (!PyUnicode_Check(path.get())) bad_argument(fname, name, "str or os.PathLike", path.get());
    Ref encoded = Ref::checked(PyUnicode_EncodeFSDefault(path.get()));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &n) < 0) raised();
    // A NUL byte would end the name early in any call that takes it as a C string, so it is
    // refused here.
    if (std::memchr(data, 0, static_cast<std::size_t>(n)) != nullptr) raise(PyExc_ValueError, "embedded null byte");
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace quembrel::python
