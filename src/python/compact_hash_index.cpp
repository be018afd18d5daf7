// The Python class CompactHashIndex over the engine's keyless fingerprint
// index: one shared, immutable engine index per object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compact_hash.hpp"
#include "python/arrow.hpp"
#include "python/compact_hash_index.hpp"
#include "python/frame.hpp"
#include "python/ids.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = CompactHashIndex;
using Match = CompactHashIndex::Match;

constexpr std::uint32_t MISSING = 0xFFFF'FFFFu;

std::uint64_t key_count(const Engine& e) { return e.key_count(); }
using Count = Counted<Engine, &key_count>;

PyObject* wrap(PyTypeObject* type, Engine engine) {
    return new_holder<Engine>(type, std::make_shared<const Engine>(std::move(engine)));
}

const Engine& self_engine(PyObject* self) { return engine_of<Engine>(self); }

// ---- the fingerprint width ------------------------------------------------------------

std::uint64_t u64_arg(PyObject* obj, const char* fname, const char* name) {
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) bad_argument(fname, name, "int", obj);
    Ref index = Ref::checked(PyNumber_Index(obj));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) raised();
    return v;
}

std::uint32_t u32_arg(PyObject* obj, const char* fname, const char* name) {
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) bad_argument(fname, name, "int", obj);
    Ref index = Ref::checked(PyNumber_Index(obj));
    return u32_of(index.get());
}

// The width from the two width arguments (converted already), resolved before
// the keys are touched.
std::uint32_t fingerprint_width(std::uint64_t fingerprint_bytes, std::optional<std::uint32_t> fingerprint_bits) {
    std::uint32_t width;
    if (fingerprint_bits) {
        if (fingerprint_bytes != 1) raise(PyExc_ValueError, "pass fingerprint_bytes or fingerprint_bits, not both");
        width = *fingerprint_bits;
    } else {
        if (fingerprint_bytes != 1 && fingerprint_bytes != 2 && fingerprint_bytes != 4) {
            to_py(IndexError::format("compact-hash: fingerprint_bytes must be 1, 2, or 4"));
            raised();
        }
        width = static_cast<std::uint32_t>(fingerprint_bytes * 8);
    }
    if (width < 1 || width > 64) {
        to_py(IndexError::format("compact-hash: fingerprint_bits must be in 1..=64"));
        raised();
    }
    return width;
}

// Converts the width arguments of the constructor and build_to_file.
std::uint32_t width_args(PyObject* bytes_obj, PyObject* bits_obj, const char* fname) {
    const std::uint64_t fingerprint_bytes = bytes_obj != nullptr ? u64_arg(bytes_obj, fname, "fingerprint_bytes") : 1;
    std::optional<std::uint32_t> fingerprint_bits;
    if (bits_obj != nullptr && bits_obj != Py_None) fingerprint_bits = u32_arg(bits_obj, fname, "fingerprint_bits");
    return fingerprint_width(fingerprint_bytes, fingerprint_bits);
}

// ---- construction -------------------------------------------------------------------------

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<3> sig{
        "CompactHashIndex", {"items", "fingerprint_bytes", "fingerprint_bits"}, 1, 2};
    auto [items, bytes_obj, bits_obj] = parse(sig, args, kwargs);
    const std::uint32_t width = width_args(bytes_obj, bits_obj, sig.fname);
    std::vector<hash::HashPair> pairs = collect_pairs(items, arg_name(sig, 0));
    Result<Engine> built = unlocked([&] { return Engine::build_from_pairs(std::move(pairs), width); });
    return wrap(type, take(std::move(built)));
}

PyObject* build_to_file(PyObject*, Call call) {
    static constexpr Signature<4> sig{
        "build_to_file", {"items", "path", "fingerprint_bytes", "fingerprint_bits"}, 2, 3};
    auto [items, path_obj, bytes_obj, bits_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 1);
    const std::uint32_t width = width_args(bytes_obj, bits_obj, sig.fname);
    Ref iterator = Ref::checked(PyObject_GetIter(items));
    auto slot = std::make_shared<ErrorSlot>();
    StrStream stream(std::move(iterator), slot, arg_name(sig, 0));
    // Every key comes from Python, so the lock stays held throughout.
    Result<std::uint64_t> n = Engine::build_to_file_checked(
        [&stream] { return stream.next(); }, path, width, [&slot] { return !slot->holds(); });
    return py_int(take_streamed(std::move(n), *slot));
}

