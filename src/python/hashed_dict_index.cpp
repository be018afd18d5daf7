// quembrel._core.HashedDictIndex: the hash sidecar over a dictionary. Objects
// come only from from_dict, the loaders and unpickling; each holds one shared
// engine sidecar, which holds the dictionary that `dict` hands out again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dict/hashed_dict.hpp"
#include "python/dict_index.hpp"
#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/hashed_dict_index.hpp"
#include "python/index_class.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = HashedDictIndex;

namespace shared = index_methods;

// The compile-time description the shared index machinery works from: `shared::wrap<Traits>` and
// `make_index_type<Traits>` read it. Ids are 64-bit, and every engine call is forwarded unchanged
// to the `HashedDictIndex` engine.
struct Traits {
    using Engine = HashedDictIndex;
    using Id = std::uint64_t;
    static constexpr bool reports_absence = true;
    static constexpr bool maps_files = true;

    static PyTypeObject* type() { return hashed_dict_index_type(); }
    static std::uint64_t key_count(const Engine& e) { return e.key_count(); }
    // Returns an empty optional when the engine's `id` reports no match; `reports_absence` and the
    // `std::optional` result let callers turn that into `None` or `MISSING_ID`.
    static std::optional<Id> find(const Engine& e, std::string_view key) { return e.id(key); }
    static bool contains(const Engine& e, std::string_view key) { return e.contains(key); }
    static Ref blob(const Engine& e) { return shared::written_blob(e); }
    // The bytes arrive already shared from the loaders and unpickling; `verify` is passed through
    // unchanged to the engine, which decides how much of the blob it checks.
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

// Borrows the engine held by the Python object, so the reference is valid only while `self` is
// alive.
const Engine& self_engine(PyObject* self) { return engine_of<Engine>(self); }

// The class has no constructor; the interpreter's own refusal.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    // The requested `type` is ignored: the message always names this class.
    raise_format(PyExc_TypeError, "cannot create '%s' instances", "quembrel._core.HashedDictIndex");
}

// The static factory: it checks that the first argument is a `DictIndex` and converts
// `fingerprint_bits` to a 32-bit unsigned integer. It then builds the sidecar over that index's
// own engine.
PyObject* from_dict(PyObject*, Call call) {
    static constexpr Signature<2> sig{"from_dict", {"dict", "fingerprint_bits"}};
    auto [dict_obj, bits_obj] = parse(sig, call);
    // Position 0 makes the error name the `dict` parameter, and the error is raised before any
    // conversion of `fingerprint_bits`.
    if (PyObject_TypeCheck(dict_obj, dict_index_type()) == 0) bad_argument(sig, 0, "DictIndex", dict_obj);
    const std::uint32_t bits = u32_arg(bits_obj, sig.fname, sig.names[1]);
    // Takes shared ownership rather than copying, so the dictionary stays alive as long as this
    // sidecar does, even after the Python `DictIndex` object is gone.
    std::shared_ptr<const DictIndex> dict = shared_engine_of<DictIndex>(dict_obj);
    // The build runs inside `unlocked`, and the lambda touches only C++ values. A failed build is
    // carried in `Result` and only turned into a Python error by `take`, after the lock is back.
    Result<Engine> built = unlocked([&] { return Engine::from_shared_dict(std::move(dict), bits); });
    return shared::wrap<Traits>(hashed_dict_index_type(), take(std::move(built)));
}

PyObject* id_unchecked(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id_unchecked", {"key"}};
    auto [key_obj] = parse(sig, call);
    // No membership test runs: a key outside the dictionary still yields some rank below `len()`,
    // never `None`.
    return py_int(self_engine(self).id_unchecked(str_arg(key_obj, sig, 0)));
}

PyObject* get_dict(PyObject* self, void*) {
    // Each read wraps the sidecar's shared dictionary pointer in a `DictIndex` object, so the
    // attribute and the sidecar share one dictionary in memory.
    return new_holder<DictIndex>(dict_index_type(), self_engine(self).shared_dict());
}

PyObject* get_fingerprint_bits(PyObject* self, void*) { return py_int(self_engine(self).fingerprint_bits()); }

constexpr const char CLASS_DOC[] =
    "A `DictIndex` with a hash sidecar answering `id(key)`: the dictionary's ranks at a hash index's\n"
    "lookup cost, and its ordered queries through `.dict`.";

