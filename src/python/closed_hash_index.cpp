// The Python class ClosedHashIndex over the engine's closed-vocabulary index:
// the perfect hash and its side table, one shared engine index per object.
// `id` never reports absence, so the class offers no membership test.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "closed_hash.hpp"
#include "python/arrow.hpp"
#include "python/frame.hpp"
#include "python/ids.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = ClosedHashIndex;

PyTypeObject* closed_hash_index_type();

std::uint64_t key_count(const Engine& e) { return e.key_count(); }
using Count = Counted<Engine, &key_count>;

PyObject* wrap(PyTypeObject* type, Engine engine) {
    return new_holder<Engine>(type, std::make_shared<const Engine>(std::move(engine)));
}

const Engine& self_engine(PyObject* self) { return engine_of<Engine>(self); }

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<1> sig{"ClosedHashIndex", {"items"}};
    auto [items] = parse(sig, args, kwargs);
    std::vector<hash::HashPair> pairs = collect_pairs(items, arg_name(sig, 0));
    Result<Engine> built = unlocked([&] { return Engine::build_from_pairs(std::move(pairs)); });
    return wrap(type, take(std::move(built)));
}

PyObject* id(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id", {"key"}};
    auto [key_obj] = parse(sig, call);
    return py_int(self_engine(self).lookup(hash::hash_pair(str_arg(key_obj, sig, 0))));
}

// ---- batched lookups ---------------------------------------------------------------------------

std::vector<std::uint32_t> lookup_keys(const Engine& engine, const BorrowedKeys& keys) {
    std::vector<std::uint32_t> out(keys.size());
    Unlocked guard;
    engine.lookup_batch(keys.size(), [&keys](std::size_t i) { return keys[i].view(); }, out.data());
    return out;
}

PyObject* ids_of(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    const std::vector<std::uint32_t> ids = lookup_keys(self_engine(self), keys);
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_int(ids[i]));
    return list.release();
}

PyObject* ids_of_bytes(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of_bytes", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    const std::vector<std::uint32_t> ids = lookup_keys(self_engine(self), keys);
    return packed<std::uint32_t>(ids);
}

PyObject* ids_into(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"ids_into", {"keys", "out"}};
    auto [keys_obj, out] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    if (keys.empty()) {
        writable_buffer(out);
        return none();
    }
    IdSink<std::uint32_t> sink(out, keys.size());
    sink.write(lookup_keys(self_engine(self), keys));
    return none();
}

// A closed vocabulary has no id for a null; the scan runs with the lock held,
// before anything is looked up.
void refuse_nulls(const std::vector<Utf8Chunk>& chunks) {
    for (const Utf8Chunk& chunk : chunks) {
        if (!chunk.validity) continue;
        for (std::uint64_t i = 0; i < chunk.count; ++i) {
            if (chunk.is_null(i)) raise(PyExc_ValueError, "a closed vocabulary has no id for a null: fill the nulls first");
        }
    }
}

std::vector<std::uint32_t> arrow_ids(const Engine& engine, const std::vector<Utf8Chunk>& chunks) {
    std::vector<std::uint32_t> ids(element_count(chunks));
    Unlocked guard;
    std::size_t at = 0;
    for (const Utf8Chunk& chunk : chunks) {
        engine.lookup_batch(chunk.count, [&chunk](std::size_t i) { return chunk.key(i); }, ids.data() + at);
        at += chunk.count;
    }
    return ids;
}

PyObject* ids_of_arrow(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of_arrow", {"column"}};
    auto [column] = parse(sig, call);
    const std::vector<Utf8Chunk> chunks = utf8_chunks(column);
    refuse_nulls(chunks);
    const std::vector<std::uint32_t> ids = arrow_ids(self_engine(self), chunks);
    return packed<std::uint32_t>(ids);
}

