// quembrel._core.StringIndex and StringIndexIterator: the Python face of the
// string index held in one transducer.
//
// Single-key lookups and the rank queries keep the interpreter lock; the
// batched lookups, the scans, the matching queries, the in-memory build,
// loads, saves and copies release it, each reading only what a reference
// taken before the release keeps alive. The streamed builds pull their keys
// from Python and so hold it throughout.
//
// Queries on an index loaded trusted or verified read its nodes
// bounds-checked: a malformed node stops the call with an internal failure,
// which the boundary raises as its own exception.
#include "python/string_index.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/frame.hpp"
#include "python/guarded.hpp"
#include "python/pair_iterator.hpp"
#include "python/hash_index_methods.hpp"
#include "python/ids.hpp"
#include "python/index_class.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"
#include "storage/utf8.hpp"
#include "string_index/fst_walk.hpp"

namespace quembrel::python {

namespace {

using Engine = StringIndex;
using string_index::KeyId;
namespace shared = index_methods;

// The engine held by the Python object `self`. It never raises.
const Engine& index_of(PyObject* self) noexcept { return engine_of<Engine>(self); }

// The blob ("BIX4" and the transducer's bytes) copied with the lock released.
Ref blob_of(const Engine& index) {
    // bytes_filled sizes the bytes object at serialized_len() and lets the lambda fill it: 4 magic
    // bytes at offset 0, then the transducer's bytes from offset 4. The copy is skipped for an
    // empty transducer, whose span may carry a null data pointer.
    return shared::bytes_filled(index.serialized_len(), [&](char* dst) {
        const std::span<const std::uint8_t> t = index.transducer().bytes();
        std::memcpy(dst, Engine::MAGIC, 4);
        if (!t.empty()) std::memcpy(dst + 4, t.data(), t.size());
    });
}

// The compile-time description that the shared index code (wrap, loaders, make_index_type) reads.
// Ids are 64-bit ranks, and both find and contains go through index.id, so a present key always
// has an id.
struct Traits {
    using Engine = StringIndex;
    using Id = std::uint64_t;
    static constexpr bool reports_absence = true;
    static constexpr bool maps_files = true;

    static PyTypeObject* type() { return string_index_type(); }
    static std::uint64_t key_count(const Engine& index) { return index.len(); }
    static std::optional<Id> find(const Engine& index, std::string_view key) { return index.id(key); }
    static bool contains(const Engine& index, std::string_view key) { return index.id(key).has_value(); }
    static Ref blob(const Engine& index) { return blob_of(index); }
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

// ---- results ------------------------------------------------------------------------

PyObject* pair_tuple(const KeyId& p) {
    // Each part is owned by a Ref until PyTuple_Pack takes its own references. The Refs then
    // release theirs as this returns.
    Ref key = Ref::steal(py_str(p.first));
    Ref id = Ref::steal(py_int(p.second));
    return check(PyTuple_Pack(2, key.get(), id.get()));
}

PyObject* pair_list(const std::vector<KeyId>& pairs) {
    // The list is sized up front and PyList_SetItem takes over each tuple's reference, so every
    // slot is filled exactly once before the list is handed out.
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair_tuple(pairs[i]));
    }
    return list.release();
}

PyObject* optional_pair(const std::optional<KeyId>& p) { return p ? pair_tuple(*p) : none(); }

// ---- construction and the streamed builds ----------------------------------------------

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The keys are borrowed from Python with the lock held. The build then runs without it over
    // string_views of those borrowed strings, which `keys` keeps alive until the build returns.
    static constexpr Signature<1> sig{"StringIndex", {"items"}};
    auto [items] = parse(sig, args, kwargs);
    const BorrowedKeys keys = collect_strs(items, arg_name(sig, 0));
    Result<Engine> built = unlocked([&] {
        const std::vector<std::string_view> views(keys.begin(), keys.end());
        return Engine::build(std::span<const std::string_view>(views));
    });
    return shared::wrap<Traits>(type, take(std::move(built)));
}

// A build over the keys of `items`, pulled one at a time with the lock held:
// `build(keys, failed)` gets the stream and its source check. An exception of
// `iter()` is raised at once; one the iteration parks, or a signal handler
// raises while the build runs, is raised in place of the build's result,
// after the stream and its iterator are gone.
template <class Build>
auto streamed(PyObject* items, ArgName arg, Build&& build) {
    // The slot is shared with the stream, which parks an iteration exception in it instead of
    // raising mid-build.
    auto slot = std::make_shared<ErrorSlot>();
    auto result = [&] {
        StrStream stream(Ref::checked(PyObject_GetIter(items)), slot, arg);
        return build([&stream] { return stream.next(); }, failed_or_interrupted(*slot));
    }();
    return take_streamed(std::move(result), *slot);
}

