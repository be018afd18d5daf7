#include "dict/batch_lookup.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "dict/bits.hpp"
#include "dict/scan.hpp"
#include "storage/utf8.hpp"

namespace quembrel::dict_index {

namespace {

constexpr std::uint64_t UNDECIDED = ~std::uint64_t{0};

inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 0, 3);
#else
    (void)p;
#endif
}

// Per-key state of one group, on the stack.
struct Slot {
    std::uint64_t begin = 0, end = 0;  // the coded key in the scratch buffer (character code only)
    bool exact = true;
    std::uint64_t decided = UNDECIDED;
    std::uint64_t word = 0;
    std::uint64_t lo_pos = 0, lo_size = 0;  // first head word not below the word
    std::uint64_t hi_pos = 0, hi_size = 0;  // first head word above it
    std::uint64_t boundary = 0;
};

// Stage 1: every key of the group coded back to back into the scratch
// buffer; a key with a character without a code (or, from bytes, a key
// that is not UTF-8) is not exact and keeps an empty span.
void probe(const CharCode& code, std::span<const std::string_view> keys, bool any_bytes,
           std::array<Slot, GROUP>& slots, std::vector<std::uint8_t>& buf) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Slot& s = slots[i];
        s.begin = s.end = at;
        if (any_bytes && !utf8::is_valid(keys[i])) {
            s.exact = false;
            continue;
        }
        const std::uint64_t room = 2 * static_cast<std::uint64_t>(keys[i].size());
        if (buf.size() < at + room) buf.resize(std::max<std::uint64_t>(at + room, 2 * buf.size()));
        const auto [outcome, len] = code.probe_into(as_bytes(keys[i]), buf.data() + at);
        QM_INVARIANT(len <= room, "a probe stays inside the room it was given");
        if (outcome == Probe::Exact) {
            s.end = at + len;
            at = s.end;
        } else {
            s.exact = false;
        }
    }
}

// Stage 3: the two halving searches of every key, one step of each per
// round; the number of rounds depends on the block count alone. The steps
// select rather than branch: which way a search goes is data, not a pattern.
void search_words(std::span<const std::uint64_t> words, std::size_t count, std::array<Slot, GROUP>& slots) {
    const unsigned rounds = bit_length(words.size()) + 1;
    const std::uint64_t* w = words.data();
    for (unsigned r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < count; ++i) {
            Slot& s = slots[i];
            if (s.lo_size != 0) {
                const std::uint64_t half = s.lo_size / 2, mid = s.lo_pos + half;
                const bool right = w[mid] < s.word;
                s.lo_pos = right ? mid + 1 : s.lo_pos;
                s.lo_size = right ? s.lo_size - half - 1 : half;
            }
            if (s.hi_size != 0) {
                const std::uint64_t half = s.hi_size / 2, mid = s.hi_pos + half;
                const bool right = w[mid] <= s.word;
                s.hi_pos = right ? mid + 1 : s.hi_pos;
                s.hi_size = right ? s.hi_size - half - 1 : half;
            }
        }
    }
}

// Stage 5: the anchor and the packed delta of block b - 1's offset.
void prefetch_offset(const Offsets& offsets, std::uint64_t b) {
    const std::uint64_t i = b - 1;
    const std::uint64_t anchor = (i >> offsets.shift) * 8;
    if (anchor < offsets.anchors.size()) prefetch(offsets.anchors.data() + anchor);
    const std::uint64_t delta = i * offsets.width / 8;
    if (delta < offsets.packed.size()) prefetch(offsets.packed.data() + delta);
}

// Stage 6: the first cache lines (at most 512 bytes) of block b - 1.
void prefetch_block(const DictIndex& d, std::uint64_t b, std::uint64_t blocks) {
    const std::uint64_t size = d.entries.size();
    const std::uint64_t start = d.block_offsets.value(b - 1);
    const std::uint64_t end = b == blocks ? size : d.block_offsets.value(b);
    const std::uint64_t limit = std::min({end, start + 512, size});
    for (std::uint64_t at = start; at < limit; at += 64) prefetch(d.entries.data() + at);
}

}  // namespace

void lookup_group(const DictIndex& d, std::span<const std::string_view> keys, bool any_bytes, std::uint64_t* out,
                  BatchScratch& scratch) {
    QM_INVARIANT(keys.size() <= GROUP, "a group holds at most 32 keys");
    const std::size_t count = keys.size();
    const std::uint64_t blocks = d.blocks();
    QM_INVARIANT(d.head_words.size() == blocks, "one head word per block");
    std::array<Slot, GROUP> slots;
    const bool coded = d.char_code.has_value();
    if (coded) probe(*d.char_code, keys, any_bytes, slots, scratch.coded);
    auto key_of = [&](std::size_t i) -> ByteView {
        if (!coded) return as_bytes(keys[i]);
        const Slot& s = slots[i];
        QM_INVARIANT(s.begin <= s.end && s.end <= scratch.coded.size(), "a coded key lies in its buffer");
        return ByteView(scratch.coded).subspan(s.begin, s.end - s.begin);
    };

    // Stage 2: the head-prefix test settles keys outside the shared prefix;
    // the others take their head word and open both searches.
    for (std::size_t i = 0; i < count; ++i) {
        Slot& s = slots[i];
        if (!s.exact) {
            s.decided = 0;  // absent whatever it finds: skip the search
            continue;
        }
        const ByteView q = key_of(i);
        if (const std::optional<std::uint64_t> settled = d.prefix_boundary(q)) {
            s.decided = *settled;
            continue;
        }
        s.word = query_word(q, d.head_prefix);
        s.lo_size = s.hi_size = blocks;
    }
    search_words(d.head_words, count, slots);

    // Stage 4: the block boundary, by the head words alone when no other
    // block's word equals the key's, else by the tie tree or the heads.
    for (std::size_t i = 0; i < count; ++i) {
        Slot& s = slots[i];
        if (s.decided != UNDECIDED) {
            s.boundary = s.decided;
        } else if (s.lo_pos == s.hi_pos) {
            s.boundary = s.hi_pos;
        } else {
            s.boundary = d.run_boundary(key_of(i), s.lo_pos, s.hi_pos);
        }
        QM_INVARIANT(s.boundary <= blocks, "a boundary lies within the blocks");
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].boundary > 0) prefetch_offset(d.block_offsets, slots[i].boundary);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].boundary > 0) prefetch_block(d, slots[i].boundary, blocks);
    }

    // Stage 7 (and 8: a key that was not exact is absent, whatever its
    // empty stand-in found).
    for (std::size_t i = 0; i < count; ++i) {
        const Slot& s = slots[i];
        if (!s.exact) {
            out[i] = ABSENT;
            continue;
        }
        const Lookup found = d.locate_in(s.boundary, key_of(i));
        out[i] = found.found ? found.position : ABSENT;
    }
}

std::vector<std::optional<std::uint64_t>> ids_of(const DictIndex& d, std::span<const std::string_view> keys) {
    std::vector<std::uint64_t> ids(keys.size());
    ids_into(d, keys.size(), [&keys](std::size_t i) { return keys[i]; }, std::span<std::uint64_t>(ids), false);
    std::vector<std::optional<std::uint64_t>> out(keys.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != ABSENT) out[i] = ids[i];
    }
    return out;
}

}  // namespace quembrel::dict_index
