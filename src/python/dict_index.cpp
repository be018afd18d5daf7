// quembrel._core.DictIndex: the Python face of the sorted, block-compressed
// dictionary. The constructor collects borrowed keys with the lock held and
// builds without it; build_to_file pulls keys from Python and so holds it
// throughout; persistence releases it around engine work.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dict/batch_lookup.hpp"
#include "dict/dict_index.hpp"
#include "python/dict_index.hpp"
#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/index_class.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = DictIndex;

const Engine& index_of(PyObject* self) noexcept { return engine_of<Engine>(self); }

// Ids are 64-bit here, where the hash classes use 32-bit ones. own_batches routes batched lookups
// to ids_into below instead of the shared hash path.
struct Traits {
    using Engine = DictIndex;
    using Id = std::uint64_t;
    static constexpr bool reports_absence = true;
    static constexpr bool maps_files = true;
    static constexpr bool own_batches = true;  // the dictionary's group search, not the hash tiles

    static PyTypeObject* type() { return dict_index_type(); }
    static std::uint64_t key_count(const Engine& index) { return index.key_count(); }
    // The engine's id already gives an optional rank, nullopt for an absent key.
    static std::optional<std::uint64_t> find(const Engine& index, std::string_view key) { return index.id(key); }
    // Membership is taken from locate_query's found flag rather than from id.
    static bool contains(const Engine& index, std::string_view key) { return index.locate_query(key).found; }
    // key_at yields the i-th key of the batch. The final flag is true only when the keys arrived
    // as bytes (KeyForm::Bytes) rather than as str.
    template <class KeyAt>
    static void ids_into(const Engine& index, std::size_t count, KeyAt&& key_at, std::span<Id> out,
                         index_methods::KeyForm form) {
        dict_index::ids_into(index, count, key_at, out, form == index_methods::KeyForm::Bytes);
    }
    // The blob comes from the written_blob helper, not from copied_blob as in the hash classes.
    static Ref blob(const Engine& index) { return index_methods::written_blob(index); }
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

namespace shared = index_methods;

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The trailing 1 makes only `items` required; `block` is optional, with a default of 256 per
    // CLASS_DOC.
    static constexpr Signature<2> sig{"DictIndex", {"items", "block"}, 1};
    auto [items, block_obj] = parse(sig, args, kwargs);
    // The block is checked before any key is read, so a bad block never consumes the items.
    const std::uint64_t block = BlockArg::from(block_obj, arg_name(sig, 1)).block();
    // The keys are borrowed from their str objects. The lambda below reads them without the lock,
    // so they must stay alive until the build returns.
    const BorrowedKeys keys = collect_strs(items, arg_name(sig, 0));
    Result<Engine> built = unlocked([&] {
        const std::span<const BorrowedKey> all(keys);
        // build_threads chooses a thread count from the key count and the block. view_of presents
        // the borrowed keys to build_views for that many threads.
        return Engine::build_views(dict_index::view_of(all, dict_index::build_threads(all.size(), block)), block);
    });
    return shared::wrap<Traits>(type, take(std::move(built)));
}

PyObject* build_to_file(PyObject*, Call call) {
    static constexpr Signature<3> sig{"build_to_file", {"items", "path", "block"}, 2};
    auto [items, path_obj, block_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 1);
    // Validated before the iterator is opened, as in the constructor.
    const std::uint64_t block = BlockArg::from(block_obj, arg_name(sig, 2)).block();
    auto slot = std::make_shared<ErrorSlot>();
    StrStream stream(Ref::checked(PyObject_GetIter(items)), slot, arg_name(sig, 0));
    // Every key comes from Python, so the lock stays held throughout.
    Result<std::uint64_t> n = Engine::build_to_file_runs([&stream] { return stream.next(); }, path, block,
                                                         failed_or_interrupted(*slot));
    return py_int(take_streamed(std::move(n), *slot));
}

// ---- queries ----------------------------------------------------------------------