PyObject* from_sorted(PyObject*, Call call) {
    static constexpr Signature<1> sig{"from_sorted", {"items"}};
    auto [items] = parse(sig, call);
    // Engine::from_sorted is passed as the build, taking the key stream and the source check
    // directly.
    return shared::wrap<Traits>(string_index_type(), streamed(items, arg_name(sig, 0), &Engine::from_sorted));
}

PyObject* build_sorted_to_file(PyObject*, Call call) {
    static constexpr Signature<2> sig{"build_sorted_to_file", {"items", "path"}};
    auto [items, path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 1);
    // The build returns a count, which is handed back as a Python int.
    return py_int(streamed(items, arg_name(sig, 0), [&](const StringStream& keys, const SourceFailed& failed) {
        return Engine::build_sorted_to_file_checked(keys, path, failed);
    }));
}

PyObject* build_to_file(PyObject*, Call call) {
    static constexpr Signature<2> sig{"build_to_file", {"items", "path"}};
    auto [items, path_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 1);
    return py_int(streamed(items, arg_name(sig, 0), [&](const StringStream& keys, const SourceFailed& failed) {
        return Engine::build_to_file(keys, path, failed);
    }));
}

// ---- reverse lookups ----------------------------------------------------------------------

PyObject* key(PyObject* self, Call call) {
    // Runs with the lock held. rank_walk descends to the key whose byte-order rank is `id`: id 0
    // is the smallest key, and an id at or past len() gives None.
    static constexpr Signature<1> sig{"key", {"id"}};
    auto [id_obj] = parse(sig, call);
    const std::uint64_t id = u64_arg(id_obj, sig.fname, sig.names[0]);
    const Engine& index = index_of(self);
    const std::optional<std::string> k = string_index::rank_walk(index.transducer(), id);
    return k ? py_str(*k) : none();
}

PyObject* keys_of(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"keys_of", {"ids"}};
    auto [ids_obj] = parse(sig, call);
    const std::vector<std::uint64_t> ids = id_sequence_u64(ids_obj, arg_name(sig, 0));
    const Engine& index = index_of(self);
    // keys_list applies one rank walk per id, so the result lines up with `ids` position by
    // position.
    return shared::keys_list(ids, [&](std::uint64_t id) { return string_index::rank_walk(index.transducer(), id); });
}

// ---- scans ------------------------------------------------------------------------------

// A pattern scan's pairs, at most `limit`, walked with the lock released.
template <std::size_t N, class MakeWalk>
PyObject* scan(PyObject* self, Call call, const Signature<N>& sig, MakeWalk&& make_walk) {
    // HeldText keeps the pattern's text alive while the lock is released. The limit is read before
    // the release because reading it may raise.
    auto [pattern_obj, limit_obj] = parse(sig, call);
    const HeldText pattern = held_text(pattern_obj, sig, 0);
    const std::optional<std::uint64_t> limit = optional_u64_arg(limit_obj, sig.fname, sig.names[1]);
    const Engine& index = index_of(self);
    const std::vector<KeyId> found = unlocked([&] {
        if (limit && *limit == 0) return std::vector<KeyId>();  // the walk does not start
        auto walk = make_walk(index, pattern.text);
        // string_index::take drains the walk, stopping after `limit` pairs when one is given.
        return string_index::take(walk, limit);
    });
    return pair_list(found);
}

PyObject* prefix(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"prefix", {"prefix", "limit"}, 1};
    // prefix and subsequence share scan and differ only in the walk their lambda opens.
    return scan(self, call, sig, [](const Engine& index, std::string_view p) { return index.prefix_iter(p); });
}

PyObject* subsequence(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"subsequence", {"query", "limit"}, 1};
    return scan(self, call, sig, [](const Engine& index, std::string_view q) { return index.subsequence_iter(q); });
}

