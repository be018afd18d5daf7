// The binding frame every class of quembrel._core is written on: owning
// references, the interpreter-lock guard with its queue of deferred reference
// drops, the error conversion, the method and slot boundary, and argument
// parsing with the interpreter's usual TypeError texts.
//
// How a method is written:
//
//   PyObject* id_impl(PyObject* self, python::Call call) {
//       static constexpr python::Signature<1> sig{"id", {"key"}, 1};
//       auto [key_obj] = python::parse(sig, call);
//       std::string_view key = python::str_arg(key_obj, sig, 0);
//       ...
//   }
//   PyMethodDef m = {"id", python::method<id_impl>(), python::FASTCALL, "id($self, key)\n--\n\n..."};
//
// A body reports a Python exception by throwing `Raised` once it is set:
// `python::raise(type, message)` does both, `python::raised()` throws for an
// exception a C-API call already set, `python::check(p)` for a null result.
// An engine `IndexError` goes through `python::take(result)` (or `to_py`). The boundary wrappers (`method`, `slot`)
// catch `Raised`, `InternalFailure` and anything else, so no C++ exception
// ever reaches the interpreter.
//
// The interpreter lock: `unlocked(f)` runs engine work without it. While it is
// released the thread must not touch Python objects; the one thing that may
// happen is an owning reference going out of scope (an engine consuming
// borrowed keys, a worker thread dropping them), and `drop_ref` queues those
// drops and applies them when the lock is held again.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "storage/index_error.hpp"
#include "storage/retry.hpp"

namespace quembrel::python {

// ---- raised Python exceptions -------------------------------------------------

// Thrown inside a body once a Python exception is pending; the boundary turns
// it into the failure value of the slot. Never escapes the binding.
struct Raised {};

// Throws Raised; a pending exception must already be set.
[[noreturn]] void raised();
// Sets `type` with `message` and throws Raised.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
// PyErr_Format, then throws Raised.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Returns `p` when it is not null, else throws Raised (the API set the error).
inline PyObject* check(PyObject* p) {
    if (p == nullptr) [[unlikely]] raised();
    return p;
}

// ---- the interpreter lock and deferred drops ------------------------------------

namespace detail {
// Whether this thread is known to hold the interpreter lock: set on entry to
// every boundary, cleared inside `unlocked`. False on threads the binding did
// not enter (engine workers), so their drops are queued.
extern thread_local bool holds_lock;
extern std::atomic<bool> drops_pending;
void apply_drops_slow();
}  // namespace detail

// Releases a reference: at once when this thread holds the lock, else queued.
void drop_ref(PyObject* p) noexcept;

// Releases the references queued while the lock was not held. Called on entry
// to every boundary and at the end of every `unlocked`; cheap when empty.
inline void apply_deferred_drops() noexcept {
    if (detail::drops_pending.load(std::memory_order_acquire)) [[unlikely]] detail::apply_drops_slow();
}

namespace detail {
// Releases the interpreter lock; the thread state is what `relock` takes.
inline PyThreadState* unlock() noexcept {
    PyThreadState* state = PyEval_SaveThread();
    holds_lock = false;
    return state;
}

// Takes the lock back, then applies the queued drops. Taking it back may end
// the thread instead: a daemon thread that comes back while the interpreter
// shuts down is ended in there (pthread_exit), and that unwinding passes up
// through every caller and the boundary. No C++ exception may be on its way
// when this runs: a second unwinding started during the first is
// std::terminate.
inline void relock(PyThreadState* state) {
    PyEval_RestoreThread(state);
    holds_lock = true;
    apply_deferred_drops();
}

// Runs `f()`, which returns nothing, with the lock released. Whatever it
// throws is held until the lock is back and thrown again then.
template <class F>
void run_unlocked(F&& f) {
    std::exception_ptr failure;
    PyThreadState* const state = unlock();
    try {
        std::forward<F>(f)();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        // A thread cancelled in engine work (nothing here cancels one) ends
        // without the lock; taking it would leave it held by a dead thread.
        throw;
#endif
    } catch (...) {
        failure = std::current_exception();
    }
    relock(state);
    if (failure) [[unlikely]] std::rethrow_exception(std::move(failure));
}
}  // namespace detail

// Runs `f()` with the interpreter lock released and returns its result: the
// one way the binding releases the lock. What `f` throws comes out once the
// lock is back, so no exception is on its way if the thread is ended there.
template <class F>
auto unlocked(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        detail::run_unlocked(std::forward<F>(f));
    } else {
        static_assert(!std::is_reference_v<R>, "unlocked() hands back values, kept while the lock comes back");
        std::optional<R> result;
        detail::run_unlocked([&] { result.emplace(std::forward<F>(f)()); });
        return std::move(*result);
    }
}

