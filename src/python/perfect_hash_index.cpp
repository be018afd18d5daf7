// quembrel._core.PerfectHashIndex: the Python face of the perfect-hash index.
// Single-key lookups keep the interpreter lock and borrow the key's UTF-8 from
// its str; batched, Arrow, load/save and build work releases it.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blob.hpp"
#include "perfect_hash.hpp"
#include "python/arrow.hpp"
#include "python/frame.hpp"
#include "python/ids.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python {

PyTypeObject* perfect_hash_index_type();

namespace {

using Engine = PerfectHashIndex;

const Engine& index_of(PyObject* self) noexcept { return engine_of<Engine>(self); }

std::uint64_t key_count(const Engine& index) { return index.len(); }
using Count = Counted<Engine, &key_count>;

PyObject* wrap(PyTypeObject* type, Engine index) {
    return new_holder<Engine>(type, std::make_shared<const Engine>(std::move(index)));
}

PyObject* optional_id(std::optional<std::uint32_t> id) { return id ? py_int(*id) : none(); }

// Packed results and caller buffers hold MISSING_ID for absence, which an index
// of 2^32 keys could hand out as a real id. No build or loader makes one.
void check_packable(const Engine& index) {
    if (index.len() > perfect_hash::MISSING_ID) {
        raise(PyExc_ValueError,
              "index holds more than u32::MAX keys, so MISSING_ID is a real id here; use ids_of");
    }
}

// ---- construction -------------------------------------------------------------

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<2> sig{"PerfectHashIndex", {"items", "fingerprints"}, 1, 1};
    auto [items, fingerprints_obj] = parse(sig, args, kwargs);
    const bool fingerprints = bool_arg(fingerprints_obj, sig, 1, false);
    const BorrowedKeys keys = collect_strs(items, arg_name(sig, 0));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    Result<Engine> built = unlocked([&] { return Engine::build_views(std::move(views), fingerprints); });
    return wrap(type, take(std::move(built)));
}

// ---- single keys ------------------------------------------------------------------

PyObject* id(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id", {"key"}};
    auto [key] = parse(sig, call);
    return optional_id(index_of(self).id(str_arg(key, sig, 0)));
}

PyObject* get(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"get", {"key", "default"}, 1};
    auto [key, fallback] = parse(sig, call);
    const auto found = index_of(self).id(str_arg(key, sig, 0));
    if (found) return py_int(*found);
    if (fallback == nullptr) return none();
    Py_INCREF(fallback);
    return fallback;
}

PyObject* contains(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"contains", {"key"}};
    auto [key] = parse(sig, call);
    return py_bool(index_of(self).contains(str_arg(key, sig, 0)));
}

int contains_slot(PyObject* self, PyObject* key) {
    return index_of(self).contains(str_arg(key, "__contains__", "key")) ? 1 : 0;
}

PyObject* subscript(PyObject* self, PyObject* key) {
    const auto found = index_of(self).id(str_arg(key, "__getitem__", "key"));
    if (!found) {
        PyErr_SetObject(PyExc_KeyError, key);
        raised();
    }
    return py_int(*found);
}

PyObject* id_unchecked(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id_unchecked", {"key"}};
    auto [key] = parse(sig, call);
    return py_int(index_of(self).id_unchecked(str_arg(key, sig, 0)));
}

PyObject* key(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"key", {"id"}};
    auto [id_obj] = parse(sig, call);
    const auto stored = index_of(self).key(u32_of(id_obj));
    return stored ? py_str(*stored) : none();
}

PyObject* keys_of(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"keys_of", {"ids"}};
    auto [ids_obj] = parse(sig, call);
    const std::vector<std::uint32_t> ids = id_sequence_u32(ids_obj, arg_name(sig, 0));
    const Engine& index = index_of(self);
    std::vector<std::optional<std::string_view>> keys(ids.size());
    unlocked([&] {
        for (std::size_t i = 0; i < ids.size(); ++i) keys[i] = index.key(ids[i]);
    });
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PyObject* item = keys[i] ? py_str(*keys[i]) : none();
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* has_fingerprints(PyObject* self) { return py_bool(index_of(self).has_fingerprints()); }

