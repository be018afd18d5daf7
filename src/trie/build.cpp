// The double-array build: labels by character frequency, the breadth-first
// character trie, row placement, and the BDA1 blob written into a fresh buffer
// and opened by the loader that reads saved blobs.
#include <algorithm>
#include <functional>
#include <cstring>
#include <utility>

#include "storage/pages.hpp"
#include "trie/double_array.hpp"

namespace quembrel {

using namespace double_array;

namespace {

// Error texts for the three limits: label_code checks the character limit, and build_ranked checks
// the key and slot limits.
constexpr const char* TOO_MANY_KEYS = "double-array: more than 8 388 608 keys; ids are 23 bits";
constexpr const char* TOO_MANY_CHARACTERS = "double-array: more than 65 535 distinct characters; labels are 16 bits";
constexpr const char* TOO_MANY_SLOTS = "double-array: the trie needs more than 8 388 608 slots; bases are 23 bits";

// Every key's characters one after another; key i's are [starts[i], starts[i + 1]).
struct Characters {
    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> chars;
};

// Reserving the total byte count bounds the characters, as each next_char call moves p forward by
// at least one byte. Example: keys "ab" and "c" give chars {a, b, c} and starts {0, 2, 3}, where
// the last entry closes the final key's range.
Characters decode(std::span<const std::string_view> keys) {
    Characters out;
    out.starts.reserve(keys.size() + 1);
    std::size_t bytes = 0;
    for (const std::string_view k : keys) bytes += k.size();
    out.chars.reserve(bytes);
    for (const std::string_view k : keys) {
        out.starts.push_back(out.chars.size());
        auto p = reinterpret_cast<const unsigned char*>(k.data());
        const auto end = p + k.size();
        while (p < end) out.chars.push_back(next_char(p, end));
    }
    out.starts.push_back(out.chars.size());
    return out;
}

// The label code: labels by descending count, ties by code point.
struct LabelCode {
    std::vector<std::uint16_t> by_char;  // label of every code point up to the largest that occurs
    std::vector<std::uint16_t> table;    // the code table (U+0000 .. the largest at or below U+FFFF)
    std::vector<Supplementary> supplementary;
    std::uint32_t L = 0;
};

// Counting by code point makes present ascend by code point, and the stable sort by descending
// count keeps that order among ties. Example: characters b, a, b give b label 1 and a label 2.
Result<LabelCode> label_code(const std::vector<std::uint32_t>& chars) {
    LabelCode code;
    if (chars.empty()) return code;
    const std::uint32_t largest = *std::max_element(chars.begin(), chars.end());
    std::vector<std::uint64_t> counts(std::size_t{largest} + 1, 0);
    for (const std::uint32_t c : chars) ++counts[c];
    std::vector<std::pair<std::uint64_t, std::uint32_t>> present;
    for (std::uint32_t c = 0; c <= largest; ++c) {
        if (counts[c] != 0) present.emplace_back(counts[c], c);
    }
    if (present.size() > MAX_LABEL) return IndexError::format(TOO_MANY_CHARACTERS);
    std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    code.L = static_cast<std::uint32_t>(present.size());
    code.by_char.assign(std::size_t{largest} + 1, 0);
    std::uint32_t largest_bmp = 0;
    bool any_bmp = false;
    for (std::size_t i = 0; i < present.size(); ++i) {
        const std::uint32_t c = present[i].second;
        // Labels are rank plus one, so 0 stays free to mean a character with no label.
        code.by_char[c] = static_cast<std::uint16_t>(i + 1);
        if (c <= 0xFFFF) {
            any_bmp = true;
            largest_bmp = std::max(largest_bmp, c);
        }
    }
    // The table stops at the largest basic-plane character present and stays empty when there is
    // none. Characters above U+FFFF go to the supplementary list, in ascending order.
    if (any_bmp) code.table.assign(code.by_char.begin(), code.by_char.begin() + largest_bmp + 1);
    for (std::uint32_t c = 0x10000; c <= largest; ++c) {
        if (code.by_char[c] != 0) code.supplementary.push_back({c, code.by_char[c]});
    }
    return code;
}

// The trie over the keys' label strings, breadth first over ranges of keys.
Trie build_trie(std::span<const std::uint64_t> starts, std::span<const std::uint16_t> labels, std::uint64_t n,
                bool has_empty) {
    // Node v's entry in pending is appended alongside its label, so pending[v] describes node v
    // while the loop over v grows both vectors.
    Trie trie;
    // Per node still to expand: its range of keys and its depth.
    struct Pending {
        std::uint64_t s, e, depth;
    };
    std::vector<Pending> pending;
    trie.labels.push_back(0);
    trie.ids.push_back(Trie::NO_ID);
    // The root's range skips the empty key, so no node carries its id; the header records it
    // instead.
    pending.push_back({has_empty ? 1u : 0u, n, 0});
    struct Run {
        std::uint16_t label;
        std::uint64_t s, e;
    };
    std::vector<Run> runs;
    for (std::size_t v = 0; v < trie.labels.size(); ++v) {
        auto [s, e, d] = pending[v];
        // The keys in a range share their first d labels. Sorted and distinct, as build passes
        // them, only the first can end at depth d; it takes its index as id and leaves the range,
        // so every remaining key has a label at depth d.
        if (s < e && starts[s + 1] - starts[s] == d) {
            trie.ids[v] = static_cast<std::uint32_t>(s);
            ++s;
        }
        // With the sentinel pushed after the loop, v's children are [first_child[v], first_child[v
        // + 1]).
        trie.first_child.push_back(static_cast<std::uint32_t>(trie.labels.size()));
        runs.clear();
        for (std::uint64_t i = s; i < e;) {
            const std::uint16_t l = labels[starts[i] + d];
            std::uint64_t j = i + 1;
            while (j < e && labels[starts[j] + d] == l) ++j;
            runs.push_back({l, i, j});
            i = j;
        }
        // Labels rank by frequency, not by byte value, so runs from byte-sorted keys may come out
        // of label order.
        std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.label < b.label; });
        for (const Run& r : runs) {
            trie.labels.push_back(r.label);
            trie.ids.push_back(Trie::NO_ID);
            pending.push_back({r.s, r.e, d + 1});
        }
    }
    trie.first_child.push_back(static_cast<std::uint32_t>(trie.labels.size()));
    return trie;
}

}  // namespace

