// The Python class Overlay: one engine overlay over a shared base index behind
// a mutex of its own.
//
// The lock protocol is guarded.hpp's: an internal failure while the mutex is
// held poisons it, and every later method that takes it fails. A limit reached by `add` is an ordinary ValueError,
// checked before anything changes, so it leaves the overlay usable.
#include "python/overlay.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "string_index/string_index.hpp"
#include "overlay/overlay.hpp"
#include "overlay/overlay_bases.hpp"
#include "python/compact_hash_index.hpp"
#include "python/guarded.hpp"
#include "python/index_class.hpp"
#include "python/perfect_hash_index.hpp"
#include "python/string_index.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using overlay::Overlay;

// The variants in their tag order.
using Inner = std::variant<Overlay<StringIndex>, Overlay<PerfectHashIndex>, Overlay<CompactHashIndex>>;

// The Python class of each base kind, as the module registers it.
template <class B>
PyTypeObject* base_class();
// Each specialization maps a base engine type to the Python class the module registers for it.
// `base` uses it to wrap the shared base in an object of the right class, and `reduce` uses it to
// name the class that the loader must be given.
template <>
PyTypeObject* base_class<StringIndex>() {
    return string_index_type();
}
template <>
PyTypeObject* base_class<PerfectHashIndex>() {
    return perfect_hash_index_type();
}
template <>
PyTypeObject* base_class<CompactHashIndex>() {
    return compact_hash_index_type();
}

using Cell = Guarded<Inner>;

// The Python object holds only a pointer to a heap Cell, so the mutex and the overlay variant live
// outside the object's own memory. `new_overlay` sets `cell` right after allocation, and `dealloc`
// deletes it.
struct PyOverlay {
    PyObject_HEAD
    Cell* cell;
};

// There is no type check here, so `self` must be an Overlay object. The type's own slots and
// methods pass one, and the test probes check with PyObject_TypeCheck before calling this.
Cell& cell_of(PyObject* self) noexcept { return *reinterpret_cast<PyOverlay*>(self)->cell; }

PyObject* new_overlay(Inner inner) {
    PyTypeObject* type = overlay_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    // The Cell is built before the Python object is allocated. If the allocation fails and `check`
    // unwinds, the unique_ptr still frees the Cell. Ownership passes to the object by `release`
    // only once allocation has succeeded.
    auto cell = std::make_unique<Cell>(std::move(inner));
    PyObject* self = check(alloc(type, 0));
    reinterpret_cast<PyOverlay*>(self)->cell = cell.release();
    return self;
}

// The type is read before the object memory is freed, because `self` cannot be touched afterwards.
// The final Py_DECREF drops the reference that an instance of a heap type holds on its class.
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<PyOverlay*>(self)->cell;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// ---- the lock -------------------------------------------------------------------------------

constexpr const char POISONED[] = "the overlay state was poisoned by an earlier failure";

// Runs f(overlay) for the overlay's variant with the mutex held; an internal
// failure (anything but a raised Python exception) poisons the mutex.
template <class F>
decltype(auto) locked(PyObject* self, F&& f) {
    // std::visit hands `f` whichever Overlay<B> the variant holds, so one generic lambda serves
    // all three base kinds. Whatever `f` returns comes back out through with_guard.
    return with_guard(cell_of(self), POISONED,
                      [&](Inner& inner) -> decltype(auto) { return std::visit(std::forward<F>(f), inner); });
}

// A compile-time flag read from the overlay type. The key methods branch on it with `if
// constexpr`, so the keyless branch never instantiates `key`, `keys` or `compact` for an overlay
// type that lacks them.
template <class O>
constexpr bool stores_keys = std::remove_cvref_t<O>::stores_keys;

// This is called only after the lock is released. The locked lambdas report the keyless case as an
// empty optional, and the caller raises the TypeError here, outside the mutex.
[[noreturn]] void no_keys() { raise(PyExc_TypeError, overlay::NO_KEYS); }