PyObject* fuzzy(PyObject* self, Call call) {
    static constexpr Signature<3> sig{"fuzzy", {"query", "max_distance", "limit"}, 2};
    auto [query_obj, distance_obj, limit_obj] = parse(sig, call);
    const HeldText query = held_text(query_obj, sig, 0);
    // max_distance is read as a 32-bit unsigned value, so a negative or oversized number fails
    // here, before any work.
    const std::uint32_t max_distance = u32_arg(distance_obj, sig.fname, sig.names[1]);
    const std::optional<std::uint64_t> limit = optional_u64_arg(limit_obj, sig.fname, sig.names[2]);
    const Engine& index = index_of(self);
    // index.fuzzy returns a Result, unwrapped by take once unlocked has returned.
    auto found = unlocked([&] { return index.fuzzy(query.text, max_distance, limit); });
    return pair_list(take(std::move(found)));
}

// ---- dictionary matching ------------------------------------------------------------------

PyObject* common_prefix(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"common_prefix", {"query"}};
    auto [query_obj] = parse(sig, call);
    const HeldText query = held_text(query_obj, sig, 0);
    const Engine& index = index_of(self);
    // The whole answer is computed unlocked, and only the conversion to a list runs with the lock.
    return pair_list(unlocked([&] { return index.common_prefix(query.text); }));
}

PyObject* longest_prefix(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"longest_prefix", {"query"}};
    auto [query_obj] = parse(sig, call);
    const HeldText query = held_text(query_obj, sig, 0);
    const Engine& index = index_of(self);
    return optional_pair(unlocked([&] { return index.longest_prefix(query.text); }));
}

PyObject* occurrences(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"occurrences", {"text"}};
    auto [text_obj] = parse(sig, call);
    const HeldText text = held_text(text_obj, sig, 0);
    const Engine& index = index_of(self);
    const std::vector<Engine::Occurrence> found = unlocked([&] { return index.occurrences(text.text); });
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(found.size())));
    // One cache for each field, so that no get evicts the int another returned.
    IntCache starts(1), ends(1024), ids(4096);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Engine::Occurrence& o = found[i];
        // Each field has its own cache, so the int returned for start is not replaced by the
        // lookups for end or id before PyTuple_Pack adds its references.
        PyObject* start = starts.get(o.start);
        PyObject* end = ends.get(o.end);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyTuple_Pack(3, start, end, ids.get(o.id))));
    }
    return list.release();
}

// ---- ordered queries ----------------------------------------------------------------------

PyObject* range(PyObject* self, Call call) {
    // Both bounds are held across the release. The scan keeps keys with lo <= key < hi and stops
    // after `limit`.
    static constexpr Signature<3> sig{"range", {"lo", "hi", "limit"}, 2};
    auto [lo_obj, hi_obj, limit_obj] = parse(sig, call);
    const HeldText lo = held_text(lo_obj, sig, 0);
    const HeldText hi = held_text(hi_obj, sig, 1);
    const std::optional<std::uint64_t> limit = optional_u64_arg(limit_obj, sig.fname, sig.names[2]);
    const Engine& index = index_of(self);
    return pair_list(unlocked([&] { return index.range(lo.text, hi.text, limit); }));
}

// Runs with the lock held. str_arg's view is read only within this call.
PyObject* successor(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"successor", {"query"}};
    auto [query] = parse(sig, call);
    return optional_pair(index_of(self).successor(str_arg(query, sig, 0)));
}

PyObject* predecessor(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"predecessor", {"query"}};
    auto [query] = parse(sig, call);
    return optional_pair(index_of(self).predecessor(str_arg(query, sig, 0)));
}

PyObject* lower_bound(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"lower_bound", {"query"}};
    auto [query] = parse(sig, call);
    return py_int(index_of(self).rank_of_first_ge(str_arg(query, sig, 0)));
}

PyObject* range_count(PyObject* self, Call call) {
    static constexpr Signature<2> sig{"range_count", {"lo", "hi"}};
    auto [lo, hi] = parse(sig, call);
    // lo is converted in its own statement because C++ leaves the order of function arguments
    // unspecified. This makes a bad lo the error reported when both bounds are bad.
    const std::string_view lo_text = str_arg(lo, sig, 0);
    return py_int(index_of(self).range_count(lo_text, str_arg(hi, sig, 1)));
}

PyObject* prefix_count(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"prefix_count", {"prefix"}};
    auto [p] = parse(sig, call);
    // The range is half-open, so the count is end - start. For example, ids 3 to 7 give 4 keys.
    const auto [start, end] = index_of(self).prefix_id_range(str_arg(p, sig, 0));
    return py_int(end - start);
}

