// The BDA1 loader with its slot check, the label code, the queries and the writer.
#include "trie/double_array.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace quembrel {

using namespace double_array;

namespace {

// Error texts for from_shared's checks, listed in the order those checks run.
constexpr const char* BAD_MAGIC = "bad magic or truncated header";
constexpr const char* RESERVED_SET = "double-array: reserved header bytes set";
constexpr const char* TOO_MANY_KEYS = "double-array: more keys than ids can name";
constexpr const char* EMPTY_ID_PAST_END = "double-array: the empty key's id is past the end";
constexpr const char* TOO_MANY_SLOTS = "double-array: more slots than bases can name";
constexpr const char* CODE_RANGE = "double-array: code table length out of range";
constexpr const char* LABEL_RANGE = "double-array: label range out of range";
constexpr const char* SECTION_LENGTHS = "double-array: section lengths do not meet the blob's";
constexpr const char* PAYLOAD_MISMATCH = "payload checksum mismatch";
constexpr const char* CODE_LABEL = "double-array: a code-table label past the largest";
constexpr const char* SUPPLEMENTARY_ORDER = "double-array: supplementary characters out of range or order";
constexpr const char* SUPPLEMENTARY_LABEL = "double-array: a supplementary label out of range";
constexpr const char* BAD_SLOT =
    "double-array: a slot names a row past the array or an id past the end, or holds bits no build sets";

// ---- the slot check -----------------------------------------------------------------

// ORs into `acc` a value whose bit 63 is set exactly when the word breaks a
// rule: each rule is a difference that goes negative on a violation, masked by
// the fields it applies to. The same text serves a scalar and every vector
// width; vectors pass by reference so none crosses a call by value.
template <class V>
[[gnu::always_inline]] inline void add_violations(V& acc, const V& w, const V& n_minus_1, const V& max_base) {
    // A difference has bit 63 set when it wraps below zero, which holds while the fields stay far
    // below 2^63. zero - x turns a 0/1 flag, or any small non-zero field, into a mask with bit 63
    // set.
    const V zero{};
    const V label = w & LABEL_MASK;
    const V final = (w >> 16) & std::uint64_t{1};
    const V leaf = (w >> 17) & std::uint64_t{1};
    const V base = (w >> BASE_SHIFT) & FIELD_MASK;
    const V id = w >> ID_SHIFT;
    const V not_final = final ^ std::uint64_t{1};
    V bad = (n_minus_1 - id) & (zero - final);                         // final, id not below n
    bad |= (zero - id) & (zero - not_final);                           // an id without final
    bad |= zero - (leaf & not_final);                                  // a leaf that is not final
    bad |= (label - std::uint64_t{1}) & ((zero - final) | (zero - base));  // label 0, not all zero
    bad |= (zero - base) & (zero - leaf);                              // a leaf with a base
    // max_base is S - L - 1, so a base at or below it keeps base + L, its row's largest slot,
    // inside the array. Example: S = 9 and L = 3 give max_base 5; base 6 would reach slot 9, and 5
    // - 6 sets bit 63.
    bad |= (max_base - base) & (zero - label) & (leaf - std::uint64_t{1});  // an inner base past the array
    acc |= bad;
}

// Returns 0 when S does not exceed L. from_shared has already rejected L >= S for S > 0, so this
// case arises only at S = 0, where there are no words to check.
std::uint64_t max_base_of(std::uint32_t L, std::uint64_t S) noexcept { return S > L ? S - L - 1 : 0; }

// Folds the words from index `from` up to count into the accumulator carried over from a vector
// loop, one at a time. The verdict is bit 63 of the combined value.
bool scalar_tail(const std::uint8_t* words, std::uint64_t from, std::uint64_t count, std::uint64_t n_minus_1,
                 std::uint64_t max_base, std::uint64_t acc) noexcept {
    for (std::uint64_t i = from; i < count; ++i) add_violations(acc, blob::get_u64(words + 8 * i), n_minus_1, max_base);
    return (acc >> 63) != 0;
}

bool probe_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // __builtin_cpu_init fills the processor data that __builtin_cpu_supports reads, so it runs
    // first.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

bool double_array::has_avx2() noexcept {
    // A function-local static is initialised once, even with concurrent callers, so the probe runs
    // only on the first call.
    static const bool present = probe_avx2();
    return present;
}

bool double_array::slots_malformed_portable(const std::uint8_t* words, std::uint64_t count, std::uint64_t n,
                                            std::uint32_t L, std::uint64_t S) noexcept {
    const std::uint64_t n_minus_1 = n - 1;  // wraps at n = 0, so every final word fails
    const std::uint64_t max_base = max_base_of(L, S);
    std::uint64_t i = 0;
    std::uint64_t acc = 0;
    // The vector lanes are filled by memcpy in native byte order, so this path runs only on
    // little-endian hosts. Elsewhere scalar_tail reads every word through blob::get_u64.
    if constexpr (std::endian::native == std::endian::little) {
        typedef std::uint64_t V2 __attribute__((vector_size(16)));
        V2 acc0{}, acc1{};
        const V2 nm{n_minus_1, n_minus_1};
        const V2 mb{max_base, max_base};
        // Four words per pass go into two independent accumulators. Example: count = 10 covers
        // words 0..7 here and leaves 8 and 9 to scalar_tail.
        for (; i + 4 <= count; i += 4) {
            V2 a, b;
            std::memcpy(&a, words + 8 * i, 16);
            std::memcpy(&b, words + 8 * i + 16, 16);
            add_violations(acc0, a, nm, mb);
            add_violations(acc1, b, nm, mb);
        }
        const V2 both = acc0 | acc1;
        acc = both[0] | both[1];
    }
    return scalar_tail(words, i, count, n_minus_1, max_base, acc);
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute lets this one function use AVX2 instructions; slots_malformed calls it only
// after has_avx2 reports support. It checks eight words per pass and hands the rest to
// scalar_tail.
__attribute__((target("avx2"))) bool double_array::slots_malformed_avx2(const std::uint8_t* words,
                                                                       std::uint64_t count, std::uint64_t n,
                                                                       std::uint32_t L, std::uint64_t S) noexcept {
    typedef std::uint64_t V4 __attribute__((vector_size(32)));
    const std::uint64_t n_minus_1 = n - 1;
    const std::uint64_t max_base = max_base_of(L, S);
    V4 acc0{}, acc1{};
    const V4 nm{n_minus_1, n_minus_1, n_minus_1, n_minus_1};
    const V4 mb{max_base, max_base, max_base, max_base};
    std::uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        V4 a, b;
        std::memcpy(&a, words + 8 * i, 32);
        std::memcpy(&b, words + 8 * i + 32, 32);
        add_violations(acc0, a, nm, mb);
        add_violations(acc1, b, nm, mb);
    }
    const V4 both = acc0 | acc1;
    return scalar_tail(words, i, count, n_minus_1, max_base, both[0] | both[1] | both[2] | both[3]);
}
#else
// Without x86 there is no AVX2 path, so the portable check stands in.
bool double_array::slots_malformed_avx2(const std::uint8_t* words, std::uint64_t count, std::uint64_t n,
                                        std::uint32_t L, std::uint64_t S) noexcept {
    return slots_malformed_portable(words, count, n, L, S);
}
#endif

bool double_array::slots_malformed(const std::uint8_t* words, std::uint64_t count, std::uint64_t n,
                                   std::uint32_t L, std::uint64_t S) noexcept {
    if (has_avx2()) return slots_malformed_avx2(words, count, n, L, S);
    return slots_malformed_portable(words, count, n, L, S);
}

// ---- loading --------------------------------------------------------------------------

Result<DoubleArrayIndex> DoubleArrayIndex::from_bytes(std::span<const std::uint8_t> bytes) {
    // Copies the bytes into storage the index owns and asks for the payload hash to be checked.
    return from_shared(SharedBytes::copy_of(bytes), true);
}

// Each check uses only fields that earlier checks have bounded, so every offset computed later
// stays inside the blob. The slot words are read only once the section lengths are known to agree.
Result<DoubleArrayIndex> DoubleArrayIndex::from_shared(SharedBytes bytes, bool verify) {
    constexpr blob::Field KEYS = BDA1.field("keys"), EMPTY_ID = BDA1.field("empty_key_id"),
                          SLOTS = BDA1.field("slots"), CODE = BDA1.field("code_entries"),
                          SUPPLEMENTARY = BDA1.field("supplementary_entries"), LARGEST = BDA1.field("largest_label"),
                          PAYLOAD = BDA1.field("payload_checksum"), RESERVED = BDA1.field("reserved");
    const std::uint8_t* p = bytes.data();
    const std::uint64_t len = bytes.size();
    const std::optional<blob::HeaderView> h = BDA1.view(bytes.bytes());
    if (!h || !BDA1.has_magic(bytes.bytes())) return IndexError::format(BAD_MAGIC);
    QM_TRY(blob::check_header_checksum(p, HEADER_CHECKED));
    // Every reserved byte must be zero.
    for (std::size_t i = RESERVED.offset; i < RESERVED.offset + RESERVED.width; ++i) {
        if (p[i] != 0) return IndexError::format(RESERVED_SET);
    }
    const std::uint64_t n = (*h)[KEYS];
    const std::uint64_t empty_id = (*h)[EMPTY_ID];
    const std::uint64_t S = (*h)[SLOTS];
    const auto C = static_cast<std::uint32_t>((*h)[CODE]);
    const auto P = static_cast<std::uint32_t>((*h)[SUPPLEMENTARY]);
    const auto L = static_cast<std::uint32_t>((*h)[LARGEST]);
    if (n > MAX_KEYS) return IndexError::format(TOO_MANY_KEYS);
    const bool has_empty = empty_id != NO_EMPTY_KEY;
    // The empty key's id must name one of the n keys.
    if (has_empty && empty_id >= n) return IndexError::format(EMPTY_ID_PAST_END);
    if (S > MAX_SLOTS) return IndexError::format(TOO_MANY_SLOTS);
    if (C > MAX_CODE_ENTRIES || P > MAX_SUPPLEMENTARY) return IndexError::format(CODE_RANGE);
    // L is 0 exactly when S is 0, and otherwise L < S. This keeps the root's row 0..L inside the
    // array and lets max_base_of return S - L - 1.
    if (L > MAX_LABEL || (L == 0) != (S == 0) || (S > 0 && L >= S)) return IndexError::format(LABEL_RANGE);
    // The fields are bounded above, so the sum cannot overflow.
    const std::uint64_t slots_at = HEADER_LEN;
    const std::uint64_t code_at = slots_at + 8 * S;
    const std::uint64_t supplementary_at = code_at + 2 * std::uint64_t{C};
    // The blob must end exactly at the last section. Example: S = 9, C = 100 and P = 2 need
    // HEADER_LEN + 72 + 200 + 16 bytes.
    if (len != supplementary_at + 8 * std::uint64_t{P}) return IndexError::format(SECTION_LENGTHS);
    // The payload is rehashed only when verify is set; build passes false, having just computed
    // the hash.
    if (verify && blob::hash_block(p + HEADER_LEN, len - HEADER_LEN) != (*h)[PAYLOAD]) {
        return IndexError::format(PAYLOAD_MISMATCH);
    }

    std::uint32_t largest = 0;
    // Entries of 0 are allowed and mean a character without a label; every other entry must not
    // exceed L.
    for (std::uint32_t c = 0; c < C; ++c) largest = std::max<std::uint32_t>(largest, blob::get_u16(p + code_at + 2 * c));
    if (largest > L) return IndexError::format(CODE_LABEL);

    std::vector<Supplementary> supplementary;
    supplementary.reserve(P);
    for (std::uint32_t j = 0; j < P; ++j) {
        const std::uint8_t* e = p + supplementary_at + 8 * std::uint64_t{j};
        const std::uint32_t character = blob::get_u32(e);
        const std::uint32_t label = blob::get_u32(e + 4);
        // Entries must be supplementary-plane characters in strictly ascending order, which
        // label_past_table's binary search relies on, with labels in 1..L.
        if (character < 0x10000 || character > 0x10FFFF) return IndexError::format(SUPPLEMENTARY_ORDER);
        if (j > 0 && character <= supplementary.back().character) return IndexError::format(SUPPLEMENTARY_ORDER);
        if (label == 0 || label > L) return IndexError::format(SUPPLEMENTARY_LABEL);
        supplementary.push_back({character, static_cast<std::uint16_t>(label)});
    }

    // This check runs last, over exactly S words now known to lie inside the blob. With every
    // inner base at most S - L - 1 and every label at most L, any walk's slot index stays below S.
    if (slots_malformed(p + slots_at, S, n, L, S)) return IndexError::format(BAD_SLOT);

    DoubleArrayIndex index;
    // The slices are taken before bytes is moved into blob_, which then keeps alive the shared
    // storage they view.
    index.slots_ = bytes.slice(slots_at, 8 * S);
    index.code_ = bytes.slice(code_at, 2 * std::uint64_t{C});
    index.blob_ = std::move(bytes);
    index.has_empty_ = has_empty;
    // empty_id_ is 0 when there is no empty key; has_empty_ decides whether it is used.
    index.empty_id_ = has_empty ? empty_id : 0;
    index.supplementary_ = std::move(supplementary);
    index.n_ = n;
    index.code_len_ = C;
    return index;
}

std::uint16_t DoubleArrayIndex::label_past_table(std::uint32_t c) const noexcept {
    // Binary search over the ascending supplementary list. A character that is not listed gets 0,
    // the no-label value that ends a walk.
    const auto it = std::lower_bound(supplementary_.begin(), supplementary_.end(), c,
                                     [](const Supplementary& e, std::uint32_t v) { return e.character < v; });
    return it != supplementary_.end() && it->character == c ? it->label : 0;
}

std::vector<blob::SectionSize> DoubleArrayIndex::sections() const {
    // Section sizes after the header: the slots, the code table, and 8 bytes per supplementary
    // entry.
    return BDA1.breakdown(HEADER_LEN, {slots_.size(), code_.size(), 8 * supplementary_.size()});
}

// Writes the whole blob as a single part.
Status DoubleArrayIndex::save(std::string_view path) const { return blob::write_parts(path, {blob_bytes()}); }

// ---- queries --------------------------------------------------------------------------------

namespace {

// One step of a walk over the slot words: from the node whose row starts at
// `base` (0 for the root) along a label.
struct Walker {
    const std::uint8_t* slots;