// ---- batched lookups ------------------------------------------------------------------

// Ids of borrowed keys as u32 items, MISSING_ID where absent, lock released.
std::vector<std::uint32_t> packed_ids(const Engine& index, const BorrowedKeys& keys) {
    std::vector<std::uint32_t> ids(keys.size());
    unlocked([&] { index.ids_into_with(keys.size(), [&](std::size_t i) { return keys[i].view(); }, ids.data()); });
    return ids;
}

PyObject* ids_of(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    const std::vector<std::uint32_t> ids = packed_ids(index_of(self), keys);
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* item = ids[i] == perfect_hash::MISSING_ID ? none() : py_int(ids[i]);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* ids_of_bytes(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of_bytes", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    const Engine& index = index_of(self);
    check_packable(index);
    return packed<std::uint32_t>(packed_ids(index, keys));
}

PyObject* ids_into(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"ids_into", {"keys", "out"}};
    auto [keys_obj, out] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    if (keys.empty()) {
        writable_buffer(out);
        return none();
    }
    const Engine& index = index_of(self);
    check_packable(index);
    IdSink<std::uint32_t> sink(out, keys.size());
    sink.write(packed_ids(index, keys));
    return none();
}

// The ids of every element of the chunks in column order, MISSING_ID for an
// absent key and for a null (whatever bytes lie under it). Runs with the lock
// released on owned copies only.
std::vector<std::uint32_t> arrow_ids(const Engine& index, const std::vector<Utf8Chunk>& chunks) {
    Unlocked guard;
    std::vector<std::uint32_t> ids(element_count(chunks));
    std::uint32_t* out = ids.data();
    for (const Utf8Chunk& chunk : chunks) {
        index.ids_into_with(chunk.count, [&](std::size_t i) { return chunk.key(i); }, out);
        if (chunk.validity) {
            for (std::uint64_t i = 0; i < chunk.count; ++i) {
                if (chunk.is_null(i)) out[i] = perfect_hash::MISSING_ID;
            }
        }
        out += chunk.count;
    }
    return ids;
}

PyObject* ids_of_arrow(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of_arrow", {"column"}};
    auto [column] = parse(sig, call);
    const std::vector<Utf8Chunk> chunks = utf8_chunks(column);
    return packed<std::uint32_t>(arrow_ids(index_of(self), chunks));
}

PyObject* ids_into_arrow(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"ids_into_arrow", {"column", "out"}};
    auto [column, out] = parse(sig, call);
    const std::vector<Utf8Chunk> chunks = utf8_chunks(column);
    const std::uint64_t n = element_count(chunks);
    if (n == 0) {
        writable_buffer(out);
        return none();
    }
    const Engine& index = index_of(self);
    check_packable(index);
    IdSink<std::uint32_t> sink(out, n);
    sink.write(arrow_ids(index, chunks));
    return none();
}

// ---- persistence ----------------------------------------------------------------------

// The blob in a bytes object allocated at its exact length up front and filled
// with the lock released (it is not visible to any other code until returned).
Ref blob_of(const Engine& index) {
    const std::uint64_t len = index.serialized_len();
    Ref blob = Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
    char* dst = PyBytes_AsString(blob.get());
    if (dst == nullptr) raised();
    Status filled = unlocked([&]() -> Status {
        QM_TRY_ASSIGN(auto p, index.serialised_parts());
        const std::span<const std::uint8_t> arena = index.arena_bytes();
        QM_INVARIANT(p.header.size() + p.mph.size() + arena.size() + p.side.size() == len,
                     "the serialised length differs from the blob's parts");
        char* at = dst;
        auto put = [&at](const void* src, std::size_t n) {
            if (n != 0) std::memcpy(at, src, n);
            at += n;
        };
        put(p.header.data(), p.header.size());
        put(p.mph.data(), p.mph.size());
        put(arena.data(), arena.size());
        put(p.side.data(), p.side.size());
        return ok_status();
    });
    take(std::move(filled));
    return blob;
}

