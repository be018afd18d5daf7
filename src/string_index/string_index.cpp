/*
 * Loads, builds, queries and saves a string index: a 4-byte magic followed by a transducer mapping
 * each distinct key to its rank in byte order. Loading opens the transducer after the magic and
 * checks the root lies inside; when verifying, it also runs the transducer's own check and a cheap
 * rank check. Building sorts and deduplicates the keys and inserts them with ranks from 0. Because
 * values are ranks, order queries become rank arithmetic: the value of the first key at or above a
 * bound counts the keys below it, and rank_walk spells the key of a rank.
 */
#include "string_index/string_index.hpp"

#include <algorithm>
#include <cstring>

#include "transducer/levenshtein.hpp"
#include "storage/checked_sort.hpp"
#include "storage/utf8.hpp"

namespace quembrel {

namespace {

// A transducer shorter than 36 bytes has no root, and a root must lie inside.
bool root_inside(const vandrel::Fst& fst) noexcept {
    return fst.size() >= vandrel::MIN_BYTES && fst.root_address() < fst.size();
}

// The cheap proof of the verified load: the smallest key has value 0 and the
// last rank walks to a key.
Status verify_ranks(const vandrel::Fst& fst) {
    // An empty transducer has no ranks to check.
    if (fst.len() == 0) return ok_status();
    vandrel::Stream s = vandrel::StreamBuilder(fst).into_stream();
    const auto first = s.next();
    // Only the ends are proved: the smallest key must have rank 0 and the largest rank must spell
    // a key; inner ranks are not walked.
    if (!first || first->second != 0) return IndexError::format(string_index::NOT_RANKS);
    if (!string_index::rank_walk(fst, fst.len() - 1)) return IndexError::format(string_index::NOT_RANKS);
    return ok_status();
}

}  // namespace

// The version picks the index threshold, as in KeyStream; the first-character cell starts empty
// and is filled on first use.
StringIndex::StringIndex(vandrel::Fst fst, std::uint64_t root) noexcept
    : transducer_(std::move(fst)),
      root_(root),
      index_threshold_(transducer_.version() < 2 ? NO_INDEX_THRESHOLD : vandrel::INDEX_ABOVE),
      first_chars_(std::make_shared<FirstCharsCell>()) {}

Result<StringIndex> StringIndex::from_shared(SharedBytes bytes, bool verify) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), MAGIC, 4) != 0) {
        return IndexError::format(string_index::BAD_MAGIC);
    }
    // The transducer starts after the 4 magic bytes.
    QM_TRY_ASSIGN(vandrel::Fst fst, vandrel::Fst::open(bytes.slice_from(4)));
    if (verify) QM_TRY(fst.verify());
    // Before the rank check: a root outside the bytes is this error in both modes.
    if (!root_inside(fst)) return IndexError::format(string_index::ROOT_OUTSIDE);
    if (verify) QM_TRY(verify_ranks(fst));
    const std::uint64_t root = fst.root_address();
    return StringIndex(std::move(fst), root);
}

Result<StringIndex> StringIndex::from_bytes(std::span<const std::uint8_t> bytes) {
    // Bytes from outside are copied and always verified.
    return from_shared(SharedBytes::copy_of(bytes), true);
}

Result<StringIndex> StringIndex::open_built(std::vector<std::uint8_t> transducer) {
    QM_TRY_ASSIGN(vandrel::Fst fst, vandrel::Fst::open(SharedBytes::from_owned(std::move(transducer))));
    // Built by this code, so only the root's position is checked.
    if (!root_inside(fst)) return IndexError::format(string_index::ROOT_OUTSIDE);
    const std::uint64_t root = fst.root_address();
    return StringIndex(std::move(fst), root);
}

namespace {

// Sorted, distinct keys into a fresh in-memory transducer, valued by rank. A
// command stopped meanwhile fails it as interrupted.
template <class Keys>
Result<std::vector<std::uint8_t>> transducer_of(const Keys& sorted) {
    // Values are positions in sorted, so they are ranks only when sorted is ascending and
    // distinct.
    QM_TRY(stop::check());
    auto builder = vandrel::Builder::memory();
    std::uint64_t rank = 0;
    KeyCheck per_key{SourceCheck()};
    for (const auto& k : sorted) {
        QM_TRY(builder.insert(std::string_view(k), rank++));
        QM_TRY(per_key.key());
    }
    QM_TRY_ASSIGN(std::vector<std::uint8_t> bytes, std::move(builder).into_inner());
    QM_TRY(stop::check());
    return bytes;
}

}  // namespace