// Runs `f()` (engine work returning a Result, whose system calls report an
// interruption instead of repeating it: OnInterrupt::Report) with the lock
// released. A wait that a signal interrupts comes back here: the
// interpreter's signal handlers run with the lock held, an exception they
// raise (KeyboardInterrupt for Ctrl-C) is raised, and otherwise `f()` runs
// again from the start.
template <class F>
auto unlocked_until_done(F&& f) {
    for (;;) {
        auto result = unlocked(f);
        if (result.ok() || !is_interrupted(result.error())) return result;
        if (PyErr_CheckSignals() != 0) raised();
    }
}

// ---- owning references ----------------------------------------------------------

// One strong reference, released by `drop_ref` (so it may die without the lock).
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes over a new reference; null means the API raised.
    static Ref checked(PyObject* p) { return Ref(check(p)); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (a return value to the interpreter).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept {
        if (p_ != nullptr) drop_ref(std::exchange(p_, nullptr));
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---- errors -----------------------------------------------------------------------

// Sets the pending exception for an engine error: OSError for Io, ValueError
// for every other variant, the error's full text as the only argument.
void to_py(IndexError error);

// The value of a result, or its error raised through to_py.
template <class T>
T take(Result<T>&& r) {
    if (!r.ok()) [[unlikely]] {
        to_py(std::move(r).error());
        raised();
    }
    return std::move(r).value();
}
inline void take(Status&& r) {
    if (!r.ok()) [[unlikely]] {
        to_py(std::move(r).error());
        raised();
    }
}

// The exception type of internal failures; derives from BaseException, not
// Exception, so `except Exception` does not swallow a broken invariant.
// Created on first use and kept for the process (null when creation failed).
PyObject* internal_failure_type() noexcept;

// Sets the internal-failure exception with `message` (a generic text when null
// or empty). The message reached standard error already when it was thrown.
void set_internal_failure(const char* message) noexcept;

// ---- the boundary -----------------------------------------------------------------

namespace detail {

template <class R>
R failure_value() noexcept {
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else if constexpr (std::is_void_v<R>) return;
    else return static_cast<R>(-1);
}

// Converts whatever a body threw into the pending Python exception.
void set_from_current_exception() noexcept;

class LockHeld {
public:
    LockHeld() noexcept : saved_(holds_lock) { holds_lock = true; }
    ~LockHeld() { holds_lock = saved_; }

private:
    bool saved_;
};

template <auto F, class Sig>
struct Boundary;

template <auto F, class R, class... A>
struct Boundary<F, R (*)(A...)> {
    static R call(A... a) {
        LockHeld held;
        apply_deferred_drops();
        try {
            return F(a...);
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (see detail::relock), not failing:
            // the unwinding goes on into the interpreter's frames.
            throw;
#endif
        } catch (...) {
            set_from_current_exception();
            return failure_value<R>();
        }
    }
};

}  // namespace detail

// Wraps a body of any slot or method signature: the boundary entered, deferred
// drops applied, every C++ exception turned into a Python one.
template <auto F>
inline constexpr auto slot = &detail::Boundary<F, decltype(F)>::call;

// The same as a PyType_Slot::pfunc. Type specs are best built inside the
// function that creates the type, so no static initialisation order matters.
template <auto F>
void* slot_ptr() noexcept {
    return reinterpret_cast<void*>(slot<F>);
}

// Positional arguments and keyword names as METH_FASTCALL | METH_KEYWORDS pass them.
struct Call {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;
};

inline constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

namespace detail {
template <PyObject* (*F)(PyObject*, Call)>
PyObject* fastcall_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return F(self, Call{args, nargs, kwnames});
}
template <PyObject* (*F)(PyObject*)>
PyObject* noargs_body(PyObject* self, PyObject*) {
    return F(self);
}
}  // namespace detail

// A METH_FASTCALL | METH_KEYWORDS method (instance or static) from a body
// `PyObject* body(PyObject* self, Call)`, as PyMethodDef::ml_meth wants it.
template <PyObject* (*F)(PyObject*, Call)>
PyCFunction method() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(slot<&detail::fastcall_body<F>>));
}