// ---- single-key lookups ----------------------------------------------------------------------

Match lookup_key(PyObject* self, std::string_view key) { return self_engine(self).lookup(hash::hash_pair(key)); }

PyObject* id(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id", {"key"}};
    auto [key_obj] = parse(sig, call);
    const Match m = lookup_key(self, str_arg(key_obj, sig, 0));
    return m.matched ? py_int(m.id) : none();
}

PyObject* id_unchecked(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id_unchecked", {"key"}};
    auto [key_obj] = parse(sig, call);
    return py_int(self_engine(self).id_unchecked(str_arg(key_obj, sig, 0)));
}

PyObject* get(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"get", {"key", "default"}, 1};
    auto [key_obj, fallback] = parse(sig, call);
    const Match m = lookup_key(self, str_arg(key_obj, sig, 0));
    if (m.matched) return py_int(m.id);
    if (fallback == nullptr) return none();
    return Ref::borrow(fallback).release();
}

PyObject* contains(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"contains", {"key"}};
    auto [key_obj] = parse(sig, call);
    return py_bool(lookup_key(self, str_arg(key_obj, sig, 0)).matched);
}

int sq_contains(PyObject* self, PyObject* key) {
    return lookup_key(self, str_arg(key, "__contains__", "key")).matched ? 1 : 0;
}

PyObject* subscript(PyObject* self, PyObject* key) {
    const Match m = lookup_key(self, str_arg(key, "__getitem__", "key"));
    if (!m.matched) {
        PyErr_SetObject(PyExc_KeyError, key);
        raised();
    }
    return py_int(m.id);
}

// ---- batched lookups ---------------------------------------------------------------------------

std::vector<Match> lookup_keys(const Engine& engine, const BorrowedKeys& keys) {
    std::vector<Match> out(keys.size());
    Unlocked guard;
    engine.lookup_batch(keys.size(), [&keys](std::size_t i) { return keys[i].view(); }, out.data());
    return out;
}

std::vector<std::uint32_t> packed_ids(const std::vector<Match>& matches) {
    std::vector<std::uint32_t> ids(matches.size());
    for (std::size_t i = 0; i < matches.size(); ++i) ids[i] = matches[i].matched ? matches[i].id : MISSING;
    return ids;
}

void key_count_guard(const Engine& engine) {
    if (engine.key_count() > MISSING) {
        raise(PyExc_ValueError, "index holds more than u32::MAX keys, so MISSING_ID is a real id here; use ids_of");
    }
}

PyObject* ids_of(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    const std::vector<Match> matches = lookup_keys(self_engine(self), keys);
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(matches.size())));
    for (std::size_t i = 0; i < matches.size(); ++i) {
        PyObject* item = matches[i].matched ? py_int(matches[i].id) : none();
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* ids_of_bytes(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of_bytes", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    key_count_guard(self_engine(self));
    const std::vector<std::uint32_t> ids = packed_ids(lookup_keys(self_engine(self), keys));
    return packed<std::uint32_t>(ids);
}

PyObject* ids_into(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"ids_into", {"keys", "out"}};
    auto [keys_obj, out] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    key_count_guard(self_engine(self));
    if (keys.empty()) {
        writable_buffer(out);
        return none();
    }
    IdSink<std::uint32_t> sink(out, keys.size());
    sink.write(packed_ids(lookup_keys(self_engine(self), keys)));
    return none();
}

// One id per element, chunks in order; MISSING_ID for a rejected key or a null.
std::vector<std::uint32_t> arrow_ids(const Engine& engine, const std::vector<Utf8Chunk>& chunks) {
    std::vector<std::uint32_t> ids;
    ids.reserve(element_count(chunks));
    Unlocked guard;
    std::vector<Match> matches;
    for (const Utf8Chunk& chunk : chunks) {
        matches.resize(chunk.count);
        engine.lookup_batch(chunk.count, [&chunk](std::size_t i) { return chunk.key(i); }, matches.data());
        for (std::uint64_t i = 0; i < chunk.count; ++i) {
            const bool hit = matches[i].matched && !chunk.is_null(i);
            ids.push_back(hit ? matches[i].id : MISSING);
        }
    }
    return ids;
}