PyTypeObject* create_type() {
    // These class-specific rows are appended after the shared method rows when the type is built,
    // and they are copied into storage that lives as long as the type.
    PyMethodDef own[] = {
        {"from_dict", method<from_dict>(), FASTCALL | METH_STATIC,
         "from_dict(dict, fingerprint_bits)\n--\n\n"
         "Build the sidecar over `dict`, storing `fingerprint_bits` (`0..=32`) of a second hash\n"
         "beside each key's rank. From one bit up, `id` answers a non-member with some rank at\n"
         "`2 ** -fingerprint_bits`; at zero it is the dictionary's own exact search, and the sidecar\n"
         "serves `id_unchecked`. The dictionary is shared with `dict`, not copied."},
        {"id_unchecked", method<id_unchecked>(), FASTCALL,
         "id_unchecked($self, key)\n--\n\n"
         "Rank of `key` **without** any membership check -- `key` must be a member, or the result is\n"
         "some rank below `len()`. The fastest lookup for a closed vocabulary, at any width."},
    };
    // Both entries have no setter, so `dict` and `fingerprint_bits` are read-only attributes.
    PyGetSetDef getset[] = {
        {"dict", slot<get_dict>, nullptr,
         "The dictionary the sidecar rides on, sharing its memory: `key`, `prefix`, `lower_bound`,\n"
         "`range`, iteration and the exact `id`, with this index's ids.",
         nullptr},
        {"fingerprint_bits", slot<get_fingerprint_bits>, nullptr,
         "Width of the stored fingerprints in bits: from one up, the false-positive rate of `id` is\n"
         "`2 ** -fingerprint_bits`; at zero, `id` is exact.",
         nullptr},
    };
    IndexClass c{"HashedDictIndex", CLASS_DOC, slot<&no_constructor>, "BHD1"};
    // Each body below becomes a shared method's docstring, with that method's name and parameters
    // and the `--` signature separator prepended by `make_index_type`.
    c.docs = {
        .is_empty = "",
        .id = "Rank of `key`, or `None`: through the sidecar from one fingerprint bit up, and a\n"
              "non-member answered with a rank at `2 ** -fingerprint_bits`; exact at zero bits.",
        .get = "Rank of `key`, or `default` (`None` unless given).",
        .contains = "Whether `key` is present, under the same contract as `id`.",
        .ids_of = "Batched `id`: one call for many keys, aligned with `keys`, `None` where a key is absent.",
        .ids_of_bytes = "Batched `id` packed into a `bytes` buffer instead of a list: one 8-byte native-endian item\n"
                        "per key, aligned with `keys`, `MISSING_ID` where a key is absent, for\n"
                        "`np.frombuffer(buf, dtype=index.ID_DTYPE)`.",
        .ids_into = "`ids_of_bytes` written into memory the caller owns: `out` is any writable C-contiguous\n"
                    "buffer of `ID_DTYPE` items at least `len(keys)` long. A read-only, strided or mistyped\n"
                    "buffer is a `BufferError`; one shorter than `keys` is a `ValueError`.",
        .ids_of_arrow = "Batched `id` over an Arrow `utf8` / `large_utf8` column, packed like `ids_of_bytes`: one\n"
                        "`ID_DTYPE` item per element, `MISSING_ID` for an absent key and for a null. The keys are\n"
                        "read from the column's offset and data buffers, so no Python string exists per key.",
        .ids_into_arrow = "`ids_of_arrow` written into memory the caller owns, as `ids_into` does for a list.",
        .to_bytes = "Serialise to a `bytes` blob, the dictionary's own blob inside it.",
        .serialized_len = "Length of the `to_bytes` blob in bytes, without producing it.",
        .save = "Write the index to `path`.",
        .load = "Load a file written with `save`, validated like `from_bytes`.",
        .load_mmap = "Zero-copy load: memory-map the file and borrow the rank table and the dictionary from it,\n"
                     "as `DictIndex.load_mmap` does; the perfect hash and the dictionary's per-block samples are\n"
                     "what the load holds.\n\n"
                     "The mapped file must not be modified or truncated by any process while the index is\n"
                     "alive -- the bytes are borrowed, so a concurrent write is undefined behaviour. See\n"
                     "`StringIndex.load_mmap` for the full contract; use `load` if the file may change.",
        .load_mmap_verified =
            "`load_mmap` plus the checks `load` makes: one pass over the mapping at load, the bulk still\n"
            "borrowed. For a file you wrote but did not carry yourself.\n\n"
            "The same obligation as `load_mmap`: the file must not change while the index is alive. The\n"
            "checks run once, at load, and say nothing about later.",
        .from_bytes = "Reconstruct from a `to_bytes` blob. Every length and every checksum, the dictionary's\n"
                      "included, is validated, so arbitrary input raises rather than misbehaving.",
        .reduce = "Pickle support: the blob, and the loader that reads it back.",
    };
    // The local arrays only need to outlive the `make_index_type` call, because the type copies
    // its rows into storage kept for the process.
    c.methods = own;
    c.getset = getset;
    return make_index_type<Traits>(c);
}

}  // namespace

// The type is created on the first call and the same object is returned afterwards; a creation
// failure surfaces as the thrown `Raised`.
PyTypeObject* hashed_dict_index_type() { return type_once<&create_type>(); }

}  // namespace quembrel::python