// A str argument's bytes with a reference of their own, so that they stay
// valid while the lock is released whatever the caller does meanwhile.
template <std::size_t N>
BorrowedKey held_str(PyObject* obj, const Signature<N>& sig, std::size_t i) {
    const std::string_view bytes = str_arg(obj, sig, i);
    // held_str is used by range, prefix, common_prefix and longest_prefix, which release the lock.
    // Queries that keep the lock (lower_bound, successor, range_count) use plain str_arg views
    // instead.
    return BorrowedKey(Ref::borrow(obj), bytes);
}

// `limit`: None or omitted for no limit, else an int.
template <std::size_t N>
std::optional<std::uint64_t> limit_arg(PyObject* obj, const Signature<N>& sig, std::size_t i) {
    // nullopt here means no limit; any int is converted by u64_arg.
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return u64_arg(obj, sig.fname, sig.names[i]);
}

PyObject* pair_or_none(const std::optional<dict_index::KeyId>& pair) {
    // The engine yields a (key, id) pair or nothing. Nothing becomes None.
    return pair ? key_id_tuple(pair->first, pair->second) : none();
}

// Runs after the engine has returned and the lock is held again. PyList_SetItem takes ownership of
// each tuple.
PyObject* pair_list(const std::vector<dict_index::KeyId>& pairs) {
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), key_id_tuple(pairs[i].first, pairs[i].second));
    }
    return list.release();
}

PyObject* key(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"key", {"id"}};
    auto [id_obj] = parse(sig, call);
    // An id at or past key_count gives nullopt from the engine, which becomes None.
    const std::optional<std::string> stored = index_of(self).key(u64_arg(id_obj, sig.fname, sig.names[0]));
    return stored ? py_str(*stored) : none();
}

PyObject* keys_of(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"keys_of", {"ids"}};
    auto [ids_obj] = parse(sig, call);
    // The ids are converted with the lock held. The released section then reads only this local
    // vector.
    const std::vector<std::uint64_t> ids = id_sequence_u64(ids_obj, arg_name(sig, 0));
    const Engine& index = index_of(self);
    const std::vector<std::optional<std::string>> keys = unlocked([&] { return index.keys_of(ids); });
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Each slot is a str, or None where that id was out of range, so the list stays aligned
        // with `ids`.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), keys[i] ? py_str(*keys[i]) : none());
    }
    return list.release();
}

PyObject* lower_bound(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"lower_bound", {"key"}};
    auto [key_obj] = parse(sig, call);
    // Runs with the lock held. With keys a and c: lower_bound("b") is 1, lower_bound("c") is 1,
    // and lower_bound("d") is 2, which is len(self).
    return py_int(index_of(self).lower_bound(str_arg(key_obj, sig, 0)));
}

PyObject* successor(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"successor", {"query"}};
    auto [query] = parse(sig, call);
    // With keys a and c: successor("b") is ("c", 1), and successor("d") is None.
    return pair_or_none(index_of(self).successor(str_arg(query, sig, 0)));
}

PyObject* predecessor(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"predecessor", {"query"}};
    auto [query] = parse(sig, call);
    // With keys a and c: predecessor("b") is ("a", 0), and predecessor("0") is None because "0"
    // sorts below "a".
    return pair_or_none(index_of(self).predecessor(str_arg(query, sig, 0)));
}

PyObject* range(PyObject* self, Call call) {
    // lo and hi are required; limit may be passed positionally or by name.
    static constexpr Signature<3> sig{"range", {"lo", "hi", "limit"}, 2};
    auto [lo_obj, hi_obj, limit_obj] = parse(sig, call);
    const BorrowedKey lo = held_str(lo_obj, sig, 0);
    const BorrowedKey hi = held_str(hi_obj, sig, 1);
    const std::optional<std::uint64_t> limit = limit_arg(limit_obj, sig, 2);
    const Engine& index = index_of(self);
    // Half-open: with keys a, b, c, range("a", "c") gives [("a", 0), ("b", 1)], and a limit of 1
    // stops after ("a", 0).
    return pair_list(unlocked([&] { return index.range(lo.view(), hi.view(), limit); }));
}

