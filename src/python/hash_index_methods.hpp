// The methods every string -> id index class shares: single-key lookups, the
// batched lookups (list, packed bytes, caller buffer, Arrow) and persistence.
// index_class.hpp turns them into the method rows the classes share; a class
// file keeps what is its own (constructor, streamed build, extra getters) and
// names these templates with a small traits struct of its own:
//
//   struct Traits {
//       using Engine = ...;                       // the immutable engine index
//       using Id = std::uint32_t;                 // or std::uint64_t
//       static constexpr bool reports_absence;    // false: every key gets an id
//       static constexpr const char* null_refusal;   // only when !reports_absence
//       static constexpr bool maps_files;         // offers load_mmap and load_mmap_verified
//       // optional, true unless given: the packed and Arrow batched forms with
//       // ID_DTYPE and MISSING_ID; load_mmap_verified beside load_mmap
//       static constexpr bool packs_ids;
//       static constexpr bool verifies_mappings;
//       static PyTypeObject* type();              // the class itself (loaders, pickling)
//       static std::uint64_t key_count(const Engine&);
//       // std::optional<Id> when absence is reported, else Id:
//       static auto find(const Engine&, std::string_view key);
//       static bool contains(const Engine&, std::string_view key);   // only with absence
//       static Ref blob(const Engine&);           // the to_bytes blob; may release the lock
//       static Result<Engine> from_shared(SharedBytes, bool verify);
//       // optional: a kind that does not batch through the hash tiles says so
//       // and gives its own batched lookup (ids_into below)
//       static constexpr bool own_batches;
//       static void ids_into(const Engine&, std::size_t count, KeyAt key_at, std::span<Id> out, KeyForm form);
//   };
//
// Batched lookups use the engine's own shape (hashing/string_id_index.hpp):
// `ids_into_with` fills one result array tile by tile, so a call holds its
// input, its result and one set of tile arrays, whatever its length.
//
// The lock is released only around engine work, and whatever is read there
// is owned or held by a reference taken before the release: the borrowed keys,
// the Arrow chunks' copies, the bytes object of from_bytes.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/blob.hpp"
#include "hashing/batch_lookup.hpp"
#include "hashing/string_id_index.hpp"
#include "python/arrow.hpp"
#include "python/frame.hpp"
#include "python/ids.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python::index_methods {

// The packed form's mark for an absent key (and a null): all ones.
template <class Id>
inline constexpr Id missing_id = static_cast<Id>(~Id{0});

template <class T>
const typename T::Engine& engine(PyObject* self) noexcept {
    return engine_of<typename T::Engine>(self);
}

template <class T>
PyObject* wrap(PyTypeObject* type, typename T::Engine index) {
    using Engine = typename T::Engine;
    return new_holder<Engine>(type, std::make_shared<const Engine>(std::move(index)));
}

template <class T>
using Count = Counted<typename T::Engine, &T::key_count>;

// ---- single keys (lock held, the key borrowed from its str) ----------------------

template <class T>
PyObject* id(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"id", {"key"}};
    auto [key] = parse(sig, call);
    const auto found = T::find(engine<T>(self), str_arg(key, sig, 0));
    if constexpr (T::reports_absence) {
        return found ? py_int(*found) : none();
    } else {
        return py_int(found);
    }
}

template <class T>
PyObject* get(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"get", {"key", "default"}, 1};
    auto [key, fallback] = parse(sig, call);
    const auto found = T::find(engine<T>(self), str_arg(key, sig, 0));
    if (found) return py_int(*found);
    if (fallback == nullptr) return none();
    return Ref::borrow(fallback).release();
}

template <class T>
PyObject* contains(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"contains", {"key"}};
    auto [key] = parse(sig, call);
    return py_bool(T::contains(engine<T>(self), str_arg(key, sig, 0)));
}

template <class T>
int contains_slot(PyObject* self, PyObject* key) {
    return T::contains(engine<T>(self), str_arg(key, "__contains__", "key")) ? 1 : 0;
}

template <class T>
PyObject* subscript(PyObject* self, PyObject* key) {
    const auto found = T::find(engine<T>(self), str_arg(key, "__getitem__", "key"));
    if (!found) {
        PyErr_SetObject(PyExc_KeyError, key);
        raised();
    }
    return py_int(*found);
}