Result<DoubleArrayIndex> DoubleArrayIndex::build(std::vector<std::string_view> keys, Placement placement) {
    // greater_equal finds the first pair that is not strictly ascending. When none exists, the
    // keys are already sorted and distinct, and the sort is skipped.
    if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end()) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return build_ranked(keys, placement);
}

Result<DoubleArrayIndex> DoubleArrayIndex::build_ranked(std::span<const std::string_view> keys, Placement placement) {
    const std::uint64_t n = keys.size();
    if (n > MAX_KEYS) return IndexError::format(TOO_MANY_KEYS);
    // Sorted order puts the empty key first, so it gets id 0.
    const bool has_empty = n > 0 && keys[0].empty();

    Characters characters = decode(keys);
    QM_TRY_ASSIGN(const LabelCode code, label_code(characters.chars));
    std::vector<std::uint16_t> label_strings(characters.chars.size());
    for (std::size_t i = 0; i < label_strings.size(); ++i) label_strings[i] = code.by_char[characters.chars[i]];
    // The buffer is emptied after its last read, so it need not live through placement.
    characters.chars = {};

    const Trie trie = build_trie(characters.starts, label_strings, n, has_empty);
    label_strings = {};
    characters.starts = {};

    const bool avx2 = placement == Placement::Avx2 || (placement == Placement::Auto && has_avx2());
    QM_INVARIANT(!avx2 || has_avx2(), "the AVX2 placement runs only where the processor has AVX2");
    QM_TRY_ASSIGN(const std::vector<std::uint32_t> bases, avx2 ? place_avx2(trie, code.L) : place_with(trie, code.L));

    const std::uint32_t L = code.L;
    std::uint64_t S = 0;
    // The highest slot written is the largest base plus the largest label, so S is one more: M = 5
    // and L = 3 give S = 9. L = 0 leaves S = 0, as the loader demands.
    if (L > 0) {
        const std::uint64_t M = *std::max_element(bases.begin(), bases.end());
        if (M + L > MAX_SLOTS - 1) return IndexError::format(TOO_MANY_SLOTS);
        S = M + L + 1;
    }
    const std::uint64_t C = code.table.size();
    const std::uint64_t P = code.supplementary.size();
    const std::uint64_t len = HEADER_LEN + 8 * S + 2 * C + 8 * P;
    Pages<std::uint8_t> pages = Pages<std::uint8_t>::allocate(len);
    // Slots that no child lands on stay all-zero words, which the slot check accepts and no walk
    // matches.
    std::memset(pages.data(), 0, len);
    std::uint8_t* out = pages.data();

    std::uint8_t* slots = out + HEADER_LEN;
    // Each child is written at its parent's base plus its label. The word holds that label for the
    // walk's check, along with its flags, id and own base.
    for (std::size_t v = 0; v < trie.node_count(); ++v) {
        for (std::uint32_t c = trie.first_child[v]; c < trie.first_child[v + 1]; ++c) {
            const bool final = trie.ids[c] != Trie::NO_ID;
            const bool leaf = trie.child_count(c) == 0;
            blob::put_u64(slots + 8 * (std::uint64_t{bases[v]} + trie.labels[c]),
                          slot_word(trie.labels[c], final, trie.ids[c], leaf, bases[c]));
        }
    }
    std::uint8_t* table = slots + 8 * S;
    for (std::uint64_t c = 0; c < C; ++c) blob::put_u16(table + 2 * c, code.table[c]);
    std::uint8_t* supplementary = table + 2 * C;
    for (std::uint64_t j = 0; j < P; ++j) {
        blob::put_u32(supplementary + 8 * j, code.supplementary[j].character);
        blob::put_u32(supplementary + 8 * j + 4, code.supplementary[j].label);
    }

    // The header comes last because its hash covers all the bytes after it.
    BDA1.encode(std::span<std::uint8_t>(out, HEADER_LEN),
                {n, has_empty ? 0 : NO_EMPTY_KEY, S, C, P, L, blob::hash_block(out + HEADER_LEN, len - HEADER_LEN)});
    // verify is false because the payload hash was just computed; the other load checks still run.
    return from_shared(SharedBytes::from_pages(std::move(pages)), false);
}

}  // namespace quembrel