// A METH_NOARGS method from `PyObject* body(PyObject* self)`.
template <PyObject* (*F)(PyObject*)>
PyCFunction noargs() noexcept {
    return slot<&detail::noargs_body<F>>;
}

// ---- argument parsing ---------------------------------------------------------------

// The parameters of one callable: every name positional-or-keyword up to
// `positional`, keyword-only after it; the first `required` are required.
template <std::size_t N>
struct Signature {
    const char* fname;                 // the name shown in messages, without "()"
    std::array<const char*, N> names;  // parameter names in order
    int required = static_cast<int>(N);
    int positional = static_cast<int>(N);
};

namespace detail {
// Fills out[0..count) from positional and keyword arguments, raising the
// interpreter's TypeErrors (missing, too many, unexpected or repeated keyword).
void parse_into(const char* fname, const char* const* names, int count, int required, int positional,
                const Call& call, PyObject** out);
void parse_tuple_into(const char* fname, const char* const* names, int count, int required, int positional,
                      PyObject* args, PyObject* kwargs, PyObject** out);
}  // namespace detail

// The arguments of a fastcall in parameter order (borrowed; null when omitted).
template <std::size_t N>
std::array<PyObject*, N> parse(const Signature<N>& sig, const Call& call) {
    std::array<PyObject*, N> out{};
    // The common case, all required arguments by position, costs a compare.
    if (call.kwnames == nullptr && call.nargs >= sig.required && call.nargs <= sig.positional) [[likely]] {
        for (Py_ssize_t i = 0; i < call.nargs; ++i) out[i] = call.args[i];
        return out;
    }
    detail::parse_into(sig.fname, sig.names.data(), static_cast<int>(N), sig.required, sig.positional, call,
                       out.data());
    return out;
}

// The same for a tuple and a dict (the `__new__` slot's convention).
template <std::size_t N>
std::array<PyObject*, N> parse(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, N> out{};
    detail::parse_tuple_into(sig.fname, sig.names.data(), static_cast<int>(N), sig.required, sig.positional, args,
                             kwargs, out.data());
    return out;
}

// "{fname}() argument '{name}' must be {expected}, not {type of obj}" (TypeError).
[[noreturn]] void bad_argument(const char* fname, const char* name, const char* expected, PyObject* obj);
template <std::size_t N>
[[noreturn]] void bad_argument(const Signature<N>& sig, std::size_t i, const char* expected, PyObject* obj) {
    bad_argument(sig.fname, sig.names[i], expected, obj);
}

// ---- conversions ------------------------------------------------------------------------

// The UTF-8 bytes a str caches, valid while the str lives. A lone surrogate
// raises the interpreter's UnicodeEncodeError. `obj` must be a str.
std::string_view utf8_of_str(PyObject* obj);

