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
    std::uint64_t decided = UNDECIDED;  // a boundary the prefix test settled
    ties::Boundary boundary;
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
    const std::uint64_t limit = std::min({end, start + 128, size});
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
    // A character-coded dictionary with a raw route routes the raw keys, as
    // the single lookup does; any other routes the coded keys.
    const bool raw = coded && d.raw_route_table.has_value();
    const std::span<const std::uint64_t> route = raw ? std::span<const std::uint64_t>(d.raw_route_table->words)
                                                     : std::span<const std::uint64_t>(d.head_words);
    const std::uint64_t offset = raw ? d.raw_route_table->prefix_len : d.head_prefix;

    // Stage 2: the prefix test settles keys outside the shared prefix; the
    // others take their word for the search. A key that is not exact is
    // absent whatever its stand-in finds: it skips the search.
    std::array<std::uint64_t, GROUP> words, below;
    std::array<std::uint8_t, GROUP> searched;
    std::size_t open = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Slot& s = slots[i];
        if (!s.exact) {
            s.decided = 0;
            continue;
        }
        const ByteView q = raw ? as_bytes(keys[i]) : key_of(i);
        if (const std::optional<std::uint64_t> settled = raw ? d.raw_prefix_boundary(q) : d.prefix_boundary(q)) {
            s.decided = *settled;
            continue;
        }
        words[open] = query_word(q, offset);
        searched[open++] = static_cast<std::uint8_t>(i);
    }
    // Stage 3: the word searches, stepped together.
    words_below_each(route, open, words.data(), below.data());
    // Stage 4: the block boundary from the word search.
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].decided != UNDECIDED) slots[i].boundary = {slots[i].decided};
    }
    for (std::size_t k = 0; k < open; ++k) {
        Slot& s = slots[searched[k]];
        const ByteView q = key_of(searched[k]);
        s.boundary = raw ? ties::Boundary{d.raw_boundary(q, below[k], words[k])}
                         : d.word_boundary(q, below[k], words[k]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        QM_INVARIANT(slots[i].boundary.boundary <= blocks, "a boundary lies within the blocks");
        if (slots[i].exact && slots[i].boundary.boundary > 0) prefetch_offset(d.block_offsets, slots[i].boundary.boundary);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].exact && slots[i].boundary.boundary > 0) prefetch_block(d, slots[i].boundary.boundary, blocks);
    }

    // Stage 7: the in-block search, in its two steps: the head test and the
    // choice of microblock for every key, a prefetch of each chosen entry
    // run, then the scans of the entry runs.
    std::array<InBlock, GROUP> at;
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].exact) at[i] = d.enter_block(slots[i].boundary, key_of(i));
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!slots[i].exact || at[i].done) continue;
        const ByteView run = d.entry_run(at[i].block, at[i].micro).bytes;
        for (std::size_t b = 0; b < std::min<std::size_t>(run.size(), 128); b += 64) prefetch(run.data() + b);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!slots[i].exact) {
            out[i] = ABSENT;
            continue;
        }
        const Lookup found = d.finish_block(at[i], key_of(i));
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
