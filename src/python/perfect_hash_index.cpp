// quembrel._core.PerfectHashIndex: the Python face of the perfect-hash index.
// Single-key lookups keep the interpreter lock and borrow the key's UTF-8 from
// its str; batched, Arrow, load/save and build work releases it.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/blob.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/index_class.hpp"
#include "python/keys.hpp"
#include "python/perfect_hash_index.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = PerfectHashIndex;

// `self` must be a PerfectHashIndex object, which the class's own methods ensure.
const Engine& index_of(PyObject* self) noexcept { return engine_of<Engine>(self); }

// The blob written into a bytes object of its exact length with the lock released.
Ref blob_of(const Engine& index) {
    // The length is known up front, so `bytes_filled` can allocate the bytes object at its exact
    // size and fill it with the interpreter lock released.
    const std::uint64_t len = index.serialized_len();
    return index_methods::bytes_filled(len, [&](char* dst) -> Status {
        QM_TRY_ASSIGN(auto p, index.serialised_parts());
        const std::span<const std::uint8_t> arena = index.arena_bytes();
        // The four parts must sum to `len`, so the writes below never run past the buffer. For
        // example, a 64-byte header, a 100-byte MPH, a 1000-byte arena and no side part must give
        // `len` == 1164.
        QM_INVARIANT(p.header.size() + p.mph.size() + arena.size() + p.side.size() == len,
                     "the serialised length differs from the blob's parts");
        char* at = dst;
        auto put = [&at](const void* src, std::size_t n) {
            // memcpy is skipped for an empty part, so a null data pointer from an empty span never
            // reaches it.
            if (n != 0) std::memcpy(at, src, n);
            at += n;
        };
        // The parts are written back to back in this order: header, MPH, arena, then side part.
        put(p.header.data(), p.header.size());
        put(p.mph.data(), p.mph.size());
        put(arena.data(), arena.size());
        put(p.side.data(), p.side.size());
        return ok_status();
    });
}

namespace shared = index_methods;

// The compile-time description that the shared index methods read to build this class's common
// methods: the engine, its 32-bit id type and its per-key operations.
struct Traits {
    using Engine = PerfectHashIndex;
    using Id = std::uint32_t;
    // Ties the shared code's absence mark for 32-bit ids to the engine's own, so packed results
    // and the engine agree on what absent means.
    static_assert(shared::missing_id<Id> == perfect_hash::MISSING_ID, "one mark for absence");
    static constexpr bool reports_absence = true;
    static constexpr bool maps_files = true;

    static PyTypeObject* type() { return perfect_hash_index_type(); }
    static std::uint64_t key_count(const Engine& index) { return index.len(); }
    // Absence comes back as an empty optional, which the shared code turns into None or the
    // absence mark.
    static std::optional<Id> find(const Engine& index, std::string_view key) { return index.id(key); }
    static bool contains(const Engine& index, std::string_view key) { return index.contains(key); }
    static Ref blob(const Engine& index) { return blob_of(index); }
    // `verify` is passed straight to the engine when it builds from shared bytes.
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

// ---- construction -------------------------------------------------------------

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<2> sig{"PerfectHashIndex", {"items", "fingerprints"}, 1, 1};
    auto [items, fingerprints_obj] = parse(sig, args, kwargs);
    const bool fingerprints = bool_arg(fingerprints_obj, sig, 1, false);
    // The keys are borrowed views into the item strs, which `keys` keeps alive until the build has
    // finished.
    const BorrowedKeys keys = collect_strs(items, arg_name(sig, 0));
    // A separate vector of views is moved into the build, while `keys` goes on owning the strs
    // behind them.
    std::vector<std::string_view> views(keys.begin(), keys.end());
    // The build runs with the interpreter lock released; `take` unwraps its Result afterwards.
    Result<Engine> built = unlocked([&] { return Engine::build_views(std::move(views), fingerprints); });
    return shared::wrap<Traits>(type, take(std::move(built)));
}

// ---- what only this class has -------------------------------------------------------

PyObject* id_unchecked(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id_unchecked", {"key"}};
    auto [key] = parse(sig, call);
    // No membership check and no None path: an absent key still gives some valid slot.
    return py_int(index_of(self).id_unchecked(str_arg(key, sig, 0)));
}

PyObject* key(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"key", {"id"}};
    auto [id_obj] = parse(sig, call);
    // `u32_of` converts the id; an id out of range gives an empty result and so None.
    const auto stored = index_of(self).key(u32_of(id_obj));
    return stored ? py_str(*stored) : none();
}

PyObject* keys_of(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"keys_of", {"ids"}};
    auto [ids_obj] = parse(sig, call);
    // All ids are converted first, so a bad id raises before any key is looked up.
    const std::vector<std::uint32_t> ids = id_sequence_u32(ids_obj, arg_name(sig, 0));
    const Engine& index = index_of(self);
    // The result list is aligned with `ids`, with None where the engine finds no key.
    return shared::keys_list(ids, [&](std::uint32_t id) { return index.key(id); });
}