// ---- construction ---------------------------------------------------------------------------

PyObject* new_from_index(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    // Signature objects are static, so each parse reuses one argument description.
    static constexpr Signature<1> sig{"Overlay", {"index"}};
    auto [index] = parse(sig, args, kwargs);
    // The base kinds are tried in the variant's tag order. PyObject_TypeCheck also accepts
    // subclasses, so an instance of a subclass of StringIndex becomes a StringIndex overlay here,
    // unlike `load_blob`, which compares classes exactly.
    if (PyObject_TypeCheck(index, string_index_type())) {
        return new_overlay(Overlay<StringIndex>(shared_engine_of<StringIndex>(index)));
    }
    if (PyObject_TypeCheck(index, perfect_hash_index_type())) {
        return new_overlay(Overlay<PerfectHashIndex>(shared_engine_of<PerfectHashIndex>(index)));
    }
    if (PyObject_TypeCheck(index, compact_hash_index_type())) {
        return new_overlay(Overlay<CompactHashIndex>(shared_engine_of<CompactHashIndex>(index)));
    }
    // Reached only when `index` is none of the three base classes or their subclasses.
    raise(PyExc_TypeError, "Overlay takes a StringIndex, a PerfectHashIndex or a CompactHashIndex");
}

// ---- lookups and edits ----------------------------------------------------------------------

// The live id of a key. The key's str is held across a wait for the lock.
std::optional<std::uint64_t> live_id(PyObject* self, PyObject* key_obj, std::string_view key) {
    // `key` is a view into the str's UTF-8 bytes, so the new reference keeps those bytes valid
    // while this call waits for the mutex.
    const Ref held = Ref::borrow(key_obj);
    return locked(self, [&](auto& o) { return o.id(key); });
}

// Absent and retired keys both give None here; `subscript` is the form that raises instead.
PyObject* id(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id", {"key"}};
    auto [key] = parse(sig, call);
    const auto found = live_id(self, key, str_arg(key, sig, 0));
    return found ? py_int(*found) : none();
}

PyObject* get(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"get", {"key", "default"}, 1};
    auto [key, fallback] = parse(sig, call);
    const auto found = live_id(self, key, str_arg(key, sig, 0));
    if (found) return py_int(*found);
    // A null `fallback` means `default` was not passed, so None is returned.
    if (fallback == nullptr) return none();
    // The default object itself is returned with a new reference, so `o.get("x", -1)` gives back
    // that same -1 when "x` has no live id.
    return Ref::borrow(fallback).release();
}

PyObject* contains(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"contains", {"key"}};
    auto [key] = parse(sig, call);
    return py_bool(live_id(self, key, str_arg(key, sig, 0)).has_value());
}

int contains_slot(PyObject* self, PyObject* key) {
    // Backs the `in` operator. The sequence protocol wants 1 for found and 0 for not found.
    return live_id(self, key, str_arg(key, "__contains__", "key")).has_value() ? 1 : 0;
}

PyObject* subscript(PyObject* self, PyObject* key) {
    const auto found = live_id(self, key, str_arg(key, "__getitem__", "key"));
    if (!found) {
        // The KeyError carries the key object itself. `raised()` then unwinds with that error
        // already set.
        PyErr_SetObject(PyExc_KeyError, key);
        raised();
    }
    return py_int(*found);
}

Py_ssize_t len(PyObject* self) {
    // `o.len()` is unsigned 64-bit, while a Python length is a signed Py_ssize_t.
    const std::uint64_t n = locked(self, [](auto& o) { return o.len(); });
    // A count of 2**63 or more turns negative as an int64; 2**63 itself becomes INT64_MIN. Such a
    // count is reported as OverflowError with -1, the slot's error value, instead of being handed
    // back as a negative length.
    if (static_cast<std::int64_t>(n) < 0) {
        PyErr_SetNone(PyExc_OverflowError);
        return -1;
    }
    return static_cast<Py_ssize_t>(n);
}