// A str argument's UTF-8 bytes (borrowed from the str); any other object is
// the TypeError naming the argument.
std::string_view str_arg(PyObject* obj, const char* fname, const char* name);
template <std::size_t N>
std::string_view str_arg(PyObject* obj, const Signature<N>& sig, std::size_t i) {
    return str_arg(obj, sig.fname, sig.names[i]);
}

// A bool argument: a Python bool or a numpy bool; `fallback` when omitted.
bool bool_arg(PyObject* obj, const char* fname, const char* name, bool fallback);
template <std::size_t N>
bool bool_arg(PyObject* obj, const Signature<N>& sig, std::size_t i, bool fallback) {
    return bool_arg(obj, sig.fname, sig.names[i], fallback);
}

// An integer read as a signed 64-bit number (the interpreter's TypeError for a
// non-integer and OverflowError beyond 64 bits), then narrowed: outside
// [lo, hi] is OverflowError "out of range integral type conversion attempted".
std::int64_t int_in_range(PyObject* obj, std::int64_t lo, std::int64_t hi);
inline std::uint32_t u32_of(PyObject* obj) {
    return static_cast<std::uint32_t>(int_in_range(obj, 0, 0xFFFFFFFFLL));
}

// Unsigned integer arguments: an int or __index__ object (anything else is the
// TypeError naming the argument). Out of range is the interpreter's
// OverflowError for 64 bits, "out of range integral type conversion
// attempted" for 32.
std::uint64_t u64_arg(PyObject* obj, const char* fname, const char* name);
std::uint32_t u32_arg(PyObject* obj, const char* fname, const char* name);

// An optional unsigned 64-bit argument (`limit`): nothing when omitted or
// None, else as u64_arg.
std::optional<std::uint64_t> optional_u64_arg(PyObject* obj, const char* fname, const char* name);

// An int or __index__ object in 0 .. 2^64 - 1; false (no exception pending)
// when it is not.
bool try_u64_of(PyObject* obj, std::uint64_t& out);

// A file-system path argument: a str, or an object whose __fspath__ gives a
// str, encoded with the interpreter's file-system encoding. A bytes path or
// anything else is the TypeError naming the argument; an embedded NUL is a
// ValueError (the name would otherwise be cut short).
std::string path_arg(PyObject* obj, const char* fname, const char* name);
template <std::size_t N>
std::string path_arg(PyObject* obj, const Signature<N>& sig, std::size_t i) {
    return path_arg(obj, sig.fname, sig.names[i]);
}

// A bytes argument's memory (bytes and its subclasses only; a bytearray or
// memoryview is refused), valid while the object lives: an argument of the
// current call may be read without the lock. Anything else is the TypeError
// naming the argument.
std::span<const std::uint8_t> bytes_arg(PyObject* obj, const char* fname, const char* name);
template <std::size_t N>
std::span<const std::uint8_t> bytes_arg(PyObject* obj, const Signature<N>& sig, std::size_t i) {
    return bytes_arg(obj, sig.fname, sig.names[i]);
}

// The value of `__reduce__` for pickling by value through the class itself:
// (type.from_bytes, (blob,)), a new reference; `blob` is borrowed.
PyObject* reduce_value(PyTypeObject* type, PyObject* blob);

// The name of an object's type as the interpreter spells it in messages (its
// tp_name): "int", "numpy.int64", "quembrel._core.PerfectHashIndex", or the
// bare name of a class defined in Python.
std::string type_name(PyObject* obj);
// The same after "not" in an argument error, where None reads "None" (as in
// the interpreter's "... must be str, not None").
std::string shown_type_name(PyObject* obj);

// ---- results ------------------------------------------------------------------------------

inline PyObject* none() noexcept { Py_RETURN_NONE; }
inline PyObject* py_bool(bool b) noexcept {
    if (b) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}
inline PyObject* py_int(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
// A new str from UTF-8 the engine guarantees is valid.
inline PyObject* py_str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline PyObject* py_bytes(const void* data, std::size_t n) {
    return check(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n)));
}

}  // namespace quembrel::python