PyObject* has_fingerprints(PyObject* self) { return py_bool(index_of(self).has_fingerprints()); }

// ---- streamed build to a file -------------------------------------------------------------

PyObject* build_to_file(PyObject*, Call call) {
    static constexpr Signature<3> sig{"build_to_file", {"source", "path", "fingerprints"}, 2, 2};
    auto [source, path_obj, fingerprints_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 1);
    const bool fingerprints = bool_arg(fingerprints_obj, sig, 2, false);
    // A non-callable is refused before anything is built, because each pass has to start a fresh
    // iteration.
    if (!PyCallable_Check(source)) {
        raise(PyExc_TypeError,
              "build_to_file() takes a zero-argument callable that returns an iterable of str (it is called "
              "twice), not the iterable itself");
    }
    // One slot for both passes: whatever the source raises, in either pass,
    // or a signal handler raises while the build runs, is raised in place of
    // the build's result.
    auto slot = std::make_shared<ErrorSlot>();
    const ArgName arg = arg_name(sig, 0);
    // Each call starts one pass. If the slot already holds an error, an empty stream ends the pass
    // at once. Otherwise `source` is called and iterated, and a failure at either step is parked
    // in the slot and also ends the pass with an empty stream.
    const perfect_hash::KeySource keys = [&]() -> perfect_hash::KeyStream {
        auto empty = []() -> std::optional<std::string_view> { return std::nullopt; };
        if (slot->holds()) return empty;
        Ref iterable = Ref::steal(PyObject_CallNoArgs(source));
        Ref iterator = iterable ? Ref::steal(PyObject_GetIter(iterable.get())) : Ref();
        if (!iterator) {
            slot->park_pending();
            return empty;
        }
        // The stream is shared into the returned lambda so that it outlives this call for the
        // length of the pass.
        auto stream = std::make_shared<StrStream>(std::move(iterator), slot, arg);
        return [stream] { return stream->next(); };
    };
    // Built from the slot, so the build can ask after each pass whether the source failed or an
    // interrupt arrived.
    const perfect_hash::PassFailed pass_failed = failed_or_interrupted(*slot);
    // There is no `unlocked` here: the interpreter lock stays held, since every key comes from a
    // Python iterator.
    Result<std::uint64_t> written = Engine::build_to_file_windowed(keys, pass_failed, fingerprints, path);
    // `take_streamed` combines the build's Result with the slot, so a parked Python error reaches
    // the caller.
    return py_int(take_streamed(std::move(written), *slot));
}

// ---- the class ------------------------------------------------------------------------------

constexpr const char* CLASS_DOC =
    "PerfectHashIndex(items, *, fingerprints=False)\n--\n\n"
    "Minimal-perfect-hash dictionary: exact `string \xe2\x86\x92 dense id` with reverse lookup and persistence.";