PyObject* is_empty(PyObject* self) {
    return py_bool(locked(self, [](auto& o) { return o.is_empty(); }));
}

PyObject* id_space(PyObject* self) {
    return py_int(locked(self, [](auto& o) { return o.id_space(); }));
}

PyObject* add(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"add", {"key"}};
    auto [key_obj] = parse(sig, call);
    const std::string_view key = str_arg(key_obj, sig, 0);
    // The reference keeps `key`'s bytes alive across the wait for the mutex, as in `live_id`.
    const Ref held = Ref::borrow(key_obj);
    // The lambda returns a Result rather than raising, so a limit error leaves the lock as a plain
    // value. It is raised only after the mutex is released, where it cannot poison it.
    Result<std::uint64_t> added = locked(self, [&](auto& o) { return o.add(key); });
    // Only a limit fails, before anything changed: the overlay stays usable.
    if (!added.ok()) raise(PyExc_ValueError, std::move(added).error().static_message());
    // The id is the one `add` settled on: the existing live id, the revived old id, or the next
    // new one.
    return py_int(added.value());
}

PyObject* remove(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"remove", {"key"}};
    auto [key_obj] = parse(sig, call);
    const std::string_view key = str_arg(key_obj, sig, 0);
    const Ref held = Ref::borrow(key_obj);
    // Gives False when the key has no live id, so removing twice returns True and then False.
    return py_bool(locked(self, [&](auto& o) { return o.remove(key); }));
}

PyObject* retire_id(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"retire_id", {"id"}};
    auto [id_obj] = parse(sig, call);
    // The id is converted to an unsigned 64-bit value before the lock is taken, so a bad argument
    // never runs with the mutex held.
    const std::uint64_t id = u64_arg(id_obj, sig.fname, sig.names[0]);
    return py_bool(locked(self, [&](auto& o) { return o.retire_id(id); }));
}

// ---- keys -----------------------------------------------------------------------------------

PyObject* key(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"key", {"id"}};
    auto [id_obj] = parse(sig, call);
    // The id is converted before locking, as in `retire_id`.
    const std::uint64_t id = u64_arg(id_obj, sig.fname, sig.names[0]);
    // The answer leaves the lock first; the str or the TypeError is made after.
    std::optional<std::optional<std::string>> found = locked(self, [&](auto& o) {
        // Nested optional. An empty outer one means the base stores no keys, which raises
        // TypeError. An empty inner one means the id has no live key, which returns None. Over a
        // CompactHashIndex the outer one is empty; over a StringIndex with a retired id only the
        // inner one is.
        if constexpr (stores_keys<decltype(o)>) {
            return std::optional<std::optional<std::string>>(o.key(id));
        } else {
            return std::optional<std::optional<std::string>>();
        }
    });
    if (!found) no_keys();
    return *found ? py_str(**found) : none();
}

// Like `key`, the keyless case comes out of the lock as an empty optional and is raised only
// afterwards.
PyObject* keys(PyObject* self) {
    std::optional<std::vector<std::string>> collected = locked(self, [&](auto& o) {
        if constexpr (stores_keys<decltype(o)>) {
            // `unlocked` runs the collection with the interpreter lock released while the overlay
            // mutex stays held. Other Python threads can run, but no edit can slip in mid-walk,
            // because every edit goes through `locked`.
            return std::optional<std::vector<std::string>>(unlocked([&] { return o.keys(); }));
        } else {
            return std::optional<std::vector<std::string>>();
        }
    });
    if (!collected) no_keys();
    // The Python list and its strs are built after the mutex is released, from the copied strings.
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(collected->size())));
    for (std::size_t i = 0; i < collected->size(); ++i) {
        // PyList_SetItem steals the new str's reference; a negative result means an error is set
        // and is raised.
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_str((*collected)[i])) < 0) raised();
    }
    return list.release();
}

