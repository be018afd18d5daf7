// The type of a string -> id index class, made from one table of the method
// rows the index classes share (is_empty, the single-key and batched lookups,
// persistence, pickling) and what is the class's own: constructor, class
// docstring, extra methods, getters and slots.
//
// A shared row's docstring is its text signature, the "--" line and a body.
// The body is the class's where it gives one (`SharedDocs`), else the
// table's one text for that behaviour; the text signatures are the table's.
// Which rows a class gets follows its traits: `get`, `contains`, `in` and
// `[]` where it reports absence, the memory-mapped loaders where it maps
// files; the packed and Arrow forms and load_mmap_verified unless its traits
// leave them out.
//
// A class file, beside its traits (hash_index_methods.hpp) and its own
// methods, makes its type once and defines the getter its header declares
// (the module's exec step names that getter in its table, module.cpp):
//
//   PyTypeObject* create_type() {
//       PyMethodDef own[] = {{"key", method<&key>(), FASTCALL, "key($self, id)\n--\n\n..."}};
//       IndexClass c{"PerfectHashIndex", CLASS_DOC, slot<&new_index>, "BMP8"};
//       c.docs = {.id = "...", .get = "..."};
//       c.methods = own;
//       return make_index_type<Traits>(c);
//   }
//   PyTypeObject* perfect_hash_index_type() { return type_once<&create_type>(); }
//
// Index classes accept subclasses: the constructor makes an object of the
// type it was called with, while the loaders and `__reduce__` name the
// class itself, so a subclass's instance pickles as the class.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/types.hpp"

namespace quembrel::python {

// The bodies of the shared rows' docstrings, in table order; null takes the
// table's text. `id`, `contains` and `load_mmap` have none there: what they
// promise differs from one kind of index to the next.
struct SharedDocs {
    const char* is_empty = nullptr;
    const char* id = nullptr;
    const char* get = nullptr;
    const char* contains = nullptr;
    const char* ids_of = nullptr;
    const char* ids_of_bytes = nullptr;
    const char* ids_into = nullptr;
    const char* ids_of_arrow = nullptr;
    const char* ids_into_arrow = nullptr;
    const char* to_bytes = nullptr;
    const char* serialized_len = nullptr;
    const char* save = nullptr;
    const char* load = nullptr;
    const char* load_mmap = nullptr;
    const char* load_mmap_verified = nullptr;
    const char* from_bytes = nullptr;
    const char* reduce = nullptr;
};

// What a class adds to the shared rows. The rows of the spans are copied,
// without a terminating entry; the texts they point to must live for the
// process (string literals).
struct IndexClass {
    const char* name;   // the class name; the type is "quembrel._core.<name>"
    const char* doc;    // the class docstring, its text signature first
    newfunc construct;  // the constructor, as `slot<&new_index>`
    const char* blob;   // the blob's magic ("BCH8"), named by the shared texts of to_bytes and from_bytes
    SharedDocs docs{};
    std::span<PyMethodDef> methods{};
    std::span<PyGetSetDef> getset{};
    std::span<PyType_Slot> slots{};
};

// The type getter's one body: the type `Create` makes on first use, kept for
// the process. Type getters run with the interpreter lock held; a failed
// creation throws Raised and is tried again by the next call.
template <PyTypeObject* (*Create)()>
PyTypeObject* type_once() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = Create();
    return type;
}