PyObject* to_bytes(PyObject* self) { return blob_of(index_of(self)).release(); }

PyObject* serialized_len(PyObject* self) { return py_int(index_of(self).serialized_len()); }

PyObject* save(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"save", {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    const Engine& index = index_of(self);
    take(unlocked([&] { return index.save(path); }));
    return none();
}

template <class Load>
PyObject* load_with(Load&& load) {
    Result<Engine> loaded = unlocked(std::forward<Load>(load));
    return wrap(perfect_hash_index_type(), take(std::move(loaded)));
}

PyObject* load(PyObject*, Call call) {
    static constexpr Signature<1> sig{"load", {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    return load_with([&]() -> Result<Engine> {
        QM_TRY_ASSIGN(SharedBytes bytes, blob::read_file(path));
        return Engine::from_shared(std::move(bytes), true);
    });
}

template <bool Verify>
PyObject* load_mmap_as(const char* fname, Call call) {
    const Signature<1> sig{fname, {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    return load_with([&]() -> Result<Engine> {
        QM_TRY_ASSIGN(SharedBytes bytes, blob::map_file(path));
        return Engine::from_shared(std::move(bytes), Verify);
    });
}

PyObject* load_mmap(PyObject*, Call call) { return load_mmap_as<false>("load_mmap", call); }
PyObject* load_mmap_verified(PyObject*, Call call) { return load_mmap_as<true>("load_mmap_verified", call); }

PyObject* from_bytes(PyObject*, Call call) {
    static constexpr Signature<1> sig{"from_bytes", {"data"}};
    auto [data_obj] = parse(sig, call);
    const std::span<const std::uint8_t> view = bytes_arg(data_obj, sig, 0);
    const Ref held = Ref::borrow(data_obj);  // its memory is read with the lock released
    return load_with([&] { return Engine::from_bytes(view); });
}

PyObject* reduce(PyObject* self) {
    const Ref blob = blob_of(index_of(self));
    return reduce_value(perfect_hash_index_type(), blob.get());
}

// ---- streamed build to a file -------------------------------------------------------------

PyObject* build_to_file(PyObject*, Call call) {
    static constexpr Signature<3> sig{"build_to_file", {"source", "path", "fingerprints"}, 2, 2};
    auto [source, path_obj, fingerprints_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 1);
    const bool fingerprints = bool_arg(fingerprints_obj, sig, 2, false);
    if (!PyCallable_Check(source)) {
        raise(PyExc_TypeError,
              "build_to_file() takes a zero-argument callable that returns an iterable of str (it is called "
              "twice), not the iterable itself");
    }
    // One slot for both passes: whatever the source raises, in either pass,
    // is raised in place of the build's result.
    auto slot = std::make_shared<ErrorSlot>();
    const ArgName arg = arg_name(sig, 0);
    const perfect_hash::KeySource keys = [&]() -> perfect_hash::KeyStream {
        auto empty = []() -> std::optional<std::string_view> { return std::nullopt; };
        if (slot->holds()) return empty;
        Ref iterable = Ref::steal(PyObject_CallNoArgs(source));
        Ref iterator = iterable ? Ref::steal(PyObject_GetIter(iterable.get())) : Ref();
        if (!iterator) {
            slot->park_pending();
            return empty;
        }
        auto stream = std::make_shared<StrStream>(std::move(iterator), slot, arg);
        return [stream] { return stream->next(); };
    };
    const perfect_hash::PassFailed pass_failed = [&] { return slot->holds(); };
    Result<std::uint64_t> written = Engine::build_to_file_windowed(keys, pass_failed, fingerprints, path);
    return py_int(take_streamed(std::move(written), *slot));
}

// ---- the class ------------------------------------------------------------------------------

constexpr const char* CLASS_DOC =
    "PerfectHashIndex(items, *, fingerprints=False)\n--\n\n"
    "Minimal-perfect-hash dictionary: exact `string \xe2\x86\x92 dense id` with reverse lookup and persistence.";

PyTypeObject* create_type() {
    static PyMethodDef methods[] = {
        {"has_fingerprints", noargs<&has_fingerprints>(), METH_NOARGS,
         "has_fingerprints($self)\n--\n\nWhether the index was built with `fingerprints=True`."},
        {"id", method<&id>(), FASTCALL,
         "id($self, key)\n--\n\nDense id of `key` (membership verified), or `None` if absent."},
        {"id_unchecked", method<&id_unchecked>(), FASTCALL,
         "id_unchecked($self, key)\n--\n\n"
         "Dense id of `key` **without** membership verification \xe2\x80\x94 `key` must be in the dictionary, or "
         "the\nresult is an arbitrary valid slot. Fastest lookup for a fixed vocabulary."},
        {"contains", method<&contains>(), FASTCALL, "contains($self, key)\n--\n\nWhether `key` is present."},
        {"get", method<&get>(), FASTCALL,
         "get($self, key, default=None)\n--\n\n"
         "Dense id of `key`, or `default` (`None` unless given) \xe2\x80\x94 `idx.get(\"apple\", -1)`."},
        {"key", method<&key>(), FASTCALL, "key($self, id)\n--\n\nKey for `id`, or `None` if out of range."},
        {"keys_of", method<&keys_of>(), FASTCALL,
         "keys_of($self, ids)\n--\n\n"
         "Batched `key`: one call for many ids, aligned with `ids` (`None` where out of range)."},
        {"ids_of", method<&ids_of>(), FASTCALL,
         "ids_of($self, keys)\n--\n\n"
         "Batched `id`: one call for many keys, aligned with `keys` (`None` where absent)."},
        {"ids_of_bytes", method<&ids_of_bytes>(), FASTCALL,
         "ids_of_bytes($self, keys)\n--\n\n"
         "Batched `id` packed into a `bytes` buffer instead of a list, for callers who hand the result\n"
         "to `numpy` or `array` rather than reading it item by item.\n\n"
         "One `4`-byte native-endian item per key, aligned with `keys`, `MISSING_ID` where a key is\n"
         "absent. `np.frombuffer(buf, dtype=index.ID_DTYPE)` shares the memory rather than copying it;\n"
         "`ids_of` has to build one Python `int` per key, which is what this avoids.\n\n"
         "Native endianness \xe2\x80\x94 unlike the blobs, which are little-endian everywhere \xe2\x80\x94 "
         "because the\nbuffer is meant for `np.frombuffer` on the machine that produced it, not for the wire."},
        {"ids_into", method<&ids_into>(), FASTCALL,
         "ids_into($self, keys, out)\n--\n\n"
         "`ids_of_bytes` written into memory the caller owns instead of a fresh `bytes` per call:\n"
         "`out` is any writable C-contiguous buffer of `ID_DTYPE` items \xe2\x80\x94\n"
         "`np.empty(len(keys), dtype=index.ID_DTYPE)` is the usual one \xe2\x80\x94 so a hot loop can reuse one\n"
         "array. The first `len(keys)` items are written; the rest are left as they were. With no keys\n"
         "nothing is written and `out` need only be a writable buffer.\n\n"
         "A read-only, strided or mistyped buffer is a `BufferError` (a `uint64` array handed to this\n"
         "index is refused rather than half-filled); one shorter than `keys` is a `ValueError`."},
        {"ids_of_arrow", method<&ids_of_arrow>(), FASTCALL,
         "ids_of_arrow($self, column)\n--\n\n"
         "Batched `id` over an Arrow `utf8` / `large_utf8` column \xe2\x80\x94 a pyarrow `Array` or\n"
         "`ChunkedArray`, a pandas column of `ArrowDtype`, a polars `Series` \xe2\x80\x94 packed like\n"
         "`ids_of_bytes`: one `ID_DTYPE` item per element, `MISSING_ID` for an absent key and for a\n"
         "null. The keys are read from the column's offset and data buffers, so no Python string\n"
         "exists per key \xe2\x80\x94 building and borrowing those was half to two thirds of what the list forms\n"
         "cost."},
        {"ids_into_arrow", method<&ids_into_arrow>(), FASTCALL,
         "ids_into_arrow($self, column, out)\n--\n\n"
         "`ids_of_arrow` written into memory the caller owns, as `ids_into` does for a list: `out` is\n"
         "a writable C-contiguous buffer of `ID_DTYPE` items at least as long as the column."},
        Count::is_empty_method(),
        {"to_bytes", noargs<&to_bytes>(), METH_NOARGS, "to_bytes($self)\n--\n\nSerialise to a `bytes` blob."},
        {"serialized_len", noargs<&serialized_len>(), METH_NOARGS,
         "serialized_len($self)\n--\n\nLength of the `to_bytes` blob in bytes, without producing it."},
        {"save", method<&save>(), FASTCALL, "save($self, path)\n--\n\nWrite the dictionary to `path`."},
        {"load", method<&load>(), FASTCALL | METH_STATIC,
         "load(path)\n--\n\nLoad a dictionary previously written with `save`. Validated like `from_bytes`."},
        {"load_mmap", method<&load_mmap>(), FASTCALL | METH_STATIC,
         "load_mmap(path)\n--\n\n"
         "Memory-map the file and borrow the key arena zero-copy (only the small MPH is read into RAM).\n\n"
         "The mapped file must not be modified or truncated by any process while the dictionary is\n"
         "alive \xe2\x80\x94 the bytes are borrowed, so a concurrent write is undefined behaviour. See\n"
         "`StringIndex.load_mmap` for the full contract; use `load` if the file may change."},
        {"load_mmap_verified", method<&load_mmap_verified>(), FASTCALL | METH_STATIC,
         "load_mmap_verified(path)\n--\n\n"
         "`load_mmap` plus the payload checksum `load` makes: one pass over the mapping at load,\n"
         "the key arena still borrowed. For a file you wrote but did not carry yourself.\n\n"
         "The same obligation as `load_mmap`: the file must not change while the index is alive. The\n"
         "checksum is computed once, at load, and says nothing about later."},
        {"from_bytes", method<&from_bytes>(), FASTCALL | METH_STATIC,
         "from_bytes(data)\n--\n\n"
         "Reconstruct from a `to_bytes` blob.\n\n"
         "Every length the index will read is validated against the bytes present, so arbitrary input\n"
         "raises rather than misbehaving. A blob of the older BMP formats (written by quembrel < 4.0) is\n"
         "refused and has to be rebuilt from its keys."},
        {"__reduce__", noargs<&reduce>(), METH_NOARGS,
         "__reduce__($self)\n--\n\n"
         "Pickle support: the blob, and the loader that reads it back.\n\n"
         "An index pickles by **copying its bytes**, including one opened with `load_mmap`, whose\n"
         "pages are borrowed from a file the unpickling process may not have \xe2\x80\x94 a path would not\n"
         "survive a `spawn`ed worker on another machine, and a borrowed mapping would not survive\n"
         "the file changing. Pickling a large index therefore costs its serialised size in the\n"
         "pickle; `save` + `load_mmap` is what to use when both ends can see the same file."},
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
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
        {Py_tp_new, slot_ptr<&new_index>()},
        holder_dealloc_slot<Engine>(),
        {Py_tp_methods, methods},
        Count::len_slot(),
        {Py_mp_subscript, slot_ptr<&subscript>()},
        {Py_sq_contains, slot_ptr<&contains_slot>()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quembrel._core.PerfectHashIndex", holder_size<Engine>, 0, Py_TPFLAGS_DEFAULT, slots};
    PyTypeObject* type = make_type(spec);
    set_class_attr(type, "ID_DTYPE", Ref::checked(PyUnicode_FromString("uint32")));
    set_class_attr(type, "MISSING_ID", Ref::checked(PyLong_FromUnsignedLong(perfect_hash::MISSING_ID)));
    return type;
}

const Registered registered{Name::PerfectHashIndex, &perfect_hash_index_type};

}  // namespace

PyTypeObject* perfect_hash_index_type() {
    static PyTypeObject* type = nullptr;  // created under the lock, kept for the process
    if (type == nullptr) type = create_type();
    return type;
}

}  // namespace quembrel::python