PyObject* base(PyObject* self) {
    // This wraps the same shared base rather than a copy. The new object is made while the mutex
    // is still held.
    return locked(self, [](auto& o) -> PyObject* {
        using B = std::remove_cvref_t<decltype(o.base())>;
        // B is the engine type of the overlay's base, which picks the matching Python class.
        return new_holder<B>(base_class<B>(), o.shared_base());
    });
}

// ---- compaction -----------------------------------------------------------------------------

PyObject* compact(PyObject* self) {
    // The compaction runs with the interpreter lock released and is converted to an Inner inside,
    // so a failure travels out of the lock as a Result error rather than a raise.
    std::optional<Result<Inner>> fresh = locked(self, [](auto& o) -> std::optional<Result<Inner>> {
        if constexpr (stores_keys<decltype(o)>) {
            return unlocked([&] {
                auto r = o.compact();
                if (!r.ok()) return Result<Inner>(std::move(r).error());
                return Result<Inner>(Inner(std::move(r).value()));
            });
        } else {
            return std::nullopt;
        }
    });
    if (!fresh) no_keys();
    // `take` unwraps the Result after the lock is released. The new object gets a Cell of its own,
    // and this overlay's state is untouched.
    return new_overlay(take(std::move(*fresh)));
}

PyObject* compact_with_remap(PyObject* self) {
    // Holds the new overlay's variant and the remap bytes, so both leave the lock as one value.
    struct Done {
        Inner fresh;
        Ref remap;
    };
    std::optional<Result<Done>> done = locked(self, [](auto& o) -> std::optional<Result<Done>> {
        if constexpr (stores_keys<decltype(o)>) {
            // Only the compaction itself releases the interpreter lock. The bytes object below
            // needs that lock, so it is made once `unlocked` has returned.
            auto r = unlocked([&] { return o.compact_with_remap(); });
            if (!r.ok()) return Result<Done>(std::move(r).error());
            auto& [fresh, remap] = r.value();
            // One uint64 per old id, so an overlay with an id space of 5 gives 40 bytes.
            Ref bytes = Ref::steal(py_bytes(remap.data(), remap.size() * sizeof(std::uint64_t)));
            return Result<Done>(Done{Inner(std::move(fresh)), std::move(bytes)});
        } else {
            return std::nullopt;
        }
    });
    if (!done) no_keys();
    Done d = take(std::move(*done));
    // The new overlay is held in a Ref so that it is released if PyTuple_Pack fails. PyTuple_Pack
    // takes references of its own, and both Refs drop theirs on return.
    Ref overlay = Ref::steal(new_overlay(std::move(d.fresh)));
    return check(PyTuple_Pack(2, overlay.get(), d.remap.get()));
}

PyObject* compact_to_file(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"compact_to_file", {"path"}};
    auto [path_obj] = parse(sig, call);
    // The path is converted before locking, so a bad path argument never runs with the mutex held.
    const std::string path = path_arg(path_obj, sig, 0);
    std::optional<Result<std::uint64_t>> written = locked(self, [&](auto& o) -> std::optional<Result<std::uint64_t>> {
        if constexpr (stores_keys<decltype(o)>) {
            // The file is written with the interpreter lock released. The result is the number of
            // keys written.
            return unlocked([&] { return o.compact_to_file(path); });
        } else {
            return std::nullopt;
        }
    });
    if (!written) no_keys();
    return py_int(take(std::move(*written)));
}

// ---- persistence ----------------------------------------------------------------------------

PyObject* to_bytes(PyObject* self) {
    // The bytes object is made before the lock goes.
    Result<Ref> blob = locked(self, [](auto& o) -> Result<Ref> {
        // Serialization runs with the interpreter lock released. QM_TRY_ASSIGN returns early with
        // the error as this lambda's Result.
        QM_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, unlocked([&] { return o.to_bytes(); }));
        return Ref::steal(py_bytes(bytes.data(), bytes.size()));
    });
    // `release` hands the bytes reference to the caller.
    return take(std::move(blob)).release();
}