PyObject* prefix_id_range(PyObject* self, Call call) {
    static constexpr Signature<1> sig{"prefix_id_range", {"prefix"}};
    auto [p] = parse(sig, call);
    const auto [start, end] = index_of(self).prefix_id_range(str_arg(p, sig, 0));
    Ref a = Ref::steal(py_int(start));
    Ref b = Ref::steal(py_int(end));
    return check(PyTuple_Pack(2, a.get(), b.get()));
}

// ---- untrusted loads ----------------------------------------------------------------------

PyObject* load_untrusted(PyObject*, Call call) {
    // Both untrusted file loaders check through from_shared_untrusted. load_untrusted passes false
    // as load_file_with's flag, and load_mmap_untrusted passes true.
    return shared::load_file_with<Traits, false>("load_untrusted", call, &Engine::from_shared_untrusted);
}

PyObject* load_mmap_untrusted(PyObject*, Call call) {
    return shared::load_file_with<Traits, true>("load_mmap_untrusted", call, &Engine::from_shared_untrusted);
}

PyObject* from_untrusted_bytes(PyObject*, Call call) {
    return shared::from_bytes_with<Traits>("from_untrusted_bytes", call, &Engine::from_untrusted_bytes);
}

// ---- iteration ------------------------------------------------------------------------------

// Where an iterator stands. Only C++ values: the mutex is never held while a
// Python object is made, so a collection that runs a finaliser calling this
// same iterator (any allocation may start one) finds the mutex free.
struct IterState {
    // The shared_ptr keeps the engine alive while the iterator lives, even if the StringIndex
    // object itself is collected.
    std::shared_ptr<const Engine> index;
    // The last key fetched, copied out of the transducer. Each refill resumes the walk from it.
    std::optional<std::string> last;  // the last key fetched
    std::vector<KeyId> buffer;
    std::size_t cursor = 0;
    // Starts at len() and falls by each chunk fetched, so the walk never fetches more pairs than
    // the index reports.
    std::uint64_t remaining = 0;  // pairs not yet fetched
};

using Iterator = PairIterator<IterState>;

// A refill fetches at most this many pairs.
constexpr std::uint64_t REFILL = 1024;
constexpr const char* ITERATOR_BROKEN = "the iterator's state was left broken by an earlier internal failure";

// The next chunk of pairs after the last key fetched (from the start before
// the first), replacing the buffer.
void refill(IterState& s) {
    // The chunk is the smaller of remaining and REFILL. For example, with 2,500 pairs the refills
    // fetch 1,024, then 1,024, then 452. Each refill opens a fresh KeyStream, so no walker state
    // is kept between refills.
    const std::uint64_t chunk = std::min(s.remaining, REFILL);
    const vandrel::Fst& fst = s.index->transducer();
    const auto last = [&] {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.last->data()), s.last->size());
    };
    fst_walk::KeyStream stream = s.last ? fst_walk::KeyStream(fst, last(), false) : fst_walk::KeyStream(fst);
    std::vector<KeyId> fresh;
    fresh.reserve(static_cast<std::size_t>(chunk));
    while (fresh.size() < chunk) {
        const auto item = stream.next();
        if (!item) break;
        fresh.emplace_back(utf8::to_text_lossy(item->key), item->value);
    }
    s.remaining -= fresh.size();
    // last moves only when something was fetched, so an empty chunk leaves the resume point where
    // it was.
    if (!fresh.empty()) s.last = fresh.back().first;
    s.buffer = std::move(fresh);
    s.cursor = 0;
}

PyObject* iter_next(PyObject* self) {
    // with_guard runs the lambda under the cell's mutex. The lambda serves the buffered pair at
    // the cursor (moving it out), ends once remaining is zero, and otherwise refills and retries.
    std::optional<KeyId> next = with_guard(*Iterator::of(self).cell, ITERATOR_BROKEN, [](IterState& s) {
        for (;;) {
            if (s.cursor < s.buffer.size()) return std::optional<KeyId>(std::move(s.buffer[s.cursor++]));
            if (s.remaining == 0) return std::optional<KeyId>();
            refill(s);
            // An empty refill while pairs are still expected ends the iteration for good, rather
            // than refilling again on every later call.
            if (s.buffer.empty()) {
                s.remaining = 0;  // exhausted stays exhausted
                return std::optional<KeyId>();
            }
        }
    });
    // The tuple is made only after the guard is released, so any finaliser it triggers finds the
    // mutex free. A null return with no exception set is how tp_iternext signals the end.
    if (!next) return nullptr;  // the end: no exception set
    return pair_tuple(*next);
}