// ---- batched lookups ------------------------------------------------------------------

// Where the keys of a batch come from: Python str (valid UTF-8) or the
// elements of an Arrow column (any bytes).
enum class KeyForm : std::uint8_t { Text, Bytes };

template <class T>
constexpr bool own_batches() noexcept {
    if constexpr (requires { T::own_batches; }) return T::own_batches;
    else return false;
}

// Packed results and caller buffers hold missing_id for absence, which an index
// of 2^32 keys could hand out as a real u32 id. No build or loader makes one.
template <class T>
void check_packable(const typename T::Engine& index) {
    if constexpr (T::reports_absence && sizeof(typename T::Id) == 4) {
        if (T::key_count(index) > missing_id<std::uint32_t>) {
            raise(PyExc_ValueError, "index holds more than u32::MAX keys, so MISSING_ID is a real id here; use ids_of");
        }
    }
}

// The ids of `count` keys into out[0 .. count), missing_id where absent: a class
// with batches of its own runs them (told whether the keys are checked text or
// any bytes), an engine of the tiled shape (hashing/string_id_index.hpp) batches
// them, any other walks them one at a time through the class's `find`. Runs with
// the lock released; an internal failure of the engine unwinds through it.
template <class T, class KeyAt>
void lookup_into(const typename T::Engine& index, std::size_t count, KeyAt key_at, std::span<typename T::Id> out,
                 batch::Tiles& tiles, KeyForm form) {
    using Engine = typename T::Engine;
    if constexpr (own_batches<T>()) {
        T::ids_into(index, count, key_at, out, form);
    } else if constexpr (StringIdIndex<Engine>) {
        static_assert(Engine::REPORTS_ABSENCE == T::reports_absence &&
                      std::same_as<typename Engine::Id, typename T::Id>);
        index.ids_into_with(count, key_at, out, tiles);
    } else {
        static_assert(T::reports_absence, "a key-at-a-time engine reports absence");
        for (std::size_t i = 0; i < count; ++i) out[i] = T::find(index, key_at(i)).value_or(missing_id<typename T::Id>);
    }
}

// Ids of borrowed keys, missing_id where absent, lock released for the lookup.
template <class T>
std::vector<typename T::Id> batch_ids(const typename T::Engine& index, const BorrowedKeys& keys) {
    std::vector<typename T::Id> ids(keys.size());
    unlocked([&] {
        batch::Tiles tiles;
        lookup_into<T>(index, keys.size(), [&keys](std::size_t i) { return keys[i].view(); },
                       std::span<typename T::Id>(ids), tiles, KeyForm::Text);
    });
    return ids;
}

template <class T>
PyObject* ids_of(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    const std::vector<typename T::Id> ids = batch_ids<T>(engine<T>(self), keys);
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool absent = T::reports_absence && ids[i] == missing_id<typename T::Id>;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), absent ? none() : py_int(ids[i]));
    }
    return list.release();
}

template <class T>
PyObject* ids_of_bytes(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of_bytes", {"keys"}};
    auto [keys_obj] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    const typename T::Engine& index = engine<T>(self);
    check_packable<T>(index);
    return packed<typename T::Id>(batch_ids<T>(index, keys));
}

// In the order ids.hpp gives for every class: nothing is written unless every
// check has passed.
template <class T>
PyObject* ids_into(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"ids_into", {"keys", "out"}};
    auto [keys_obj, out] = parse(sig, call);
    const BorrowedKeys keys = key_sequence(keys_obj, arg_name(sig, 0));
    if (keys.empty()) {
        writable_buffer(out);
        return none();
    }
    const typename T::Engine& index = engine<T>(self);
    check_packable<T>(index);
    IdSink<typename T::Id> sink(out, keys.size());
    sink.write(batch_ids<T>(index, keys));
    return none();
}