PyObject* save(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"save", {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    // The file write runs with the interpreter lock released while the mutex is held.
    Status saved = locked(self, [&](auto& o) { return unlocked([&] { return o.save(path); }); });
    // The Status is passed to `take` only after the mutex is released; on success the method
    // returns None.
    take(std::move(saved));
    return none();
}

PyObject* reduce(PyObject* self) {
    // This takes the mutex only to learn the base kind. That call returns before `to_bytes` takes
    // the mutex again, so the two lock uses never nest.
    PyTypeObject* cls = locked(self, [](auto& o) {
        using B = std::remove_cvref_t<decltype(o.base())>;
        return base_class<B>();
    });
    // The result is pickle's pair (Overlay.from_bytes, (blob, base class)). The class passed is
    // the exact registered one, which `load_blob`'s identity check accepts on unpickling.
    Ref loader = Ref::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(overlay_type()), "from_bytes"));
    Ref blob = Ref::steal(to_bytes(self));
    // A null result from `to_bytes` means a Python exception is set, so it is raised.
    if (!blob) raised();
    Ref args = Ref::checked(PyTuple_Pack(2, blob.get(), reinterpret_cast<PyObject*>(cls)));
    return check(PyTuple_Pack(2, loader.get(), args.get()));
}

// A loader's `base` argument: a class (checked at conversion).
template <std::size_t N>
PyObject* class_arg(PyObject* obj, const Signature<N>& sig, std::size_t i) {
    // Only checks that `obj` is a class. Which class it is gets checked by `load_blob`.
    if (!PyType_Check(obj)) bad_argument(sig, i, "type", obj);
    return obj;
}

template <class B>
PyObject* load_as(std::span<const std::uint8_t> blob, bool untrusted) {
    // `untrusted` is passed through to the engine's load, and `take` unwraps its Result.
    return new_overlay(Inner(take(Overlay<B>::load(blob, untrusted))));
}

// The overlay of a blob over the base class named by `base`, which must be a
// base class itself (not a subclass), with the interpreter lock held.
PyObject* load_blob(std::span<const std::uint8_t> blob, PyObject* base, bool untrusted) {
    // These are identity comparisons, so a subclass such as `class Mine(StringIndex)` is refused
    // with the TypeError below, even though `new_from_index` accepts its instances.
    if (base == reinterpret_cast<PyObject*>(string_index_type())) return load_as<StringIndex>(blob, untrusted);
    if (base == reinterpret_cast<PyObject*>(perfect_hash_index_type())) return load_as<PerfectHashIndex>(blob, untrusted);
    if (base == reinterpret_cast<PyObject*>(compact_hash_index_type())) return load_as<CompactHashIndex>(blob, untrusted);
    raise(PyExc_TypeError, "base must be StringIndex, PerfectHashIndex or CompactHashIndex (the class itself)");
}

PyObject* from_bytes_with(const char* fname, Call call, bool untrusted) {
    // Not static, since `fname` differs per caller and only names the function in argument errors.
    const Signature<2> sig{fname, {"data", "base"}};
    auto [data, base_obj] = parse(sig, call);
    const std::span<const std::uint8_t> bytes = bytes_arg(data, sig, 0);
    return load_blob(bytes, class_arg(base_obj, sig, 1), untrusted);
}

// The two loaders differ only in the `untrusted` flag they pass.
PyObject* from_bytes(PyObject*, Call call) { return from_bytes_with("from_bytes", call, false); }
PyObject* from_untrusted_bytes(PyObject*, Call call) { return from_bytes_with("from_untrusted_bytes", call, true); }

