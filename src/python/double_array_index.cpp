// quembrel._core.DoubleArrayIndex: the Python face of the double-array trie.
// Single-key lookups keep the interpreter lock; the batched lookup, the three
// matching queries, builds, loads, saves and copies release it, each holding a
// reference to every str or bytes object it reads from, taken before the release.
#include "python/double_array_index.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/ids.hpp"
#include "python/index_class.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"
#include "trie/double_array.hpp"

namespace quembrel::python {

namespace {

using Engine = DoubleArrayIndex;
namespace shared = index_methods;

// The engine behind self, read the same way by each query in this file.
const Engine& index_of(PyObject* self) noexcept { return engine_of<Engine>(self); }

// The blob in a bytes object allocated at its length and filled with the lock
// released (no other code sees the object before it is returned).
Ref blob_of(const Engine& index) {
    const std::span<const std::uint8_t> bytes = index.blob_bytes();
    // The bytes object is made at the blob's exact length with no contents, so the copy below is
    // the only pass over the data; a null data pointer leaves its Python exception pending and is
    // raised.
    Ref blob = Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size())));
    char* dst = PyBytes_AsString(blob.get());
    if (dst == nullptr) raised();
    // An empty blob skips the copy and the lock release, since an empty span's data pointer may be
    // null and memcpy requires valid pointers even for zero bytes.
    if (!bytes.empty()) unlocked([&] { std::memcpy(dst, bytes.data(), bytes.size()); });
    return blob;
}

// Tells the shared index methods (wrap, Count, make_index_type) how to reach this engine: its key
// count, single-key lookup, membership test, blob and loading from shared bytes.
struct Traits {
    using Engine = DoubleArrayIndex;
    using Id = std::uint64_t;  // ids are below 2^23, so the all-ones mark is never one
    // Agrees with find, whose empty optional marks an absent key.
    static constexpr bool reports_absence = true;
    static constexpr bool maps_files = true;
    // Lookups answer lists only, and a mapped load is checked by the walk over
    // its slots; the payload checksum is what `load` adds.
    static constexpr bool packs_ids = false;
    static constexpr bool verifies_mappings = false;

    static PyTypeObject* type() { return double_array_index_type(); }
    static std::uint64_t key_count(const Engine& index) { return index.len(); }
    static std::optional<Id> find(const Engine& index, std::string_view key) { return index.id(key); }
    static bool contains(const Engine& index, std::string_view key) { return index.contains(key); }
    static Ref blob(const Engine& index) { return blob_of(index); }
    // verify is passed through unchanged; what it checks is decided by the engine.
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

using Count = shared::Count<Traits>;

// A (key, id) tuple for one prefix match. PyTuple_Pack takes references of its own, so both Refs
// drop theirs on return, whether the pack succeeds or check throws.
PyObject* prefix_tuple(const DoubleArrayIndex::Prefix& p) {
    Ref key = Ref::steal(py_str(p.key));
    Ref id = Ref::steal(py_int(p.id));
    return check(PyTuple_Pack(2, key.get(), id.get()));
}

// ---- construction -------------------------------------------------------------

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<1> sig{"DoubleArrayIndex", {"items"}};
    auto [items] = parse(sig, args, kwargs);
    // The key objects stay referenced in BorrowedKeys while their UTF-8 is read as views, so the
    // views stay valid through the unlocked build.
    const BorrowedKeys keys = collect_strs(items, arg_name(sig, 0));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    // Only views into the held keys cross into the build, no Python object, which is what lets the
    // costliest step run with the lock released; the Result then goes through take before wrap
    // makes the object.
    Result<Engine> built = unlocked([&] { return Engine::build(std::move(views)); });
    return shared::wrap<Traits>(type, take(std::move(built)));
}

// ---- the matching queries ---------------------------------------------------------

PyObject* common_prefix(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"common_prefix", {"query"}};
    auto [query_obj] = parse(sig, call);
    const HeldText query = held_text(query_obj, sig, 0);
    const Engine& index = index_of(self);
    // The search runs unlocked and returns plain structs; every Python object is made afterwards,
    // with the lock held again.
    const std::vector<DoubleArrayIndex::Prefix> found = unlocked([&] { return index.common_prefix(query.text); });
    // The list is made at its final length and every slot filled in order; PyList_SetItem takes
    // over each tuple's reference, so nothing is released in the loop.
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(found.size())));
    for (std::size_t i = 0; i < found.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), prefix_tuple(found[i]));
    }
    return list.release();
}

PyObject* longest_prefix(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"longest_prefix", {"query"}};
    auto [query_obj] = parse(sig, call);
    const HeldText query = held_text(query_obj, sig, 0);
    const Engine& index = index_of(self);
    const std::optional<DoubleArrayIndex::Prefix> found = unlocked([&] { return index.longest_prefix(query.text); });
    // When no key is a prefix of the query, such as an empty query against an index without the
    // empty key, the answer is None.
    return found ? prefix_tuple(*found) : none();
}

// Occurrences in blocks small enough for the allocator to keep and hand out
// again, where one growing vector would be mapped, faulted in and copied anew
// for every large text.
struct Chunks final : DoubleArrayIndex::OccurrenceSink {
    // Occurrences per block; each block is allocated whole and never resized, so filling one never
    // moves earlier results.
    static constexpr std::size_t SIZE = 4096;
    using Block = std::array<DoubleArrayIndex::Occurrence, SIZE>;
    std::vector<std::unique_ptr<Block>> chunks;
    std::size_t count = 0;