// Where every key has an id, a null has none: refused with the lock held,
// before anything is looked up.
template <class T>
void refuse_nulls(const std::vector<Utf8Chunk>& chunks) {
    if constexpr (!T::reports_absence) {
        for (const Utf8Chunk& chunk : chunks) {
            if (!chunk.validity) continue;
            for (std::uint64_t i = 0; i < chunk.count; ++i) {
                if (chunk.is_null(i)) raise(PyExc_ValueError, T::null_refusal);
            }
        }
    }
}

// The ids of every element of the chunks in column order, missing_id for an
// absent key and for a null (whatever bytes lie under it). Runs with the lock
// released on owned copies only; one set of tile arrays serves every chunk.
template <class T>
std::vector<typename T::Id> arrow_ids(const typename T::Engine& index, const std::vector<Utf8Chunk>& chunks) {
    return unlocked([&] {
        std::vector<typename T::Id> ids(element_count(chunks));
        batch::Tiles tiles;
        typename T::Id* out = ids.data();
        for (const Utf8Chunk& chunk : chunks) {
            lookup_into<T>(index, chunk.count, [&chunk](std::size_t i) { return chunk.key(i); },
                           std::span<typename T::Id>(out, chunk.count), tiles, KeyForm::Bytes);
            if constexpr (T::reports_absence) {
                if (chunk.validity) {
                    for (std::uint64_t i = 0; i < chunk.count; ++i) {
                        if (chunk.is_null(i)) out[i] = missing_id<typename T::Id>;
                    }
                }
            }
            out += chunk.count;
        }
        return ids;
    });
}

template <class T>
PyObject* ids_of_arrow(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"ids_of_arrow", {"column"}};
    auto [column] = parse(sig, call);
    const std::vector<Utf8Chunk> chunks = utf8_chunks(column);
    refuse_nulls<T>(chunks);
    return packed<typename T::Id>(arrow_ids<T>(engine<T>(self), chunks));
}

template <class T>
PyObject* ids_into_arrow(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"ids_into_arrow", {"column", "out"}};
    auto [column, out] = parse(sig, call);
    const std::vector<Utf8Chunk> chunks = utf8_chunks(column);
    const std::uint64_t n = element_count(chunks);
    if (n == 0) {
        writable_buffer(out);
        return none();
    }
    const typename T::Engine& index = engine<T>(self);
    check_packable<T>(index);
    IdSink<typename T::Id> sink(out, n);
    refuse_nulls<T>(chunks);  // a bad buffer is reported ahead of a null
    sink.write(arrow_ids<T>(index, chunks));
    return none();
}

// ---- batched reverse lookups ------------------------------------------------------

// The keys of `ids` in order, None where `key_of(id)` (an optional string or
// string view, run with the lock released) has none.
template <class Id, class KeyOf>
PyObject* keys_list(const std::vector<Id>& ids, KeyOf&& key_of) {
    using Key = std::remove_cvref_t<decltype(key_of(ids[0]))>;
    std::vector<Key> keys(ids.size());
    unlocked([&] {
        for (std::size_t i = 0; i < ids.size(); ++i) keys[i] = key_of(ids[i]);
    });
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), keys[i] ? py_str(*keys[i]) : none());
    }
    return list.release();
}

// ---- persistence ----------------------------------------------------------------------

// A new bytes object of `len` bytes that `fill(char*)` writes with the lock
// released (no other code sees the object before it is returned). A fill that
// returns a Status has its error raised.
template <class Fill>
Ref bytes_filled(std::uint64_t len, Fill&& fill) {
    Ref out = Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
    char* dst = PyBytes_AsString(out.get());
    if (dst == nullptr) raised();
    if constexpr (std::is_void_v<decltype(fill(dst))>) {
        unlocked([&] { fill(dst); });
    } else {
        take(unlocked([&] { return fill(dst); }));
    }
    return out;
}

// The blob of an engine that serialises into one vector, built with the lock
// released and copied into a bytes object.
template <class Engine>
Ref copied_blob(const Engine& index) {
    const std::vector<std::uint8_t> blob = unlocked([&] { return index.to_bytes(); });
    return Ref::steal(py_bytes(blob.data(), blob.size()));
}