PyObject* load_with(const char* fname, Call call, bool untrusted) {
    const Signature<2> sig{fname, {"path", "base"}};
    auto [path_obj, base_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    PyObject* base_cls = class_arg(base_obj, sig, 1);
    // The file is read with the interpreter lock released until the read is done.
    Result<SharedBytes> file = unlocked_until_done([&] { return blob::read_file(path, OnInterrupt::Report); });
    if (!file.ok()) {
        IndexError e = std::move(file).error();
        // The operating system's own text, without the "io error: " of IndexError.
        if (e.is_io()) raise(PyExc_OSError, e.io_error().text());
        to_py(std::move(e));
        raised();
    }
    // The blob spans bytes owned by `file`, which lives until `load_blob` returns.
    return load_blob(file.value().bytes(), base_cls, untrusted);
}

// As with the byte loaders, only the flag differs.
PyObject* load(PyObject*, Call call) { return load_with("load", call, false); }
PyObject* load_untrusted(PyObject*, Call call) { return load_with("load_untrusted", call, true); }

// ---- the type -------------------------------------------------------------------------------

PyTypeObject* create_type() {
    // Static, because the type keeps pointing at this table after creation. The all-null entry
    // ends it.
    static PyMethodDef methods[] = {
        {"is_empty", noargs<&is_empty>(), METH_NOARGS, "is_empty($self)\n--\n\nWhether no key is live."},
        {"id_space", noargs<&id_space>(), METH_NOARGS,
         "id_space($self)\n--\n\nThe number of ids ever issued: the base's key count plus every addition.\n"
         "Every issued id lies below it; it never shrinks."},
        {"id", method<&id>(), FASTCALL, "id($self, key)\n--\n\nThe live id of `key`, or None when absent or retired."},
        {"contains", method<&contains>(), FASTCALL, "contains($self, key)\n--\n\nWhether `key` has a live id."},
        {"get", method<&get>(), FASTCALL,
         "get($self, key, default=None)\n--\n\nThe live id of `key`, or `default` when it has none."},
        {"add", method<&add>(), FASTCALL,
         "add($self, key)\n--\n\nAdd `key` and return its id: a live key keeps its id, a retired key is\n"
         "revived with its old id, a new key gets the next id."},
        {"remove", method<&remove>(), FASTCALL,
         "remove($self, key)\n--\n\nRetire the live id of `key`; False when it has none."},
        {"retire_id", method<&retire_id>(), FASTCALL,
         "retire_id($self, id)\n--\n\nRetire an id itself; False when it is already retired or was never issued."},
        {"key", method<&key>(), FASTCALL,
         "key($self, id)\n--\n\nThe key of a live id, or None. Not over a CompactHashIndex, which stores no keys."},
        {"keys", noargs<&keys>(), METH_NOARGS,
         "keys($self)\n--\n\nEvery live key in id order: the base's, then the additions in the order added."},
        {"compact", noargs<&compact>(), METH_NOARGS,
         "compact($self)\n--\n\nA new overlay over a fresh base of the live keys, with dense new ids.\n"
         "This overlay is unchanged."},
        {"compact_to_file", method<&compact_to_file>(), FASTCALL,
         "compact_to_file($self, path)\n--\n\nWrite a fresh base of the live keys to `path` as that base kind's own\n"
         "blob; returns the number of keys written."},
        {"compact_with_remap", noargs<&compact_with_remap>(), METH_NOARGS,
         "compact_with_remap($self)\n--\n\nAs `compact`, with the remap: per old id a native-endian uint64, the\n"
         "key's new id, or 2**64 - 1 where the old id was retired."},
        {"base", noargs<&base>(), METH_NOARGS,
         "base($self)\n--\n\nA new object of the base's class over the same immutable base index."},
        {"to_bytes", noargs<&to_bytes>(), METH_NOARGS, "to_bytes($self)\n--\n\nThe overlay as an OVL2 blob."},
        {"save", method<&save>(), FASTCALL,
         "save($self, path)\n--\n\nWrite the OVL2 blob to `path` atomically (a temporary file renamed over it)."},
        {"from_bytes", method<&from_bytes>(), FASTCALL | METH_STATIC,
         "from_bytes(data, base)\n--\n\nAn overlay from an OVL2 (or OVL1) blob; `base` is the base's class."},
        {"__reduce__", noargs<&reduce>(), METH_NOARGS, "__reduce__($self)\n--\n\nPickles the overlay by value."},
        {"from_untrusted_bytes", method<&from_untrusted_bytes>(), FASTCALL | METH_STATIC,
         "from_untrusted_bytes(data, base)\n--\n\nAs `from_bytes`, validating a StringIndex base's whole structure."},
        {"load", method<&load>(), FASTCALL | METH_STATIC,
         "load(path, base)\n--\n\nAn overlay from a file holding an OVL2 (or OVL1) blob."},
        {"load_untrusted", method<&load_untrusted>(), FASTCALL | METH_STATIC,
         "load_untrusted(path, base)\n--\n\nAs `load`, validating a StringIndex base's whole structure."},
        {nullptr, nullptr, 0, nullptr},
    };
    // The mapping and sequence slots make `len(o)`, `o[key]` and `key in o` work on top of the
    // named methods.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Overlay(index)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(slot<&new_from_index>)},
        {Py_tp_dealloc, slot_ptr<&dealloc>()},
        {Py_tp_methods, methods},
        {Py_mp_length, slot_ptr<&len>()},
        {Py_mp_subscript, slot_ptr<&subscript>()},
        {Py_sq_contains, slot_ptr<&contains_slot>()},
        {0, nullptr},
    };
    // The instance size is PyOverlay's, which holds one pointer; there are no variable-size items.
    static PyType_Spec spec = {"quembrel.Overlay", static_cast<int>(sizeof(PyOverlay)), 0, Py_TPFLAGS_DEFAULT, slots};
    return make_type(spec);
}

}  // namespace

