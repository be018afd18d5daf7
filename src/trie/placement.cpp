// Row placement of the double-array build: every node's base, first-fit.
//
// A row (a node's children, labels l0 < l1 < ...) is placed at the lowest
// position p of its first label whose slots p + (l_j - l0) are all free and
// whose base p - l0 no other row has. The search tests 64 positions a machine
// word: bitmaps of taken slots and taken bases, a summary of slot-map words
// that still have a free slot, and three memories of positions known to fail
// (per first label, per first pair, per whole label set). None of these
// changes the result, only how fast it is found, so the plain routine and the
// same routine compiled for AVX2 place every row alike. Everything the search
// runs is inlined into the two entry points, so the AVX2 one is compiled whole
// for AVX2.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "trie/double_array.hpp"


namespace quembrel::double_array {

namespace {

constexpr const char* TOO_MANY_SLOTS = "double-array: the trie needs more than 8 388 608 slots; bases are 23 bits";
constexpr std::uint64_t SLOT_MAP_SLACK_WORDS = 131108;  // 131,072 words cover 2^23 slots; the rest is window slack
constexpr std::uint64_t WINDOW_WORDS = 32;
constexpr std::uint64_t SPARSE_WORDS = 4;

// Bit arrays of the placement, least significant bit first.
struct Occupancy {
    std::vector<std::uint64_t> slots;    // bit p: slot p is taken
    std::vector<std::uint64_t> summary;  // bit w: slot-map word w still has a free slot
    std::vector<std::uint64_t> bases;    // bit b + base_offset: base b is taken
    std::uint64_t base_offset;           // keeps the window of bases below a position inside the array

    explicit Occupancy(std::uint32_t L)
        : slots(L / 64 + SLOT_MAP_SLACK_WORDS, 0),
          summary(slots.size() / 64 + 2, ~std::uint64_t{0}),
          bases(slots.size() + L / 64 + 1, 0),
          base_offset(64 * (std::uint64_t{L} / 64 + 1)) {}

    bool slot_taken(std::uint64_t p) const noexcept { return (slots[p >> 6] >> (p & 63)) & 1; }