    // The word of the child along `label`, or 0 when there is none. A word
    // with a non-zero label is never all zero, so 0 cannot be mistaken.
    std::uint64_t step(std::uint64_t base, std::uint16_t label) const noexcept {
        // Label 0 means the character has no label, so no key continues with it.
        if (label == 0) return 0;
        // The read stays inside the slots: base is 0 at the root and at most S - L - 1 after the
        // load check, and every label is at most L.
        const std::uint64_t w = blob::get_u64(slots + 8 * (base + label));
        // The slot may hold a child of another node; only a matching label proves it is this
        // node's child.
        return slot_label(w) == label ? w : 0;
    }
};

}  // namespace

std::optional<std::uint64_t> DoubleArrayIndex::id(std::string_view key) const noexcept {
    // The empty key has no node, so its answer comes from the header.
    if (key.empty()) return has_empty_ ? std::optional<std::uint64_t>(empty_id_) : std::nullopt;
    const Walker walker{slot_ptr()};
    auto p = reinterpret_cast<const unsigned char*>(key.data());
    const auto end = p + key.size();
    std::uint64_t base = 0;
    for (;;) {
        // next_char advances p past the character it decodes.
        const std::uint64_t w = walker.step(base, label_of(next_char(p, end)));
        if (w == 0) return std::nullopt;
        // Once all characters are consumed, the key exists only if the node reached is final.
        if (p == end) return slot_final(w) ? std::optional<std::uint64_t>(slot_id(w)) : std::nullopt;
        // A leaf has no children, yet characters remain, so the key is absent.
        if (slot_leaf(w)) return std::nullopt;
        base = slot_base(w);
    }
}

bool DoubleArrayIndex::contains(std::string_view key) const noexcept { return id(key).has_value(); }

std::vector<std::optional<std::uint64_t>> DoubleArrayIndex::ids_of(std::span<const std::string_view> keys) const {
    std::vector<std::optional<std::uint64_t>> out;
    out.reserve(keys.size());
    // One answer per query, in query order.
    for (const std::string_view k : keys) out.push_back(id(k));
    return out;
}

namespace {

// Walks the query from its start, calling found(bytes through the character,
// id) at every final node met.
template <class Found>
void walk_prefixes(const DoubleArrayIndex& index, const std::uint8_t* slots, std::string_view query,
                   Found&& found) noexcept {
    const Walker walker{slots};
    auto p = reinterpret_cast<const unsigned char*>(query.data());
    const auto begin = p;
    const auto end = p + query.size();
    std::uint64_t base = 0;
    // Example: with keys a and ab, the query abc reports (1, id of a), then (2, id of ab), then
    // stops because c has no child.
    while (p < end) {
        const std::uint64_t w = walker.step(base, index.label_of(next_char(p, end)));
        if (w == 0) return;
        if (slot_final(w)) found(static_cast<std::size_t>(p - begin), slot_id(w));
        if (slot_leaf(w)) return;
        base = slot_base(w);
    }
}

}  // namespace

std::vector<DoubleArrayIndex::Prefix> DoubleArrayIndex::common_prefix(std::string_view query) const {
    std::vector<Prefix> out;
    // The empty key is a prefix of every query, so it comes first with length 0; the walk then
    // adds the others in increasing length.
    if (has_empty_) out.push_back({query.substr(0, 0), empty_id_});
    walk_prefixes(*this, slot_ptr(), query,
                  [&](std::size_t bytes, std::uint64_t id) { out.push_back({query.substr(0, bytes), id}); });
    return out;
}

std::optional<DoubleArrayIndex::Prefix> DoubleArrayIndex::longest_prefix(std::string_view query) const noexcept {
    std::optional<Prefix> best;
    // Each later match overwrites best, so the last and longest one remains, with the empty key as
    // the fallback.
    if (has_empty_) best = Prefix{query.substr(0, 0), empty_id_};
    walk_prefixes(*this, slot_ptr(), query,
                  [&](std::size_t bytes, std::uint64_t id) { best = Prefix{query.substr(0, bytes), id}; });
    return best;
}

std::vector<DoubleArrayIndex::Occurrence> DoubleArrayIndex::occurrences(std::string_view text) const {
    struct Collect final : OccurrenceSink {
        std::vector<Occurrence> out;
        // Appends a copy of each batch, because occurrences_into reuses the batch storage after
        // take returns.
        void take(std::span<const Occurrence> batch) override { out.insert(out.end(), batch.begin(), batch.end()); }
    } collect;
    occurrences_into(text, collect);
    return std::move(collect.out);
}

void DoubleArrayIndex::occurrences_into(std::string_view text, OccurrenceSink& sink) const {
    // Matches are handed to the sink 256 at a time rather than one by one.
    constexpr std::size_t BATCH = 256;
    std::array<Occurrence, BATCH> batch;
    std::size_t held = 0;
    // Every character's label once, then a 0 that ends each walk at the text's end.
    constexpr std::size_t FIXED = 256;
    std::array<std::uint16_t, FIXED + 1> fixed;
    std::vector<std::uint16_t> grown;
    std::uint16_t* labels = fixed.data();
    // Each character takes at least one byte, so a text of size bytes yields at most size labels
    // plus the closing 0. Texts of up to 256 bytes fit the stack array.
    if (text.size() > FIXED) {
        grown.resize(text.size() + 1);
        labels = grown.data();
    }
    std::size_t m = 0;
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    while (p < end) labels[m++] = label_of(next_char(p, end));
    labels[m] = 0;

    const std::uint8_t* slots = slot_ptr();
    // Each character position k starts a fresh walk from the root. k and j + 1 are character
    // indexes into the text, not byte offsets.
    for (std::size_t k = 0; k < m; ++k) {
        std::uint64_t base = 0;
        for (std::size_t j = k;; ++j) {
            const std::uint16_t l = labels[j];
            // Ends the walk at the text's end and at any character with no label.
            if (l == 0) break;
            // This is the same step as Walker::step, done inline: l is non-zero here, and base + l
            // stays below S for the same reason.
            const std::uint64_t w = blob::get_u64(slots + 8 * (base + l));
            if (slot_label(w) != l) break;
            if (slot_final(w)) {
                // Records the match of characters [k, j + 1) and flushes the batch once it is
                // full.
                batch[held++] = {k, j + 1, slot_id(w)};
                if (held == BATCH) {
                    sink.take(batch);
                    held = 0;
                }
            }
            if (slot_leaf(w)) break;
            base = slot_base(w);
        }
    }
    // Hands over the last, partly filled batch.
    if (held != 0) sink.take(std::span<const Occurrence>(batch.data(), held));
}

}  // namespace quembrel