// Writes into a buffer of exactly the blob's length.
class SpanWriter final : public blob::Writer {
public:
    explicit SpanWriter(std::span<std::uint8_t> out) noexcept : out_(out) {}
    Status flush() override { return ok_status(); }
    std::size_t written() const noexcept { return at_; }

protected:
    Status write_bytes(const std::uint8_t* data, std::size_t n) override {
        QM_INVARIANT(n <= out_.size() - at_, "the blob fits the length it reports");
        if (n != 0) std::memcpy(out_.data() + at_, data, n);
        at_ += n;
        return ok_status();
    }

private:
    std::span<std::uint8_t> out_;
    std::size_t at_ = 0;
};

// The blob of an engine that writes itself front to back into a sink
// (`serialized_len` and `write_to`): a bytes object allocated at its exact
// length and filled with the lock released, with no copy in between.
template <class Engine>
Ref written_blob(const Engine& index) {
    const std::uint64_t len = index.serialized_len();
    return bytes_filled(len, [&](char* dst) -> Status {
        SpanWriter w({reinterpret_cast<std::uint8_t*>(dst), static_cast<std::size_t>(len)});
        QM_TRY(index.write_to(w));
        QM_INVARIANT(w.written() == len, "the blob is as long as serialized_len says");
        return ok_status();
    });
}

template <class T>
PyObject* to_bytes(PyObject* self) {
    return T::blob(engine<T>(self)).release();
}

template <class T>
PyObject* serialized_len(PyObject* self) {
    return py_int(engine<T>(self).serialized_len());
}

template <class T>
PyObject* save(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"save", {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    const typename T::Engine& index = engine<T>(self);
    take(unlocked([&] { return index.save(path); }));
    return none();
}

// A file read whole (Mapped false) or memory-mapped, handed to `load`
// (SharedBytes -> Result<Engine>) with the lock released. Only a regular file
// is opened, and without waiting; a read that a signal interrupts lets the
// interpreter run its handlers (Ctrl-C raises KeyboardInterrupt) before the
// load starts again.
template <class T, bool Mapped, class Load>
PyObject* load_file_with(const char* fname, Call call, Load&& load) {
    const Signature<1> sig{fname, {"path"}};
    auto [path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 0);
    Result<typename T::Engine> loaded = unlocked_until_done([&]() -> Result<typename T::Engine> {
        constexpr OnInterrupt on = OnInterrupt::Report;
        QM_TRY_ASSIGN(SharedBytes bytes, Mapped ? blob::map_file(path, on) : blob::read_file(path, on));
        return load(std::move(bytes));
    });
    return wrap<T>(T::type(), take(std::move(loaded)));
}

template <class T, bool Mapped, bool Verify>
PyObject* load_file(const char* fname, Call call) {
    return load_file_with<T, Mapped>(fname, call,
                                     [](SharedBytes bytes) { return T::from_shared(std::move(bytes), Verify); });
}

template <class T>
PyObject* load(PyObject*, Call call) {
    return load_file<T, false, true>("load", call);
}
template <class T>
PyObject* load_mmap(PyObject*, Call call) {
    return load_file<T, true, false>("load_mmap", call);
}
template <class T>
PyObject* load_mmap_verified(PyObject*, Call call) {
    return load_file<T, true, true>("load_mmap_verified", call);
}

// A bytes object's memory handed to `load` (span -> Result<Engine>) with the
// lock released.
template <class T, class Load>
PyObject* from_bytes_with(const char* fname, Call call, Load&& load) {
    const Signature<1> sig{fname, {"data"}};
    auto [data] = parse(sig, call);
    const std::span<const std::uint8_t> bytes = bytes_arg(data, sig, 0);
    const Ref held = Ref::borrow(data);  // its memory is read with the lock released
    Result<typename T::Engine> loaded = unlocked([&] { return load(bytes); });
    return wrap<T>(T::type(), take(std::move(loaded)));
}

template <class T>
PyObject* from_bytes(PyObject*, Call call) {
    return from_bytes_with<T>("from_bytes", call,
                              [](std::span<const std::uint8_t> bytes) { return T::Engine::from_bytes(bytes); });
}

template <class T>
PyObject* reduce(PyObject* self) {
    const Ref blob = T::blob(engine<T>(self));
    return reduce_value(T::type(), blob.get());
}

}  // namespace quembrel::python::index_methods