    void take_slot(std::uint64_t p) noexcept {
        const std::uint64_t w = p >> 6;
        slots[w] |= std::uint64_t{1} << (p & 63);
        if (slots[w] == ~std::uint64_t{0}) summary[w >> 6] &= ~(std::uint64_t{1} << (w & 63));
    }
    void take_base(std::uint64_t b) noexcept {
        const std::uint64_t bit = b + base_offset;
        bases[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    bool has_free(std::uint64_t w) const noexcept { return (summary[w >> 6] >> (w & 63)) & 1; }

    // The first slot-map word at or after w with a free slot. The summary's
    // bits past the slot map stay set, so the search always ends.
    std::uint64_t next_free_word(std::uint64_t w) const noexcept {
        std::uint64_t s = w >> 6;
        std::uint64_t bits = summary[s] & (~std::uint64_t{0} << (w & 63));
        while (bits == 0) bits = summary[++s];
        return s * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
    }
    // The first free slot at or after p.
    std::uint64_t next_free_slot(std::uint64_t p) const noexcept {
        std::uint64_t w = p >> 6;
        std::uint64_t free = ~slots[w] & (~std::uint64_t{0} << (p & 63));
        if (free == 0) {
            w = next_free_word(w + 1);
            free = ~slots[w];
        }
        return w * 64 + static_cast<std::uint64_t>(std::countr_zero(free));
    }
};

// Lower bounds on candidate positions, remembered between rows.
struct Floors {
    std::vector<std::uint64_t> first_floor;                  // by a row's first label
    std::unordered_map<std::uint32_t, std::uint64_t> pair_floor;  // by (first << 16) | second
    std::unordered_map<std::u16string, std::uint64_t> set_floor;  // by the whole label sequence

    explicit Floors(std::uint32_t L) : first_floor(std::size_t{L} + 1) {
        for (std::uint32_t l = 0; l <= L; ++l) first_floor[l] = l;
    }

    static std::uint32_t pair_key(const std::uint16_t* labels) noexcept {
        return (std::uint32_t{labels[0]} << 16) | labels[1];
    }
    static std::u16string set_key(const std::uint16_t* labels, std::size_t count) {
        return std::u16string(reinterpret_cast<const char16_t*>(labels), count);
    }

    struct Got {
        std::uint64_t first, pair, set;
    };
    Got get(const std::uint16_t* labels, std::size_t count) const {
        Got g{first_floor[labels[0]], 0, 0};
        if (count >= 2) {
            const auto it = pair_floor.find(pair_key(labels));
            if (it != pair_floor.end()) g.pair = it->second;
        }
        if (count > 2) {
            const auto it = set_floor.find(set_key(labels, count));
            if (it != set_floor.end()) g.set = it->second;
        }
        return g;
    }
    void set_pair(const std::uint16_t* labels, std::uint64_t position) { pair_floor[pair_key(labels)] = position; }
    void set_all(const std::uint16_t* labels, std::size_t count, std::uint64_t position) {
        set_floor[set_key(labels, count)] = position;
    }
};

// The 64 bits of a bit array starting at bit `at`.
[[gnu::always_inline]] inline std::uint64_t bits_at(const std::uint64_t* words, std::uint64_t at) noexcept {
    const std::uint64_t w = at >> 6;
    const unsigned r = static_cast<unsigned>(at & 63);
    if (r == 0) return words[w];
    return (words[w] >> r) | (words[w + 1] << (64 - r));
}

// Into `out`: the 64 bits at word index w + q shifted down by r, for as many
// consecutive words as V holds (a u64 or a vector of them; vectors never pass
// by value, so none crosses a call).
template <class V>
[[gnu::always_inline]] inline void lanes_at(V& out, const std::uint64_t* words, std::uint64_t w, std::uint64_t q,
                                            unsigned r) noexcept {
    std::memcpy(&out, words + w + q, sizeof(V));
    if (r == 0) return;
    V hi;
    std::memcpy(&hi, words + w + q + 1, sizeof(V));
    out = (out >> r) | (hi << (64 - r));
}

template <class V>
struct Placer {
    static constexpr std::size_t LANES = sizeof(V) / 8;
    Occupancy& occ;
    Floors& floors;
    std::uint32_t L;
    // The current row.
    const std::uint16_t* labels = nullptr;
    std::size_t count = 0;
    std::uint64_t start = 0;
    bool first_open = false;  // the first-label floor may still be recorded
    bool pair_open = false;   // the pair floor may still be recorded
    std::uint64_t base_q = 0;
    unsigned base_r = 0;

    // The candidates of word w after the first two filters: a free first slot
    // and an untaken base; positions below the row's start excluded.
    [[gnu::always_inline]] std::uint64_t first_filters(std::uint64_t w) const noexcept {
        std::uint64_t m = ~occ.slots[w] & ~bits_at(occ.bases.data(), w * 64 - labels[0] + occ.base_offset);
        if (w == start >> 6) m &= ~std::uint64_t{0} << (start & 63);
        return m;
    }
    [[gnu::always_inline]] std::uint64_t offset_filter(std::uint64_t w, std::size_t j) const noexcept {
        return ~bits_at(occ.slots.data(), w * 64 + (labels[j] - labels[0]));
    }

    [[gnu::always_inline]] void note_first(std::uint64_t w, std::uint64_t m) {
        if (first_open && m != 0) {
            floors.first_floor[labels[0]] = w * 64 + static_cast<std::uint64_t>(std::countr_zero(m));
            first_open = false;
        }
    }
    [[gnu::always_inline]] void note_pair(std::uint64_t w, std::uint64_t m) {
        if (pair_open && m != 0) {
            floors.set_pair(labels, w * 64 + static_cast<std::uint64_t>(std::countr_zero(m)));
            pair_open = false;
        }
    }

    // Words with a free slot one at a time; the placement or nothing.
    [[gnu::always_inline]] std::optional<std::uint64_t> sparse(std::uint64_t first) {
        for (std::uint64_t w = first; w < first + WINDOW_WORDS; ++w) {
            if (!occ.has_free(w)) continue;
            std::uint64_t m = first_filters(w);
            note_first(w, m);
            if (count >= 2) {
                m &= offset_filter(w, 1);
                note_pair(w, m);
                for (std::size_t j = 2; j < count && m != 0; ++j) m &= offset_filter(w, j);
            }
            if (m != 0) return w * 64 + static_cast<std::uint64_t>(std::countr_zero(m));
        }
        return std::nullopt;
    }

    // The lowest word of the window whose mask survives, or WINDOW_WORDS.
    [[gnu::always_inline]] static std::size_t lowest(const std::uint64_t* masks) noexcept {
        for (std::size_t i = 0; i < WINDOW_WORDS; ++i) {
            if (masks[i] != 0) return i;
        }
        return WINDOW_WORDS;
    }

    // All 32 words together, LANES words an operation.
    [[gnu::always_inline]] std::optional<std::uint64_t> dense(std::uint64_t first) {
        alignas(32) std::uint64_t masks[WINDOW_WORDS];
        const std::uint64_t* slot_words = occ.slots.data();
        const std::uint64_t* base_words = occ.bases.data();
        for (std::size_t i = 0; i < WINDOW_WORDS; i += LANES) {
            const std::uint64_t w = first + i;
            V taken, based;
            std::memcpy(&taken, slot_words + w, sizeof(V));
            lanes_at(based, base_words, w, base_q, base_r);
            const V m = ~taken & ~based;
            std::memcpy(masks + i, &m, sizeof(V));
        }
        if (first == start >> 6) masks[0] &= ~std::uint64_t{0} << (start & 63);
        std::size_t at = lowest(masks);
        if (at == WINDOW_WORDS) return std::nullopt;
        note_first(first + at, masks[at]);
        for (std::size_t j = 1; j < count; ++j) {
            const std::uint64_t d = labels[j] - labels[0];
            const std::uint64_t q = d >> 6;
            const unsigned r = static_cast<unsigned>(d & 63);
            for (std::size_t i = 0; i < WINDOW_WORDS; i += LANES) {
                V m, taken;
                std::memcpy(&m, masks + i, sizeof(V));
                lanes_at(taken, slot_words, first + i, q, r);
                m &= ~taken;
                std::memcpy(masks + i, &m, sizeof(V));
            }
            at = lowest(masks);
            if (at == WINDOW_WORDS) return std::nullopt;
            if (j == 1) note_pair(first + at, masks[at]);
        }
        return (first + at) * 64 + static_cast<std::uint64_t>(std::countr_zero(masks[at]));
    }

    // Places one row; its position (of the first label) or the slot limit's error.
    [[gnu::always_inline]] Result<std::uint64_t> place(const std::uint16_t* row, std::size_t k, std::uint64_t cursor) {
        labels = row;
        count = k;
        const Floors::Got floor = floors.get(row, k);
        const std::uint64_t low = std::max(cursor, floor.first);
        start = std::max({low, floor.pair, floor.set});
        first_open = start == low;
        pair_open = k >= 2 && std::max(low, floor.pair) >= floor.set;
        const std::uint64_t shift = occ.base_offset - row[0];  // > 0: the offset exceeds every label
        base_q = shift >> 6;
        base_r = static_cast<unsigned>(shift & 63);

        const std::uint64_t last_window = (MAX_SLOTS - L) / 64;
        for (std::uint64_t first = occ.next_free_word(start >> 6);; first = occ.next_free_word(first + WINDOW_WORDS)) {
            if (first > last_window) return IndexError::format(TOO_MANY_SLOTS);
            std::uint64_t free_words = 0;
            for (std::uint64_t w = first; w < first + WINDOW_WORDS; ++w) free_words += occ.has_free(w);
            const std::optional<std::uint64_t> found =
                k == 1 || free_words <= SPARSE_WORDS ? sparse(first) : dense(first);
            if (found) return *found;
        }
    }
};

template <class V>
[[gnu::always_inline]] inline Result<std::vector<std::uint32_t>> place_rows(const Trie& trie, std::uint32_t L) {
    const std::size_t nodes = trie.node_count();
    std::vector<std::uint32_t> bases(nodes, 0);
    if (nodes == 0) return bases;
    Occupancy occ(L);
    Floors floors(L);

    // The root's row at base 0.
    occ.take_slot(0);
    occ.take_base(0);
    for (std::uint32_t c = trie.first_child[0]; c < trie.first_child[1]; ++c) occ.take_slot(trie.labels[c]);

    std::vector<std::uint32_t> rows;
    for (std::uint32_t v = 1; v < nodes; ++v) {
        if (trie.child_count(v) > 0) rows.push_back(v);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return trie.child_count(a) > trie.child_count(b); });

    Placer<V> placer{occ, floors, L};
    std::uint64_t cursor = 0;
    for (const std::uint32_t v : rows) {
        cursor = occ.next_free_slot(cursor);
        const std::uint16_t* row = trie.labels.data() + trie.first_child[v];
        const std::size_t k = trie.child_count(v);
        QM_TRY_ASSIGN(const std::uint64_t p, placer.place(row, k, cursor));
        if (k > 2) floors.set_all(row, k, p);
        const std::uint64_t b = p - row[0];
        if (b + L > MAX_SLOTS - 1) return IndexError::format(TOO_MANY_SLOTS);
        occ.take_base(b);
        for (std::size_t j = 0; j < k; ++j) occ.take_slot(b + row[j]);
        bases[v] = static_cast<std::uint32_t>(b);
    }
    return bases;
}

}  // namespace

Result<std::vector<std::uint32_t>> place_with(const Trie& trie, std::uint32_t L) {
    return place_rows<std::uint64_t>(trie, L);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) Result<std::vector<std::uint32_t>> place_avx2(const Trie& trie, std::uint32_t L) {
    typedef std::uint64_t V4 __attribute__((vector_size(32)));
    return place_rows<V4>(trie, L);
}
#else
Result<std::vector<std::uint32_t>> place_avx2(const Trie& trie, std::uint32_t L) { return place_with(trie, L); }
#endif

}  // namespace quembrel::double_array
