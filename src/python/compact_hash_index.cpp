// The Python class CompactHashIndex over the engine's keyless fingerprint
// index: one shared, immutable engine index per object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hashing/compact_hash.hpp"
#include "python/compact_hash_index.hpp"
#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/index_class.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = CompactHashIndex;
using Match = CompactHashIndex::Match;

namespace shared = index_methods;

// The compile-time description that the shared templates wrap and make_index_type read for this
// class. Unlike ClosedHashIndex, reports_absence is true, so find yields an optional and a
// contains member is supplied.
struct Traits {
    using Engine = CompactHashIndex;
    using Id = std::uint32_t;
    // A lookup whose stored fingerprint differs from the key's comes back as no id, which Python's
    // `id` shows as None.
    static constexpr bool reports_absence = true;
    // The index can be opened over a memory map of a saved file, which is what the load_mmap docs
    // below describe.
    static constexpr bool maps_files = true;

    static PyTypeObject* type() { return compact_hash_index_type(); }
    static std::uint64_t key_count(const Engine& e) { return e.key_count(); }
    // The key is hashed once into a pair. The engine reports matched only when the fingerprint at
    // the key's slot equals the key's own; otherwise find gives nullopt.
    static std::optional<Id> find(const Engine& e, std::string_view key) {
        const Match m = e.lookup(hash::hash_pair(key));
        return m.matched ? std::optional<Id>(m.id) : std::nullopt;
    }
    // The same lookup as find, keeping only the matched flag, so a non-member is accepted at the
    // rate `2 ** -fingerprint_bits`.
    static bool contains(const Engine& e, std::string_view key) { return e.lookup(hash::hash_pair(key)).matched; }
    // Uses the copied_blob helper, as ClosedHashIndex does; DictIndex uses written_blob instead.
    static Ref blob(const Engine& e) { return shared::copied_blob(e); }
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

const Engine& self_engine(PyObject* self) { return engine_of<Engine>(self); }

// ---- the fingerprint width ------------------------------------------------------------

// The width from the two width arguments (converted already), resolved before
// the keys are touched.
std::uint32_t fingerprint_width(std::uint64_t fingerprint_bytes, std::optional<std::uint32_t> fingerprint_bits) {
    // fingerprint_bits wins when given. Examples: bytes=2 and bits omitted gives 16; bits=12 gives
    // 12; bytes=2 with bits=12 is a ValueError; bytes=3 or bits=0 is an error.
    std::uint32_t width;
    if (fingerprint_bits) {
        // A fingerprint_bytes of 1 counts as not given, because 1 is also its default. So
        // fingerprint_bytes=1 with fingerprint_bits=12 is accepted and gives 12.
        if (fingerprint_bytes != 1) raise(PyExc_ValueError, "pass fingerprint_bytes or fingerprint_bits, not both");
        width = *fingerprint_bits;
    } else {
        if (fingerprint_bytes != 1 && fingerprint_bytes != 2 && fingerprint_bytes != 4) {
            // The engine's error is turned into a Python exception by to_py, and raised() then
            // throws so the call unwinds.
            to_py(IndexError::format("compact-hash: fingerprint_bytes must be 1, 2, or 4"));
            raised();
        }
        // Bytes become bits: 1 becomes 8, 2 becomes 16, 4 becomes 32.
        width = static_cast<std::uint32_t>(fingerprint_bytes * 8);
    }
    // Widths of 8, 16 and 32 always pass, so only an explicit fingerprint_bits of 0 or above 64
    // fails here.
    if (width < 1 || width > 64) {
        to_py(IndexError::format("compact-hash: fingerprint_bits must be in 1..=64"));
        raised();
    }
    return width;
}

// Converts the width arguments of the constructor and build_to_file.
std::uint32_t width_args(PyObject* bytes_obj, PyObject* bits_obj, const char* fname) {
    // An omitted fingerprint_bytes (nullptr) becomes 1. A None fingerprint_bits is treated the
    // same as omitted.
    const std::uint64_t fingerprint_bytes = bytes_obj != nullptr ? u64_arg(bytes_obj, fname, "fingerprint_bytes") : 1;
    std::optional<std::uint32_t> fingerprint_bits;
    if (bits_obj != nullptr && bits_obj != Py_None) fingerprint_bits = u32_arg(bits_obj, fname, "fingerprint_bits");
    return fingerprint_width(fingerprint_bytes, fingerprint_bits);
}

// ---- construction -------------------------------------------------------------------------

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The last two numbers match the docstring: one required argument (items), two that may be
    // positional, and fingerprint_bits keyword-only.
    static constexpr Signature<3> sig{
        "CompactHashIndex", {"items", "fingerprint_bytes", "fingerprint_bits"}, 1, 2};
    auto [items, bytes_obj, bits_obj] = parse(sig, args, kwargs);
    // A bad width raises before collect_pairs reads `items`, so a one-shot iterator is left
    // unconsumed.
    const std::uint32_t width = width_args(bytes_obj, bits_obj, sig.fname);
    std::vector<hash::HashPair> pairs = collect_pairs(items, arg_name(sig, 0));
    // The keys were hashed into pairs with the lock held. Only the engine build runs with it
    // released, and the pairs are moved in.
    Result<Engine> built = unlocked([&] { return Engine::build_from_pairs(std::move(pairs), width); });
    return shared::wrap<Traits>(type, take(std::move(built)));
}