// `type_once` runs `create_type` on the first call.
PyTypeObject* overlay_type() { return type_once<&create_type>(); }

#ifdef QUEMBREL_TEST_HOOKS
// A missing or None `additions` restores the real limits. Otherwise all three values are converted
// and installed together.
PyObject* overlay_limits_probe(PyObject*, Call call) {
    static constexpr Signature<3> sig{"_overlay_limits_probe", {"additions", "added_bytes", "key_len"}, 0};
    auto [a, b, k] = parse(sig, call);
    if (a == nullptr || a == Py_None) {
        overlay::testing::reset_limits();
    } else {
        overlay::testing::set_limits({u64_arg(a, sig.fname, "additions"), u64_arg(b, sig.fname, "added_bytes"),
                                      u64_arg(k, sig.fname, "key_len")});
    }
    return none();
}

PyObject* overlay_failure_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_overlay_failure_probe", {"overlay"}};
    auto [obj] = parse(sig, call);
    if (!PyObject_TypeCheck(obj, overlay_type())) bad_argument(sig, 0, "Overlay", obj);
    // `internal_failure` inside `locked` poisons the mutex, so every later locked method on this
    // overlay fails with POISONED.
    locked(obj, [](auto&) { internal_failure("probe: failure with an overlay locked"); });
    return none();
}

PyObject* overlay_hold_probe(PyObject*, Call call) {
    static constexpr Signature<3> sig{"_overlay_hold_probe", {"overlay", "held_fd", "release_fd"}};
    auto [obj, held, release] = parse(sig, call);
    if (!PyObject_TypeCheck(obj, overlay_type())) bad_argument(sig, 0, "Overlay", obj);
    // Holds this overlay's mutex until the pipe descriptors signal, so that tests can race other
    // calls against it.
    hold_for_test(cell_of(obj), POISONED, held, release);
    return none();
}

PyObject* overlay_equal_hashes_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_overlay_equal_hashes_probe", {"on"}};
    auto [on] = parse(sig, call);
    // An omitted `on` counts as false.
    overlay::testing::force_equal_hashes(bool_arg(on, sig, 0, false));
    return none();
}
#endif

}  // namespace quembrel::python
