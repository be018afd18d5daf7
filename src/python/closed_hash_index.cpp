// The Python class ClosedHashIndex over the engine's closed-vocabulary index:
// the perfect hash and its side table, one shared engine index per object.
// `id` never reports absence, so the class offers no membership test.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/closed_hash.hpp"
#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = ClosedHashIndex;

PyTypeObject* closed_hash_index_type();

namespace shared = index_methods;

struct Traits {
    using Engine = ClosedHashIndex;
    using Id = std::uint32_t;
    static constexpr bool reports_absence = false;
    static constexpr const char* null_refusal = "a closed vocabulary has no id for a null: fill the nulls first";

    static PyTypeObject* type() { return closed_hash_index_type(); }
    static std::uint64_t key_count(const Engine& e) { return e.key_count(); }
    static Id find(const Engine& e, std::string_view key) { return e.lookup(hash::hash_pair(key)); }
    static Ref blob(const Engine& e) { return shared::copied_blob(e); }
    // The blob is copied and verified whatever the caller asks.
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

using Count = shared::Count<Traits>;

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<1> sig{"ClosedHashIndex", {"items"}};
    auto [items] = parse(sig, args, kwargs);
    std::vector<hash::HashPair> pairs = collect_pairs(items, arg_name(sig, 0));
    Result<Engine> built = unlocked([&] { return Engine::build_from_pairs(std::move(pairs)); });
    return shared::wrap<Traits>(type, take(std::move(built)));
}

// ---- the type ----------------------------------------------------------------------------------------

constexpr const char CLASS_DOC[] =
    "ClosedHashIndex(items)\n--\n\n"
    "Minimal perfect hash and nothing else: `string -> dense id` for a vocabulary known to be closed.\n"
    "`id` never reports absence: a member gets its own id, any other string some id in [0, n).\n"
    "The index is the perfect hash alone, about 0.24 bytes per key.";

PyTypeObject* closed_hash_index_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    static PyMethodDef methods[] = {
        Count::is_empty_method(),
        {"id", method<shared::id<Traits>>(), FASTCALL,
         "id($self, key)\n--\n\n"
         "The id of `key`: a member's own id; any other string gets the id of the member that\n"
         "owns its slot (0 from an empty index). Never None."},
        {"ids_of", method<shared::ids_of<Traits>>(), FASTCALL,
         "ids_of($self, keys)\n--\n\nThe ids of a sequence of str, aligned with it; every key gets an int."},
        {"ids_of_bytes", method<shared::ids_of_bytes<Traits>>(), FASTCALL,
         "ids_of_bytes($self, keys)\n--\n\nThe ids of a sequence of str as packed native-endian uint32 items."},
        {"ids_into", method<shared::ids_into<Traits>>(), FASTCALL,
         "ids_into($self, keys, out)\n--\n\n"
         "Write the packed ids of `keys` into the first items of `out`, a writable C-contiguous\n"
         "uint32 buffer at least as long as `keys`."},
        {"ids_of_arrow", method<shared::ids_of_arrow<Traits>>(), FASTCALL,
         "ids_of_arrow($self, column)\n--\n\n"
         "The packed ids of an Arrow string column, one per element; a null is a ValueError."},
        {"ids_into_arrow", method<shared::ids_into_arrow<Traits>>(), FASTCALL,
         "ids_into_arrow($self, column, out)\n--\n\n"
         "Write the packed ids of an Arrow string column into the first items of `out`; a null is a\n"
         "ValueError and leaves `out` untouched."},
        {"to_bytes", noargs<shared::to_bytes<Traits>>(), METH_NOARGS,
         "to_bytes($self)\n--\n\nThe index as a BCL2 blob."},
        {"serialized_len", noargs<shared::serialized_len<Traits>>(), METH_NOARGS,
         "serialized_len($self)\n--\n\nThe length of `to_bytes()`, computed without serialising."},
        {"save", method<shared::save<Traits>>(), FASTCALL,
         "save($self, path)\n--\n\nWrite the blob to `path` atomically (a temporary file renamed over it)."},
        {"load", method<shared::load<Traits>>(), FASTCALL | METH_STATIC,
         "load(path)\n--\n\nRead an index from a file, checking both checksums and every length."},
        {"from_bytes", method<shared::from_bytes<Traits>>(), FASTCALL | METH_STATIC,
         "from_bytes(data)\n--\n\nAn index from a BCL2 blob held in a bytes object, fully verified."},
        {"__reduce__", noargs<shared::reduce<Traits>>(), METH_NOARGS,
         "__reduce__($self)\n--\n\nPickles the index by value."},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
        {Py_tp_new, slot_ptr<new_index>()},
        holder_dealloc_slot<Engine>(),
        {Py_tp_methods, methods},
        Count::len_slot(),
        {0, nullptr},
    };
    static PyType_Spec spec = {"quembrel._core.ClosedHashIndex", holder_size<Engine>, 0, Py_TPFLAGS_DEFAULT, slots};
    PyTypeObject* made = make_type(spec);
    shared::set_id_attrs<Traits>(made);
    type = made;
    return type;
}

const Registered registered{Name::ClosedHashIndex, &closed_hash_index_type};

}  // namespace

}  // namespace quembrel::python