Result<StringIndex> StringIndex::build(std::span<const std::string_view> keys) {
    std::vector<std::string_view> refs(keys.begin(), keys.end());
    // sort_checked can fail; duplicates are then dropped so each key gets one rank.
    QM_TRY(sort_checked(refs.begin(), refs.end(), std::less<>()));
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    QM_TRY_ASSIGN(auto bytes, transducer_of(refs));
    return open_built(std::move(bytes));
}

Result<StringIndex> StringIndex::build(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    QM_TRY_ASSIGN(auto bytes, transducer_of(keys));
    // Drops the key strings before the transducer is opened.
    keys = {};
    return open_built(std::move(bytes));
}

namespace {

// Keys must arrive sorted; equal neighbours are inserted once, so the returned count is the number
// of distinct keys. The previous key is copied because next() may reuse the buffer its view points
// into, as the merge stream's lambda does.
template <class Next>
Result<std::uint64_t> insert_each(vandrel::MapBuilder& builder, const SourceCheck& check, Next&& next) {
    std::uint64_t count = 0;
    std::string previous;
    KeyCheck per_key(check);
    while (const std::optional<std::string_view> key = next()) {
        // The per-key check also counts skipped duplicates.
        QM_TRY(per_key.key());
        if (count > 0 && *key == previous) continue;
        QM_TRY(builder.insert(*key, count));
        previous.assign(key->data(), key->size());
        ++count;
    }
    return count;
}

}  // namespace

Result<std::uint64_t> StringIndex::insert_sorted(vandrel::MapBuilder& builder, extsort::MergeStream& keys,
                                                 const SourceCheck& check) {
    std::string key;
    return insert_each(builder, check, [&]() -> std::optional<std::string_view> {
        if (!keys.next(key)) return std::nullopt;
        return std::string_view(key);
    });
}

Result<std::uint64_t> StringIndex::insert_sorted(vandrel::MapBuilder& builder, const Run::Keys& keys,
                                                 const SourceCheck& check) {
    auto it = keys.begin();
    return insert_each(builder, check, [&]() -> std::optional<std::string_view> {
        if (it == keys.end()) return std::nullopt;
        const std::string_view k = *it++;
        QM_INVARIANT(extsort::is_utf8(k), "a run holds only the text it was given");
        return k;
    });
}

// Values are ranks, so the first key at or above query has as value the count of keys below it, or
// len() when there is none.
std::uint64_t StringIndex::rank_of_first_ge(std::span<const std::uint8_t> query) const {
    vandrel::Stream s = vandrel::StreamBuilder(transducer_).ge(query).into_stream();
    const auto first = s.next();
    return first ? first->second : len();
}