namespace detail {

// One shared row as the table gives it for a class.
struct SharedRow {
    const char* name;
    const char* params;               // the text signature after the name: "($self, key)"
    const char* SharedDocs::*body;    // the class's body, when it gives one
    std::optional<std::string> text;  // the table's body for this behaviour
    PyCFunction meth;
    int flags;
};

// The type from the shared rows and slots and the class's own; throws Raised.
PyTypeObject* make_index_type(const IndexClass& c, int basicsize, const std::vector<SharedRow>& rows,
                              std::vector<PyType_Slot> slots);

// The optional traits: a class offers the packed and Arrow forms of the
// batched lookup (with ID_DTYPE and MISSING_ID), and load_mmap_verified beside
// load_mmap, unless its traits say otherwise.
template <class T>
constexpr bool packs_ids() noexcept {
    if constexpr (requires { T::packs_ids; }) return T::packs_ids;
    else return true;
}
template <class T>
constexpr bool verifies_mappings() noexcept {
    if constexpr (requires { T::verifies_mappings; }) return T::maps_files && T::verifies_mappings;
    else return T::maps_files;
}

// Whether a class has the lookup rows (every class but one whose lookups
// come later: `static constexpr bool looks_up = false` in its traits).
template <class T>
constexpr bool looks_up() noexcept {
    if constexpr (requires { T::looks_up; }) {
        return T::looks_up;
    } else {
        return true;
    }
}

template <class Id>
constexpr const char* id_dtype() noexcept {
    static_assert(sizeof(Id) == 4 || sizeof(Id) == 8, "ids are 32 or 64 bits wide");
    return sizeof(Id) == 4 ? "uint32" : "uint64";
}

template <class T>
void lookup_rows(std::vector<SharedRow>& rows, const std::string& dtype);
template <class T>
void persistence_rows(std::vector<SharedRow>& rows, const std::string& magic);

// The shared rows of a class with traits T, in table order.
template <class T>
std::vector<SharedRow> shared_rows(const char* blob) {
    namespace m = index_methods;
    const std::string dtype = id_dtype<typename T::Id>();
    const std::string magic = blob;
    std::vector<SharedRow> rows;
    rows.push_back({"is_empty", "($self)", &SharedDocs::is_empty, "", noargs<&m::Count<T>::is_empty>(), METH_NOARGS});
    if constexpr (looks_up<T>()) lookup_rows<T>(rows, dtype);
    persistence_rows<T>(rows, magic);
    return rows;
}

template <class T>
void lookup_rows(std::vector<SharedRow>& rows, const std::string& dtype) {
    namespace m = index_methods;
    constexpr bool absence = T::reports_absence;
    rows.push_back({"id", "($self, key)", &SharedDocs::id, std::nullopt, method<&m::id<T>>(), FASTCALL});
    if constexpr (absence) {
        rows.push_back({"get", "($self, key, default=None)", &SharedDocs::get,
                        "The id of `key`, or `default` when the index rejects it.", method<&m::get<T>>(), FASTCALL});
        rows.push_back({"contains", "($self, key)", &SharedDocs::contains, std::nullopt, method<&m::contains<T>>(),
                        FASTCALL});
    }
    rows.push_back({"ids_of", "($self, keys)", &SharedDocs::ids_of,
                    absence ? "The ids of a sequence of str, aligned with it: an int, or None where rejected."
                            : "The ids of a sequence of str, aligned with it; every key gets an int.",
                    method<&m::ids_of<T>>(), FASTCALL});
    if constexpr (packs_ids<T>()) {
        rows.push_back({"ids_of_bytes", "($self, keys)", &SharedDocs::ids_of_bytes,
                        "The ids of a sequence of str as packed native-endian " + dtype + " items" +
                            (absence ? ", MISSING_ID where rejected." : "."),
                        method<&m::ids_of_bytes<T>>(), FASTCALL});
        rows.push_back({"ids_into", "($self, keys, out)", &SharedDocs::ids_into,
                        "Write the packed ids of `keys` into the first items of `out`, a writable C-contiguous\n" + dtype +
                            " buffer at least as long as `keys`.",
                        method<&m::ids_into<T>>(), FASTCALL});
        rows.push_back({"ids_of_arrow", "($self, column)", &SharedDocs::ids_of_arrow,
                        std::string("The packed ids of an Arrow string column, one per element; ") +
                            (absence ? "MISSING_ID for a rejected key or a null." : "a null is a ValueError."),
                        method<&m::ids_of_arrow<T>>(), FASTCALL});
        rows.push_back({"ids_into_arrow", "($self, column, out)", &SharedDocs::ids_into_arrow,
                        std::string("Write the packed ids of an Arrow string column into the first items of `out`") +
                            (absence ? "." : "; a null is a\nValueError and leaves `out` untouched."),
                        method<&m::ids_into_arrow<T>>(), FASTCALL});
    }
}

template <class T>
void persistence_rows(std::vector<SharedRow>& rows, const std::string& magic) {
    namespace m = index_methods;
    rows.push_back({"to_bytes", "($self)", &SharedDocs::to_bytes, "The index as a " + magic + " blob.",
                    noargs<&m::to_bytes<T>>(), METH_NOARGS});
    rows.push_back({"serialized_len", "($self)", &SharedDocs::serialized_len,
                    "The length of `to_bytes()`, computed without serialising.", noargs<&m::serialized_len<T>>(),
                    METH_NOARGS});
    rows.push_back({"save", "($self, path)", &SharedDocs::save,
                    "Write the blob to `path` atomically (a temporary file renamed over it).",
                    method<&m::save<T>>(), FASTCALL});
    rows.push_back({"load", "(path)", &SharedDocs::load,
                    "Read an index from a file, checking both checksums and every length.", method<&m::load<T>>(),
                    FASTCALL | METH_STATIC});
    if constexpr (T::maps_files) {
        rows.push_back({"load_mmap", "(path)", &SharedDocs::load_mmap, std::nullopt, method<&m::load_mmap<T>>(),
                        FASTCALL | METH_STATIC});
        if constexpr (verifies_mappings<T>()) {
            rows.push_back({"load_mmap_verified", "(path)", &SharedDocs::load_mmap_verified,
                            "As `load_mmap`, with the payload checksum checked at load.",
                            method<&m::load_mmap_verified<T>>(), FASTCALL | METH_STATIC});
        }
    }
    rows.push_back({"from_bytes", "(data)", &SharedDocs::from_bytes,
                    "An index from a " + magic + " blob held in a bytes object, fully verified.",
                    method<&m::from_bytes<T>>(), FASTCALL | METH_STATIC});
    rows.push_back({"__reduce__", "($self)", &SharedDocs::reduce, "Pickles the index by value.",
                    noargs<&m::reduce<T>>(), METH_NOARGS});
}

// The slots every index class has: construction, deallocation, `len`, and
// `in` and `[]` where the class reports absence.
template <class T>
std::vector<PyType_Slot> shared_slots(newfunc construct) {
    namespace m = index_methods;
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(construct)},
        holder_dealloc_slot<typename T::Engine>(),
        m::Count<T>::len_slot(),
    };
    if constexpr (T::reports_absence && looks_up<T>()) {
        slots.push_back({Py_sq_contains, slot_ptr<&m::contains_slot<T>>()});
        slots.push_back({Py_mp_subscript, slot_ptr<&m::subscript<T>>()});
    }
    return slots;
}

// ID_DTYPE, and MISSING_ID where the class reports absence.
template <class T>
void set_id_attrs(PyTypeObject* type) {
    if constexpr (!packs_ids<T>()) return;
    using Id = typename T::Id;
    set_class_attr(type, "ID_DTYPE", Ref::checked(PyUnicode_FromString(id_dtype<Id>())));
    if constexpr (T::reports_absence) {
        set_class_attr(type, "MISSING_ID", Ref::checked(PyLong_FromUnsignedLongLong(index_methods::missing_id<Id>)));
    }
}

}  // namespace detail

// The class's type, created now (throws Raised); call it through type_once.
template <class T>
PyTypeObject* make_index_type(const IndexClass& c) {
    PyTypeObject* type = detail::make_index_type(c, holder_size<typename T::Engine>, detail::shared_rows<T>(c.blob),
                                                 detail::shared_slots<T>(c.construct));
    detail::set_id_attrs<T>(type);
    return type;
}

}  // namespace quembrel::python