PyTypeObject* create_type() {
    // These methods exist only on this class. The shared ones come from `make_index_type` through
    // the Traits.
    PyMethodDef own[] = {
        {"has_fingerprints", noargs<&has_fingerprints>(), METH_NOARGS,
         "has_fingerprints($self)\n--\n\nWhether the index was built with `fingerprints=True`."},
        {"id_unchecked", method<&id_unchecked>(), FASTCALL,
         "id_unchecked($self, key)\n--\n\n"
         "Dense id of `key` **without** membership verification \xe2\x80\x94 `key` must be in the dictionary, or "
         "the\nresult is an arbitrary valid slot. Fastest lookup for a fixed vocabulary."},
        {"key", method<&key>(), FASTCALL, "key($self, id)\n--\n\nKey for `id`, or `None` if out of range."},
        {"keys_of", method<&keys_of>(), FASTCALL,
         "keys_of($self, ids)\n--\n\n"
         "Batched `key`: one call for many ids, aligned with `ids` (`None` where out of range)."},
        {"build_to_file", method<&build_to_file>(), FASTCALL | METH_STATIC,
         "build_to_file(source, path, *, fingerprints=False)\n--\n\n"
         "Build straight to `path` **without ever holding the keys**, for a corpus that does not fit\n"
         "in memory. Returns the number of keys written.\n\n"
         "`source` is a zero-argument callable returning an iterable of `str`, and it is **called\n"
         "twice**: the build hashes every key first and can only place a key once the perfect hash\n"
         "exists, so a one-shot generator cannot serve \xe2\x80\x94 hand it `lambda: open(path)`-style factories,\n"
         "never the iterable itself (that is a `TypeError`). Keys must be distinct; a repeated key, or\n"
         "a second pass that yields different keys, is refused with `ValueError` and `path` is left\n"
         "untouched. Runs with the GIL held throughout: every key comes from a Python iterator."},
    };
    // The class name, its doc, the constructor slot and the tag string, as they stand.
    IndexClass c{"PerfectHashIndex", CLASS_DOC, slot<&new_index>, "BMP8"};
    // The docstrings for the methods the shared code supplies, one per member.
    c.docs = {
        .id = "Dense id of `key` (membership verified), or `None` if absent.",
        .get = "Dense id of `key`, or `default` (`None` unless given) \xe2\x80\x94 `idx.get(\"apple\", -1)`.",
        .contains = "Whether `key` is present.",
        .ids_of = "Batched `id`: one call for many keys, aligned with `keys` (`None` where absent).",
        .ids_of_bytes =
            "Batched `id` packed into a `bytes` buffer instead of a list, for callers who hand the result\n"
            "to `numpy` or `array` rather than reading it item by item.\n\n"
            "One `4`-byte native-endian item per key, aligned with `keys`, `MISSING_ID` where a key is\n"
            "absent. `np.frombuffer(buf, dtype=index.ID_DTYPE)` shares the memory rather than copying it;\n"
            "`ids_of` has to build one Python `int` per key, which is what this avoids.\n\n"
            "Native endianness \xe2\x80\x94 unlike the blobs, which are little-endian everywhere \xe2\x80\x94 "
            "because the\nbuffer is meant for `np.frombuffer` on the machine that produced it, not for the wire.",
        .ids_into =
            "`ids_of_bytes` written into memory the caller owns instead of a fresh `bytes` per call:\n"
            "`out` is any writable C-contiguous buffer of `ID_DTYPE` items \xe2\x80\x94\n"
            "`np.empty(len(keys), dtype=index.ID_DTYPE)` is the usual one \xe2\x80\x94 so a hot loop can reuse one\n"
            "array. The first `len(keys)` items are written; the rest are left as they were. With no keys\n"
            "nothing is written and `out` need only be a writable buffer.\n\n"
            "A read-only, strided or mistyped buffer is a `BufferError` (a `uint64` array handed to this\n"
            "index is refused rather than half-filled); one shorter than `keys` is a `ValueError`.",
        .ids_of_arrow =
            "Batched `id` over an Arrow `utf8` / `large_utf8` column \xe2\x80\x94 a pyarrow `Array` or\n"
            "`ChunkedArray`, a pandas column of `ArrowDtype`, a polars `Series` \xe2\x80\x94 packed like\n"
            "`ids_of_bytes`: one `ID_DTYPE` item per element, `MISSING_ID` for an absent key and for a\n"
            "null. The keys are read from the column's offset and data buffers, so no Python string\n"
            "exists per key \xe2\x80\x94 building and borrowing those was half to two thirds of what the list forms\n"
            "cost.",
        .ids_into_arrow =
            "`ids_of_arrow` written into memory the caller owns, as `ids_into` does for a list: `out` is\n"
            "a writable C-contiguous buffer of `ID_DTYPE` items at least as long as the column.",
        .to_bytes = "Serialise to a `bytes` blob.",
        .serialized_len = "Length of the `to_bytes` blob in bytes, without producing it.",
        .save = "Write the dictionary to `path`.",
        .load = "Load a dictionary previously written with `save`. Validated like `from_bytes`.",
        .load_mmap =
            "Memory-map the file and borrow the key arena zero-copy (only the small MPH is read into RAM).\n\n"
            "The mapped file must not be modified or truncated by any process while the dictionary is\n"
            "alive \xe2\x80\x94 the bytes are borrowed, so a concurrent write is undefined behaviour. See\n"
            "`StringIndex.load_mmap` for the full contract; use `load` if the file may change.",
        .load_mmap_verified =
            "`load_mmap` plus the payload checksum `load` makes: one pass over the mapping at load,\n"
            "the key arena still borrowed. For a file you wrote but did not carry yourself.\n\n"
            "The same obligation as `load_mmap`: the file must not change while the index is alive. The\n"
            "checksum is computed once, at load, and says nothing about later.",
        .from_bytes =
            "Reconstruct from a `to_bytes` blob.\n\n"
            "Every length the index will read is validated against the bytes present, so arbitrary input\n"
            "raises rather than misbehaving. A blob of the older BMP formats (written by quembrel < 4.0) is\n"
            "refused and has to be rebuilt from its keys.",
        .reduce =
            "Pickle support: the blob, and the loader that reads it back.\n\n"
            "An index pickles by **copying its bytes**, including one opened with `load_mmap`, whose\n"
            "pages are borrowed from a file the unpickling process may not have \xe2\x80\x94 a path would not\n"
            "survive a `spawn`ed worker on another machine, and a borrowed mapping would not survive\n"
            "the file changing. Pickling a large index therefore costs its serialised size in the\n"
            "pickle; `save` + `load_mmap` is what to use when both ends can see the same file.",
    };
    // The class-specific table is handed over alongside the shared methods.
    c.methods = own;
    // Builds the class from the Traits, the shared method docs and `own`.
    return make_index_type<Traits>(c);
}

}  // namespace

// The class is created on the first call through `type_once`.
PyTypeObject* perfect_hash_index_type() { return type_once<&create_type>(); }

}  // namespace quembrel::python