PyObject* new_iterator(PyObject* parent) {
    IterState start;
    // A new iterator shares the engine and expects len() pairs, starting before the first key.
    start.index = shared_engine_of<Engine>(parent);
    start.remaining = start.index->len();
    return Iterator::make(string_index_iterator_type(), parent, std::move(start));
}

PyTypeObject* create_iterator_type() {
    // The type takes part in garbage collection and cannot be created from Python. new_iterator is
    // the only way one is made.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Lazy `(key, id)` pairs of a `StringIndex` in byte order.")},
        {Py_tp_iter, slot_ptr<&Iterator::self_iter>()},
        {Py_tp_iternext, slot_ptr<&iter_next>()},
        {Py_tp_traverse, reinterpret_cast<void*>(&Iterator::traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&Iterator::clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&Iterator::dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quembrel._core.StringIndexIterator", static_cast<int>(sizeof(Iterator)),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return make_type(spec);
}

// Each iter() call starts a new iterator from the first key.
PyObject* iter_index(PyObject* self) { return new_iterator(self); }

// ---- the class ------------------------------------------------------------------------------

constexpr const char CLASS_DOC[] =
    "StringIndex(items)\n--\n\n"
    "Ordered string\xe2\x86\x94id index (FST) with prefix / range / fuzzy / subsequence queries.";

PyTypeObject* create_type() {
    PyMethodDef own[] = {
        {"key", method<&key>(), FASTCALL,
         "key($self, id)\n--\n\nThe key whose id (its rank in byte order) is `id`, or `None` past the last."},
        {"keys_of", method<&keys_of>(), FASTCALL,
         "keys_of($self, ids)\n--\n\nBatched `key`: one call for many ids, aligned with `ids` (`None` where out of "
         "range)."},
        {"prefix", method<&prefix>(), FASTCALL,
         "prefix($self, prefix, limit=None)\n--\n\n"
         "`(key, id)` pairs of the keys that start with `prefix`, in byte order, at most `limit`.\n"
         "What autocomplete wants: with a small `limit` it costs the descent and a few keys."},
        {"subsequence", method<&subsequence>(), FASTCALL,
         "subsequence($self, query, limit=None)\n--\n\n"
         "`(key, id)` pairs of the keys that hold the characters of `query` in order, anything between\n"
         "them, in byte order, at most `limit`. Nothing is pruned: without an early `limit` it walks\n"
         "every key."},
        {"fuzzy", method<&fuzzy>(), FASTCALL,
         "fuzzy($self, query, max_distance, limit=None)\n--\n\n"
         "`(key, id)` pairs within Levenshtein edit distance `max_distance` of `query`."},
        {"common_prefix", method<&common_prefix>(), FASTCALL,
         "common_prefix($self, query)\n--\n\n"
         "Every key that is a **prefix of `query`**, shortest first -- the reverse of `prefix`, which\n"
         "returns the keys `query` starts. The empty key, if the index holds it, comes first."},
        {"longest_prefix", method<&longest_prefix>(), FASTCALL,
         "longest_prefix($self, query)\n--\n\n"
         "The longest key that is a prefix of `query`, or `None` -- the match a longest-match\n"
         "tokeniser takes. See `common_prefix`."},
        {"occurrences", method<&occurrences>(), FASTCALL,
         "occurrences($self, text)\n--\n\n"
         "Every key that occurs in `text`, as `(start, end, id)` with `text[start:end]` the key:\n"
         "starts ascending, and within a start shortest first. Offsets count characters, as a `str`\n"
         "is indexed; the empty key is not reported."},
        {"range", method<&range>(), FASTCALL,
         "range($self, lo, hi, limit=None)\n--\n\n"
         "`(key, id)` pairs with `lo <= key < hi` in byte order, at most `limit`."},
        {"lower_bound", method<&lower_bound>(), FASTCALL,
         "lower_bound($self, query)\n--\n\nThe number of keys below `query`: the id of the first key `>= query`."},
        {"range_count", method<&range_count>(), FASTCALL,
         "range_count($self, lo, hi)\n--\n\nThe number of keys with `lo <= key < hi`, without decoding one."},
        {"prefix_count", method<&prefix_count>(), FASTCALL,
         "prefix_count($self, prefix)\n--\n\nThe number of keys that start with `prefix`."},
        {"prefix_id_range", method<&prefix_id_range>(), FASTCALL,
         "prefix_id_range($self, prefix)\n--\n\n"
         "`(start, end)`: the half-open id range of the keys that start with `prefix`."},
        {"successor", method<&successor>(), FASTCALL,
         "successor($self, query)\n--\n\n`(key, id)` of the smallest key `>= query`, or `None`."},
        {"predecessor", method<&predecessor>(), FASTCALL,
         "predecessor($self, query)\n--\n\n`(key, id)` of the largest key `<= query`, or `None`."},
        {"from_sorted", method<&from_sorted>(), FASTCALL | METH_STATIC,
         "from_sorted(items)\n--\n\n"
         "Build from str keys already in ascending byte order (repeats next to each other are merged),\n"
         "holding only the growing index, not the keys. A key below its predecessor is a `ValueError`.\n"
         "Holds the GIL throughout: every key comes from a Python iterator."},
        {"build_to_file", method<&build_to_file>(), FASTCALL | METH_STATIC,
         "build_to_file(items, path)\n--\n\n"
         "Build an index over the distinct str keys of `items`, in any order, straight into the file at\n"
         "`path`, sorting them through scratch files beside it rather than in memory; returns the number\n"
         "of distinct keys. The file equals what the constructor followed by `save` writes."},
        {"build_sorted_to_file", method<&build_sorted_to_file>(), FASTCALL | METH_STATIC,
         "build_sorted_to_file(items, path)\n--\n\n"
         "As `from_sorted`, written straight into the file at `path`; returns the number of keys\n"
         "written. Neither the keys nor the index are held. A failure leaves `path` untouched."},
        {"load_untrusted", method<&load_untrusted>(), FASTCALL | METH_STATIC,
         "load_untrusted(path)\n--\n\n"
         "As `load`, for a file from a stranger: every node is checked before the index is returned,\n"
         "so a malformed blob is a `ValueError`, never a failure in a later query."},
        {"load_mmap_untrusted", method<&load_mmap_untrusted>(), FASTCALL | METH_STATIC,
         "load_mmap_untrusted(path)\n--\n\n"
         "As `load_mmap`, with every node checked once at load. The file must not change while the\n"
         "index lives."},
        {"from_untrusted_bytes", method<&from_untrusted_bytes>(), FASTCALL | METH_STATIC,
         "from_untrusted_bytes(data)\n--\n\n"
         "As `from_bytes`, for a blob from a stranger: every node is checked, so a malformed blob is a\n"
         "`ValueError`."},
    };
    // Iterating a StringIndex goes through iter_index.
    PyType_Slot slots[] = {{Py_tp_iter, slot_ptr<&iter_index>()}};
    IndexClass c{"StringIndex", CLASS_DOC, slot<&new_index>, "BIX4"};
    c.docs = {
        .id = "Id of `key` (its rank in byte order), or `None` if absent.",
        .get = "Id of `key`, or `default` (`None` unless given).",
        .contains = "Whether `key` is present.",
        .load = "Read an index from a file, checking the transducer's checksum and its ranks.",
        .load_mmap =
            "Zero-copy load: memory-map the file and read the transducer in place. Only the framing is\n"
            "checked -- no checksum -- so a damaged file shows as an internal failure of a later query.\n\n"
            "The mapped file must not be modified or truncated by any process while the index is alive:\n"
            "the bytes are borrowed, not copied. Use `load` if the file may change, and the untrusted\n"
            "loaders for files from others.",
        .load_mmap_verified = "As `load_mmap`, with the transducer's checksum and its ranks checked at load.",
        .from_bytes =
            "An index from a BIX4 blob held in a bytes object, its checksum and ranks checked. Meant for\n"
            "blobs this library wrote; use `from_untrusted_bytes` for others.",
        .reduce = "Pickles the index by value: its bytes, also for one opened with `load_mmap`.",
    };
    c.methods = own;
    c.slots = slots;
    return make_index_type<Traits>(c);
}

}  // namespace

// Each type is created on first use, and later calls return the same object.
PyTypeObject* string_index_type() { return type_once<&create_type>(); }
// Like string_index_type, the iterator type is built by create_iterator_type once and reused.
PyTypeObject* string_index_iterator_type() { return type_once<&create_iterator_type>(); }

}  // namespace quembrel::python