// Static method: the first parameter is ignored. Keys are streamed from the iterator rather than
// collected, so they never sit in memory together.
PyObject* build_to_file(PyObject*, Call call) {
    static constexpr Signature<4> sig{
        "build_to_file", {"items", "path", "fingerprint_bytes", "fingerprint_bits"}, 2, 3};
    auto [items, path_obj, bytes_obj, bits_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 1);
    const std::uint32_t width = width_args(bytes_obj, bits_obj, sig.fname);
    Ref iterator = Ref::checked(PyObject_GetIter(items));
    // The slot is shared by the stream, which records a failure there, and by the stop check
    // handed to the engine. take_streamed consults the slot together with the engine's result.
    auto slot = std::make_shared<ErrorSlot>();
    StrStream stream(std::move(iterator), slot, arg_name(sig, 0));
    // Every key comes from Python, so the lock stays held throughout.
    Result<std::uint64_t> n = Engine::build_to_file_checked(
        [&stream] { return stream.next(); }, path, width, failed_or_interrupted(*slot));
    // The count of distinct keys written, as a Python int.
    return py_int(take_streamed(std::move(n), *slot));
}

// ---- what only this class has -------------------------------------------------------------

PyObject* id_unchecked(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id_unchecked", {"key"}};
    auto [key_obj] = parse(sig, call);
    // Skips the fingerprint comparison. A member gets the same id as from `id`, and any other
    // string gets some id, never None.
    return py_int(self_engine(self).id_unchecked(str_arg(key_obj, sig, 0)));
}

PyObject* get_fingerprint_bits(PyObject* self, void*) { return py_int(self_engine(self).fingerprint_bits()); }

constexpr const char CLASS_DOC[] =
    "CompactHashIndex(items, fingerprint_bytes=1, *, fingerprint_bits=None)\n--\n\n"
    "Fingerprint minimal-perfect-hash dictionary: the smallest `string -> dense id` map that can\n"
    "reject a non-member. Membership is\n"
    "probabilistic (false-positive rate `2 ** -fingerprint_bits`) and there is no reverse `id -> key`.";

// Runs once through type_once. The own method and getset tables are added to the common index
// methods that make_index_type supplies from Traits.
PyTypeObject* create_type() {
    PyMethodDef own[] = {
        {"build_to_file", method<build_to_file>(), FASTCALL | METH_STATIC,
         "build_to_file(items, path, fingerprint_bytes=1, *, fingerprint_bits=None)\n--\n\n"
         "Build an index over the distinct str keys of `items` straight into the file at `path`,\n"
         "without holding the keys in memory; returns the number of distinct keys written. The file\n"
         "equals what the constructor with the same keys and width followed by `save` writes."},
        {"id_unchecked", method<id_unchecked>(), FASTCALL,
         "id_unchecked($self, key)\n--\n\n"
         "The id of a member without reading its fingerprint: equal to `id` for a member, an\n"
         "arbitrary id (or 0 from an empty index) for anything else."},
    };
    PyGetSetDef getset[] = {
        {"fingerprint_bits", slot<get_fingerprint_bits>, nullptr,
         "Width of the stored fingerprints in bits; the false-positive rate is `2 ** -fingerprint_bits`.", nullptr},
    };
    IndexClass c{"CompactHashIndex", CLASS_DOC, slot<&new_index>, "BCH8"};
    // Only these four docs are replaced; every other method keeps the text IndexClass gives it.
    c.docs = {
        .id = "The id of `key`, or None when the index rejects it. A non-member passes with probability\n"
              "`2 ** -fingerprint_bits` and then gets some member's id.",
        .contains = "Whether the index accepts `key` (false positives at `2 ** -fingerprint_bits`).",
        .load_mmap = "Open an index over a read-only memory map of the file, reading the fingerprints in place;\n"
                     "the payload checksum is not computed.\n\n"
                     "The file must not change while the index lives: truncating it kills the process (SIGBUS),\n"
                     "and rewriting it in place changes the index's answers. `save()` over the path is safe: it\n"
                     "writes a new file and renames it over the old one, whose pages the index keeps.",
        .load_mmap_verified =
            "As `load_mmap`, with the payload checksum checked at load; it says nothing about later.\n\n"
            "The same obligation: truncating the file while the index lives kills the process (SIGBUS),\n"
            "and rewriting it in place changes the index's answers; `save()` over the path (a rename) is safe.",
    };
    c.methods = own;
    c.getset = getset;
    return make_index_type<Traits>(c);
}

}  // namespace

// The first call builds the class through create_type; later calls return that same type.
PyTypeObject* compact_hash_index_type() { return type_once<&create_type>(); }

}  // namespace quembrel::python