PyObject* ids_of_arrow(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of_arrow", {"column"}};
    auto [column] = parse(sig, call);
    const std::vector<Utf8Chunk> chunks = utf8_chunks(column);
    const std::vector<std::uint32_t> ids = arrow_ids(self_engine(self), chunks);
    return packed<std::uint32_t>(ids);
}

PyObject* ids_into_arrow(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"ids_into_arrow", {"column", "out"}};
    auto [column, out] = parse(sig, call);
    const std::vector<Utf8Chunk> chunks = utf8_chunks(column);
    key_count_guard(self_engine(self));
    const std::uint64_t count = element_count(chunks);
    if (count == 0) {
        writable_buffer(out);
        return none();
    }
    IdSink<std::uint32_t> sink(out, count);
    sink.write(arrow_ids(self_engine(self), chunks));
    return none();
}

// ---- persistence ---------------------------------------------------------------------------------

PyObject* to_bytes(PyObject* self) {
    const Engine& engine = self_engine(self);
    const std::vector<std::uint8_t> blob = unlocked([&] { return engine.to_bytes(); });
    return py_bytes(blob.data(), blob.size());
}

PyObject* serialized_len(PyObject* self) { return py_int(self_engine(self).serialized_len()); }

PyObject* save(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"save", {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    const Engine& engine = self_engine(self);
    take(unlocked([&] { return engine.save(path); }));
    return none();
}

template <bool Mapped, bool Verify>
PyObject* load_with(const char* fname, Call call) {
    const Signature<1> sig{fname, {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    Result<Engine> loaded = unlocked([&]() -> Result<Engine> {
        QM_TRY_ASSIGN(SharedBytes bytes, Mapped ? blob::map_file(path) : blob::read_file(path));
        return Engine::from_shared(std::move(bytes), Verify);
    });
    return wrap(compact_hash_index_type(), take(std::move(loaded)));
}

PyObject* load(PyObject*, Call call) { return load_with<false, true>("load", call); }
PyObject* load_mmap(PyObject*, Call call) { return load_with<true, false>("load_mmap", call); }
PyObject* load_mmap_verified(PyObject*, Call call) { return load_with<true, true>("load_mmap_verified", call); }

PyObject* from_bytes(PyObject*, Call call) {
    static constexpr Signature<1> sig{"from_bytes", {"data"}};
    auto [data] = parse(sig, call);
    const std::span<const std::uint8_t> bytes = bytes_arg(data, sig.fname, sig.names[0]);
    Ref hold = Ref::borrow(data);
    Result<Engine> loaded = unlocked([&] { return Engine::from_bytes(bytes); });
    return wrap(compact_hash_index_type(), take(std::move(loaded)));
}

PyObject* reduce(PyObject* self) {
    Ref blob = Ref::steal(to_bytes(self));
    return reduce_value(compact_hash_index_type(), blob.get());
}

PyObject* get_fingerprint_bits(PyObject* self, void*) { return py_int(self_engine(self).fingerprint_bits()); }

constexpr const char CLASS_DOC[] =
    "CompactHashIndex(items, fingerprint_bytes=1, *, fingerprint_bits=None)\n--\n\n"
    "Fingerprint minimal-perfect-hash dictionary: the smallest `string -> dense id` map that can\n"
    "reject a non-member. Membership is\n"
    "probabilistic (false-positive rate `2 ** -fingerprint_bits`) and there is no reverse `id -> key`.";

}  // namespace

// ---- the type ----------------------------------------------------------------------------------------

PyTypeObject* compact_hash_index_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    static PyMethodDef methods[] = {
        {"build_to_file", method<build_to_file>(), FASTCALL | METH_STATIC,
         "build_to_file(items, path, fingerprint_bytes=1, *, fingerprint_bits=None)\n--\n\n"
         "Build an index over the distinct str keys of `items` straight into the file at `path`,\n"
         "without holding the keys in memory; returns the number of distinct keys written. The file\n"
         "equals what the constructor with the same keys and width followed by `save` writes."},
        Count::is_empty_method(),
        {"id", method<id>(), FASTCALL,
         "id($self, key)\n--\n\n"
         "The id of `key`, or None when the index rejects it. A non-member passes with probability\n"
         "`2 ** -fingerprint_bits` and then gets some member's id."},
        {"id_unchecked", method<id_unchecked>(), FASTCALL,
         "id_unchecked($self, key)\n--\n\n"
         "The id of a member without reading its fingerprint: equal to `id` for a member, an\n"
         "arbitrary id (or 0 from an empty index) for anything else."},
        {"get", method<get>(), FASTCALL,
         "get($self, key, default=None)\n--\n\nThe id of `key`, or `default` when the index rejects it."},
        {"contains", method<contains>(), FASTCALL,
         "contains($self, key)\n--\n\nWhether the index accepts `key` (false positives at `2 ** -fingerprint_bits`)."},
        {"ids_of", method<ids_of>(), FASTCALL,
         "ids_of($self, keys)\n--\n\nThe ids of a sequence of str, aligned with it: an int, or None where rejected."},
        {"ids_of_bytes", method<ids_of_bytes>(), FASTCALL,
         "ids_of_bytes($self, keys)\n--\n\n"
         "The ids of a sequence of str as packed native-endian uint32 items, MISSING_ID where rejected."},
        {"ids_into", method<ids_into>(), FASTCALL,
         "ids_into($self, keys, out)\n--\n\n"
         "Write the packed ids of `keys` into the first items of `out`, a writable C-contiguous\n"
         "uint32 buffer at least as long as `keys`."},
        {"ids_of_arrow", method<ids_of_arrow>(), FASTCALL,
         "ids_of_arrow($self, column)\n--\n\n"
         "The packed ids of an Arrow string column, one per element; MISSING_ID for a rejected key or a null."},
        {"ids_into_arrow", method<ids_into_arrow>(), FASTCALL,
         "ids_into_arrow($self, column, out)\n--\n\n"
         "Write the packed ids of an Arrow string column into the first items of `out`."},
        {"to_bytes", noargs<to_bytes>(), METH_NOARGS, "to_bytes($self)\n--\n\nThe index as a BCH8 blob."},
        {"serialized_len", noargs<serialized_len>(), METH_NOARGS,
         "serialized_len($self)\n--\n\nThe length of `to_bytes()`, computed without serialising."},
        {"save", method<save>(), FASTCALL,
         "save($self, path)\n--\n\nWrite the blob to `path` atomically (a temporary file renamed over it)."},
        {"load", method<load>(), FASTCALL | METH_STATIC,
         "load(path)\n--\n\nRead an index from a file, checking both checksums and every length."},
        {"load_mmap", method<load_mmap>(), FASTCALL | METH_STATIC,
         "load_mmap(path)\n--\n\n"
         "Open an index over a read-only memory map of the file, reading the fingerprints in place;\n"
         "the payload checksum is not computed. The file must not change while the index lives."},
        {"load_mmap_verified", method<load_mmap_verified>(), FASTCALL | METH_STATIC,
         "load_mmap_verified(path)\n--\n\nAs `load_mmap`, with the payload checksum checked at load."},
        {"from_bytes", method<from_bytes>(), FASTCALL | METH_STATIC,
         "from_bytes(data)\n--\n\nAn index from a BCH8 blob held in a bytes object, fully verified."},
        {"__reduce__", noargs<reduce>(), METH_NOARGS, "__reduce__($self)\n--\n\nPickles the index by value."},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"fingerprint_bits", slot<get_fingerprint_bits>, nullptr,
         "Width of the stored fingerprints in bits; the false-positive rate is `2 ** -fingerprint_bits`.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
        {Py_tp_new, slot_ptr<new_index>()},
        holder_dealloc_slot<Engine>(),
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        Count::len_slot(),
        {Py_sq_contains, slot_ptr<sq_contains>()},
        {Py_mp_subscript, slot_ptr<subscript>()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quembrel._core.CompactHashIndex", holder_size<Engine>, 0, Py_TPFLAGS_DEFAULT, slots};
    PyTypeObject* made = make_type(spec);
    set_class_attr(made, "ID_DTYPE", Ref::checked(PyUnicode_FromString("uint32")));
    set_class_attr(made, "MISSING_ID", Ref::checked(PyLong_FromUnsignedLong(MISSING)));
    type = made;
    return type;
}

PyObject* new_compact_hash_index(std::shared_ptr<const CompactHashIndex> engine) {
    return new_holder<CompactHashIndex>(compact_hash_index_type(), std::move(engine));
}

namespace {
const Registered registered{Name::CompactHashIndex, &compact_hash_index_type};
}  // namespace

}  // namespace quembrel::python