PyObject* range_count(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"range_count", {"lo", "hi"}};
    auto [lo, hi] = parse(sig, call);
    // lo is converted first, so a bad lo is reported before a bad hi. The count runs with the lock
    // held.
    const std::string_view lo_bytes = str_arg(lo, sig, 0);
    return py_int(index_of(self).range_count(lo_bytes, str_arg(hi, sig, 1)));
}

PyObject* prefix(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"prefix", {"prefix", "limit"}, 1};
    auto [prefix_obj, limit_obj] = parse(sig, call);
    const BorrowedKey p = held_str(prefix_obj, sig, 0);
    const std::optional<std::uint64_t> limit = limit_arg(limit_obj, sig, 1);
    const Engine& index = index_of(self);
    // With keys a, ab, b and prefix "a", the result is [("a", 0), ("ab", 1)]. A limit of 1 returns
    // only ("a", 0).
    return pair_list(unlocked([&] { return index.prefix(p.view(), limit); }));
}

PyObject* prefix_count(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"prefix_count", {"prefix"}};
    auto [p] = parse(sig, call);
    return py_int(index_of(self).prefix_count(str_arg(p, sig, 0)));
}

PyObject* prefix_id_range(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"prefix_id_range", {"prefix"}};
    auto [p] = parse(sig, call);
    // With keys a, ab, b: prefix "a" gives (0, 2). A prefix that no key starts gives an empty
    // range, with start equal to end.
    const auto [start, end] = index_of(self).prefix_id_range(str_arg(p, sig, 0));
    Ref a = Ref::steal(py_int(start));
    Ref b = Ref::steal(py_int(end));
    // PyTuple_Pack adds its own references. The two Refs release theirs on return, and also if
    // packing fails and check raises.
    return check(PyTuple_Pack(2, a.get(), b.get()));
}

PyObject* common_prefix(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"common_prefix", {"query"}};
    auto [query] = parse(sig, call);
    const BorrowedKey q = held_str(query, sig, 0);
    const Engine& index = index_of(self);
    // With keys a, ab, b and query "abc": [("a", 0), ("ab", 1)], shortest first.
    return pair_list(unlocked([&] { return index.common_prefix(q.view()); }));
}

PyObject* longest_prefix(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"longest_prefix", {"query"}};
    auto [query] = parse(sig, call);
    const BorrowedKey q = held_str(query, sig, 0);
    const Engine& index = index_of(self);
    // For the same keys and query "abc", the result is ("ab", 1). A query that no key prefixes
    // gives None.
    return pair_or_none(unlocked([&] { return index.longest_prefix(q.view()); }));
}

PyObject* route_microblocks(PyObject* self) {
    const Engine& index = index_of(self);
    // Derivation runs without the lock because it may read the start of every block from a mapped
    // file. Only the number of 8-byte words is kept.
    const std::size_t words = unlocked([&] { return index.route_microblocks().size(); });
    // Words are reported in bytes: for example, 1000 words report 8000.
    return py_int(8 * static_cast<std::uint64_t>(words));
}

// Installed as the Py_tp_iter slot below, so iterating a DictIndex goes through new_dict_iterator.
PyObject* iter(PyObject* self) { return new_dict_iterator(self); }

// The block given at build time, kept on the engine and read back unchanged.
PyObject* get_block(PyObject* self, void*) { return py_int(index_of(self).block); }

constexpr const char CLASS_DOC[] =
    "DictIndex(items, block=256)\n--\n\n"
    "Ordered dictionary with the key stored for every id: exact `string \xe2\x86\x94 rank`, 2.64 B/key on real\n"
    "words.";