// Keys with the prefix lie between the prefix and the smallest string above all its extensions,
// found by dropping trailing 0xFF bytes and incrementing the last byte. Example: 61 FF becomes 62.
// An empty or all-0xFF prefix has no such string, so hi is len().
std::pair<std::uint64_t, std::uint64_t> StringIndex::prefix_id_range(std::span<const std::uint8_t> prefix) const {
    const std::uint64_t lo = rank_of_first_ge(prefix);
    std::vector<std::uint8_t> above(prefix.begin(), prefix.end());
    while (!above.empty() && above.back() == 0xFF) above.pop_back();
    std::uint64_t hi = len();
    if (!above.empty()) {
        above.back() += 1;
        hi = rank_of_first_ge(above);
    }
    // max keeps the pair from inverting when ranks disagree.
    return {lo, std::max(lo, hi)};
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> StringIndex::fuzzy(std::string_view query,
                                                                              std::uint32_t max_distance,
                                                                              std::optional<std::uint64_t> limit) const {
    return vandrel::fuzzy_search(transducer_, query, max_distance, limit);
}

std::vector<string_index::KeyId> StringIndex::range(std::string_view lo, std::string_view hi,
                                                    std::optional<std::uint64_t> limit) const {
    std::vector<string_index::KeyId> out;
    // A limit of 0 returns nothing without opening a stream.
    if (limit && *limit == 0) return out;
    vandrel::Stream s = vandrel::StreamBuilder(transducer_).ge(lo).lt(hi).into_stream();
    while (!limit || out.size() < *limit) {
        const auto item = s.next();
        if (!item) break;
        out.emplace_back(utf8::to_text_lossy(item->first), item->second);
    }
    return out;
}

std::optional<string_index::KeyId> StringIndex::successor(std::string_view query) const {
    vandrel::Stream s = vandrel::StreamBuilder(transducer_).ge(query).into_stream();
    const auto item = s.next();
    if (!item) return std::nullopt;
    return string_index::KeyId{utf8::to_text_lossy(item->first), item->second};
}

std::optional<string_index::KeyId> StringIndex::predecessor(std::string_view query) const {
    // A query that is a key is its own predecessor. Otherwise the first key above it has as rank
    // the count of keys below, and the key one rank lower is spelled by rank_walk.
    if (const auto found = id(query)) return string_index::KeyId{std::string(query), *found};
    vandrel::Stream s = vandrel::StreamBuilder(transducer_).gt(query).into_stream();
    const auto item = s.next();
    const std::uint64_t below = item ? item->second : len();
    if (below == 0) return std::nullopt;
    auto key = string_index::rank_walk(transducer_, below - 1);
    if (!key) return std::nullopt;
    return string_index::KeyId{std::move(*key), below - 1};
}

std::uint64_t StringIndex::range_count(std::string_view lo, std::string_view hi) const {
    const std::uint64_t a = rank_of_first_ge(hi);
    const std::uint64_t b = rank_of_first_ge(lo);
    // An inverted range counts 0.
    return a >= b ? a - b : 0;
}

std::vector<std::uint8_t> StringIndex::to_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(serialized_len());
    blob::push_bytes(out, MAGIC, 4);
    const auto t = transducer_.bytes();
    blob::push_bytes(out, t.data(), t.size());
    return out;
}

Status StringIndex::write_to(blob::Writer& out) const {
    QM_TRY(out.write(MAGIC, 4));
    return out.write(transducer_.bytes());
}

Status StringIndex::save(std::string_view path) const {
    return blob::write_atomically_with(path, [this](blob::FileWriter& w) { return write_to(w); });
}

namespace string_index {

// Spells the key valued rank by descending from the root, at each node taking the last transition
// whose gathered output does not pass rank; this relies on outputs rising across a node's
// transitions. Example: outputs 0, 5, 9 with sum 0 and rank 7 take transition 1, leaving sum 5.
std::optional<std::string> rank_walk(const vandrel::Fst& fst, std::uint64_t rank) {
    vandrel::Node node = fst.root();
    std::string key;
    std::uint64_t sum = 0;
    for (;;) {
        if (node.is_final()) {
            std::uint64_t total;
            if (!__builtin_add_overflow(sum, node.final_output(), &total) && total == rank) {
                // A key that is not UTF-8 gives none.
                if (!extsort::is_utf8(key)) return std::nullopt;
                return key;
            }
        }
        const std::size_t n = node.len();
        // A node with no transitions that is not the key means the rank is absent.
        if (n == 0) return std::nullopt;
        // k = the number of leading transitions whose keys start at or below the rank.
        auto starts_at_or_below = [&](std::size_t i) {
            std::uint64_t start;
            // An overflowing sum counts as above the rank.
            return !__builtin_add_overflow(sum, node.output(i), &start) && start <= rank;
        };
        std::size_t lo = 0, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (starts_at_or_below(mid)) lo = mid + 1;
            else hi = mid;
        }
        // Every transition starts above the rank, so no key has it.
        if (lo == 0) return std::nullopt;
        const vandrel::Transition t = node.transition(lo - 1);
        key.push_back(static_cast<char>(t.input));
        if (__builtin_add_overflow(sum, t.output, &sum)) return std::nullopt;
        node = fst.node(t.target);
    }
}

}  // namespace string_index

}  // namespace quembrel