    void take(std::span<const DoubleArrayIndex::Occurrence> batch) override {
        for (const DoubleArrayIndex::Occurrence& o : batch) {
            // A new block starts whenever count reaches a multiple of SIZE: occurrences 0 to 4095
            // fill the first block, and the 4096th starts the second at slot 0.
            if (count % SIZE == 0) chunks.push_back(std::unique_ptr<Block>(new Block));  // filled before read
            (*chunks.back())[count++ % SIZE] = o;
        }
    }
};

PyObject* occurrences(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"occurrences", {"text"}};
    auto [text_obj] = parse(sig, call);
    const HeldText text = held_text(text_obj, sig, 0);
    const Engine& index = index_of(self);
    Chunks found;
    // The walk over the text runs unlocked and reports in batches through take; only afterwards
    // are the Python ints, tuples and list made.
    unlocked([&] { index.occurrences_into(text.text, found); });
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(found.count)));
    IntCache starts(1), ends(1024), ids(4096);
    Py_ssize_t i = 0;
    for (const auto& chunk : found.chunks) {
        // The last block is only partly filled: with 5000 occurrences the first block gives 4096
        // and the second min(4096, 5000 - 4096) = 904, so unfilled slots are never read.
        for (const DoubleArrayIndex::Occurrence& o : std::span(chunk->data(), std::min(Chunks::SIZE, found.count - static_cast<std::size_t>(i)))) {
            // One cache for each field, so that no get evicts the int another returned.
            PyObject* start = starts.get(o.start);
            PyObject* end = ends.get(o.end);
            // The tuple references the cached ints rather than fresh ones, and the list slot takes
            // over the tuple.
            PyList_SetItem(list.get(), i++, check(PyTuple_Pack(3, start, end, ids.get(o.id))));
        }
    }
    return list.release();
}

// ---- the class ------------------------------------------------------------------------------

constexpr const char* CLASS_DOC =
    "DoubleArrayIndex(items)\n--\n\n"
    "Character-wise double-array trie for dictionary matching: `common_prefix`, `longest_prefix`\n"
    "and `occurrences` at one load a character, with the ids `StringIndex` assigns to the same keys.\n"
    "No reverse lookup: a `StringIndex` or `DictIndex` over the same keys spells an id back.";

// Builds the class once: the three matching queries of this trie in own, and the shared methods
// documented by c.docs.
PyTypeObject* create_type() {
    static PyMethodDef own[] = {
        {"common_prefix", method<&common_prefix>(), FASTCALL,
         "common_prefix($self, query)\n--\n\n"
         "Every key that is a **prefix of `query`**, shortest first. This is the dictionary-matching\n"
         "query: given a vocabulary and a position in a sentence, it returns the entries that start\n"
         "there. The empty key, if the index holds it, is a prefix of everything and comes first."},
        {"occurrences", method<&occurrences>(), FASTCALL,
         "occurrences($self, text)\n--\n\n"
         "Every key that occurs in `text`, as `(start, end, id)` with `text[start:end]` the key:\n"
         "starts ascending, and within a start shortest first. The whole-text form of `common_prefix`\n"
         "that a dictionary segmenter runs at every character, in one call a text rather than one a\n"
         "character, which is where a loop over characters spends its time. Offsets count characters,\n"
         "as a `str` is indexed; the empty key, if the index holds it, is not reported."},
        {"longest_prefix", method<&longest_prefix>(), FASTCALL,
         "longest_prefix($self, query)\n--\n\n"
         "The longest key that is a prefix of `query`, or `None` -- the match a longest-match\n"
         "tokeniser takes. See `common_prefix`."},
    };
    // new_index becomes the constructor slot; the name, class docstring and last string are handed
    // on as they stand.
    IndexClass c{"DoubleArrayIndex", CLASS_DOC, slot<&new_index>, "BDA1"};
    c.docs = {
        .id = "Id of `key`, or `None` if absent.",
        .get = "Dense id of `key`, or `default` (`None` unless given).",
        .contains = "Whether `key` is present.",
        .ids_of = "Batched `id`: one call for many keys, aligned with `keys`, `None` where a key is absent.",
        .to_bytes = "Serialise to a `bytes` blob.",
        .serialized_len = "Length of the `to_bytes` blob in bytes, without producing it.",
        .save = "Write the index to `path`.",
        .load = "Load a file written with `save`, validated like `from_bytes`.",
        .load_mmap =
            "Zero-copy load: memory-map the file and read the slots and the code table where they lie.\n"
            "The payload checksum that `load` verifies is skipped; the walk over every slot is not, since\n"
            "it is what lets a query read without a bounds check, so the load still reads the array once.\n\n"
            "The mapped file must not be modified or truncated by any process while the index is alive:\n"
            "the bytes are borrowed, not copied, and a concurrent write is undefined behaviour rather than\n"
            "a stale answer. Keeping the file unchanged is the caller's contract; use `load` if the file\n"
            "may change.",
        .from_bytes =
            "Reconstruct from a `to_bytes` blob. The framing and both checksums are validated and every\n"
            "slot is walked, so arbitrary input raises rather than misbehaving; a blob crafted to carry\n"
            "matching checksums answers wrong ids, never out-of-range ones.",
        .reduce = "Pickle support: the blob, and the loader that reads it back.",
    };
    c.methods = own;
    // make_index_type joins the queries in own to the methods described in c.docs, all reached
    // through Traits.
    return make_index_type<Traits>(c);
}

}  // namespace

// type_once runs create_type on the first call only; later calls return the same type.
PyTypeObject* double_array_index_type() { return type_once<&create_type>(); }

}  // namespace quembrel::python