PyTypeObject* create_type() {
    PyMethodDef own[] = {
        {"key", method<&key>(), FASTCALL, "key($self, id)\n--\n\nKey at rank `id`, or `None` past the end."},
        {"keys_of", method<&keys_of>(), FASTCALL,
         "keys_of($self, ids)\n--\n\n"
         "Batched `key`: a list aligned with `ids`, `None` where an id is out of range. Ids that\n"
         "ascend within one block are answered by a single walk of it, so the range `prefix_id_range`\n"
         "returns costs one pass rather than one per id."},
        {"lower_bound", method<&lower_bound>(), FASTCALL,
         "lower_bound($self, key)\n--\n\n"
         "The rank of the first key not below `key`: its own id if it is a member, otherwise the\n"
         "id it would have, `len(self)` past every key. Two of these bound a range of keys as a\n"
         "range of ids."},
        {"successor", method<&successor>(), FASTCALL,
         "successor($self, query)\n--\n\n"
         "The smallest `(key, id)` with `key >= query`, or `None` if every key is smaller."},
        {"predecessor", method<&predecessor>(), FASTCALL,
         "predecessor($self, query)\n--\n\n"
         "The largest `(key, id)` with `key <= query`, or `None` if every key is larger."},
        {"range", method<&range>(), FASTCALL,
         "range($self, lo, hi, limit=None)\n--\n\n"
         "`(key, id)` pairs with `lo <= key < hi`, lexicographically ordered. `limit` stops after that\n"
         "many matches."},
        {"range_count", method<&range_count>(), FASTCALL,
         "range_count($self, lo, hi)\n--\n\n"
         "How many keys satisfy `lo <= key < hi`, without decoding any of them."},
        {"prefix", method<&prefix>(), FASTCALL,
         "prefix($self, prefix, limit=None)\n--\n\n"
         "`(key, id)` pairs whose key starts with `prefix`, lexicographically ordered. `limit` stops\n"
         "after that many matches, walking no further -- what autocomplete wants. A sorted dictionary\n"
         "answers this as a range, so nothing is scanned that is not returned."},
        {"prefix_count", method<&prefix_count>(), FASTCALL,
         "prefix_count($self, prefix)\n--\n\n"
         "How many keys start with `prefix`, without decoding any of them."},
        {"prefix_id_range", method<&prefix_id_range>(), FASTCALL,
         "prefix_id_range($self, prefix)\n--\n\n"
         "The contiguous `(start, end)` id range of the keys starting with `prefix`, half-open. Ids\n"
         "follow lexicographic order, so a prefix is a slice of the id space rather than a set of ids\n"
         "to test one at a time -- usable directly as a `range()` or a bitset window."},
        {"common_prefix", method<&common_prefix>(), FASTCALL,
         "common_prefix($self, query)\n--\n\n"
         "Every key that is a **prefix of `query`**, shortest first -- the reverse of `prefix`, which\n"
         "returns the keys `query` starts. This is the dictionary-matching query: given a vocabulary\n"
         "and a position in a sentence, it returns the entries that start there. The empty key, if the\n"
         "index holds it, is a prefix of everything and comes first."},
        {"longest_prefix", method<&longest_prefix>(), FASTCALL,
         "longest_prefix($self, query)\n--\n\n"
         "The longest key that is a prefix of `query`, or `None` -- the match a longest-match\n"
         "tokeniser takes. See `common_prefix`."},
        {"route_microblocks", noargs<&route_microblocks>(), METH_NOARGS,
         "route_microblocks($self)\n--\n\n"
         "Derive the words that send a lookup straight to its microblock, once, and return the bytes\n"
         "they take.\n\n"
         "Every lookup -- `id`, `ids_of`, `lower_bound` and the order queries -- walks one block's\n"
         "restart run to the microblock it scans. Routed, it compares eight bytes of every restart at\n"
         "once and walks the run only where the query's eight bytes tie one. Against the same index\n"
         "unrouted, at the default block, `id` took 19-31 % less time on twelve corpora of thirteen\n"
         "at a million keys and 13-22 % on six at ten million; `paths`, whose restarts tie, did not\n"
         "move.\n\n"
         "The words are `8 / micro` bytes a key -- 0.5 at the default block, 0.25 at 1024 -- held\n"
         "beside the index and in no blob, so a routed index takes that much more memory than\n"
         "`serialized_len()` says. Deriving them reads the start of every block, which a `load_mmap`\n"
         "index otherwise leaves on disk until a query needs it. A second call derives nothing."},
        {"build_to_file", method<build_to_file>(), FASTCALL | METH_STATIC,
         "build_to_file(items, path, block=256)\n--\n\n"
         "Build a dictionary over the distinct str keys of `items` straight into the file at `path`,\n"
         "sorting them through scratch files beside it rather than in memory; returns the number of\n"
         "distinct keys. The file equals what the constructor with the same keys and block followed\n"
         "by `save` writes. Holds the GIL throughout: every key comes from a Python iterator."},
    };
    PyGetSetDef getset[] = {
        {"block", slot<get_block>, nullptr, "Keys per block, as given at build time.", nullptr},
    };
    // The only extra type slot this class adds: iteration.
    PyType_Slot slots[] = {
        {Py_tp_iter, slot_ptr<&iter>()},
    };
    // Two format tags are given where the hash classes give one.
    IndexClass c{"DictIndex", CLASS_DOC, slot<&new_index>, "BDX3/BDX4"};
    c.docs = {
        .is_empty = "",
        .id = "Rank of `key`, or `None` if absent.",
        .get = "Rank of `key`, or `default` (`None` unless given).",
        .contains = "",
        .ids_of = "Batched `id`: one call for many keys, aligned with `keys`, `None` where a key is absent.",
        .ids_of_bytes =
            "Batched `id` packed into a `bytes` buffer instead of a list: one 8-byte native-endian item\n"
            "per key, aligned with `keys`, `MISSING_ID` where a key is absent, for\n"
            "`np.frombuffer(buf, dtype=index.ID_DTYPE)`.",
        .ids_into =
            "`ids_of_bytes` written into memory the caller owns: `out` is any writable C-contiguous\n"
            "buffer of `ID_DTYPE` items at least `len(keys)` long; the first `len(keys)` items are\n"
            "written and the rest left as they were. A read-only, strided or mistyped buffer is a\n"
            "`BufferError`; one shorter than `keys` is a `ValueError`.",
        .ids_of_arrow =
            "Batched `id` over an Arrow `utf8` / `large_utf8` column \xe2\x80\x94 a pyarrow `Array` or\n"
            "`ChunkedArray`, a pandas column of `ArrowDtype`, a polars `Series` \xe2\x80\x94 packed like\n"
            "`ids_of_bytes`: one `ID_DTYPE` item per element, `MISSING_ID` for an absent key and for a\n"
            "null. The keys are read from the column's offset and data buffers, so no Python string\n"
            "exists per key.",
        .ids_into_arrow =
            "`ids_of_arrow` written into memory the caller owns, as `ids_into` does for a list: `out` is\n"
            "a writable C-contiguous buffer of `ID_DTYPE` items at least as long as the column.",
        .load_mmap = "Open a dictionary over a read-only memory map of the file: the heads, block payloads and\n"
                     "offset arrays are read in place, the rest parsed at load, the payload checksum and the\n"
                     "per-block layout not checked. The file must not change while the index lives.",
    };
    c.methods = own;
    c.getset = getset;
    c.slots = slots;
    return make_index_type<Traits>(c);
}

}  // namespace

PyTypeObject* dict_index_type() { return type_once<&create_type>(); }

// Sits outside the anonymous namespace so code in other files can build the same (key, id) tuples.
// Each Ref owns its object until packing, so a failure in py_int or PyTuple_Pack leaks neither
// one.
PyObject* key_id_tuple(std::string_view key, std::uint64_t id) {
    Ref k = Ref::steal(py_str(key));
    Ref i = Ref::steal(py_int(id));
    return check(PyTuple_Pack(2, k.get(), i.get()));
}

}  // namespace quembrel::python