PyObject* ids_into_arrow(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"ids_into_arrow", {"column", "out"}};
    auto [column, out] = parse(sig, call);
    const std::vector<Utf8Chunk> chunks = utf8_chunks(column);
    const std::uint64_t count = element_count(chunks);
    if (count == 0) {
        writable_buffer(out);
        return none();
    }
    // A bad buffer is reported ahead of a null.
    IdSink<std::uint32_t> sink(out, count);
    refuse_nulls(chunks);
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

PyObject* load(PyObject*, Call call) {
    static constexpr Signature<1> sig{"load", {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    Result<Engine> loaded = unlocked([&]() -> Result<Engine> {
        QM_TRY_ASSIGN(SharedBytes bytes, blob::read_file(path));
        return Engine::from_bytes(bytes.bytes());
    });
    return wrap(closed_hash_index_type(), take(std::move(loaded)));
}

PyObject* from_bytes(PyObject*, Call call) {
    static constexpr Signature<1> sig{"from_bytes", {"data"}};
    auto [data] = parse(sig, call);
    const std::span<const std::uint8_t> bytes = bytes_arg(data, sig.fname, sig.names[0]);
    Ref hold = Ref::borrow(data);
    Result<Engine> loaded = unlocked([&] { return Engine::from_bytes(bytes); });
    return wrap(closed_hash_index_type(), take(std::move(loaded)));
}

PyObject* reduce(PyObject* self) {
    Ref blob = Ref::steal(to_bytes(self));
    return reduce_value(closed_hash_index_type(), blob.get());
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
        {"id", method<id>(), FASTCALL,
         "id($self, key)\n--\n\n"
         "The id of `key`: a member's own id; any other string gets the id of the member that\n"
         "owns its slot (0 from an empty index). Never None."},
        {"ids_of", method<ids_of>(), FASTCALL,
         "ids_of($self, keys)\n--\n\nThe ids of a sequence of str, aligned with it; every key gets an int."},
        {"ids_of_bytes", method<ids_of_bytes>(), FASTCALL,
         "ids_of_bytes($self, keys)\n--\n\nThe ids of a sequence of str as packed native-endian uint32 items."},
        {"ids_into", method<ids_into>(), FASTCALL,
         "ids_into($self, keys, out)\n--\n\n"
         "Write the packed ids of `keys` into the first items of `out`, a writable C-contiguous\n"
         "uint32 buffer at least as long as `keys`."},
        {"ids_of_arrow", method<ids_of_arrow>(), FASTCALL,
         "ids_of_arrow($self, column)\n--\n\n"
         "The packed ids of an Arrow string column, one per element; a null is a ValueError."},
        {"ids_into_arrow", method<ids_into_arrow>(), FASTCALL,
         "ids_into_arrow($self, column, out)\n--\n\n"
         "Write the packed ids of an Arrow string column into the first items of `out`; a null is a\n"
         "ValueError and leaves `out` untouched."},
        {"to_bytes", noargs<to_bytes>(), METH_NOARGS, "to_bytes($self)\n--\n\nThe index as a BCL2 blob."},
        {"serialized_len", noargs<serialized_len>(), METH_NOARGS,
         "serialized_len($self)\n--\n\nThe length of `to_bytes()`, computed without serialising."},
        {"save", method<save>(), FASTCALL,
         "save($self, path)\n--\n\nWrite the blob to `path` atomically (a temporary file renamed over it)."},
        {"load", method<load>(), FASTCALL | METH_STATIC,
         "load(path)\n--\n\nRead an index from a file, checking both checksums and every length."},
        {"from_bytes", method<from_bytes>(), FASTCALL | METH_STATIC,
         "from_bytes(data)\n--\n\nAn index from a BCL2 blob held in a bytes object, fully verified."},
        {"__reduce__", noargs<reduce>(), METH_NOARGS, "__reduce__($self)\n--\n\nPickles the index by value."},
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
    set_class_attr(made, "ID_DTYPE", Ref::checked(PyUnicode_FromString("uint32")));
    type = made;
    return type;
}

const Registered registered{Name::ClosedHashIndex, &closed_hash_index_type};

}  // namespace

}  // namespace quembrel::python
