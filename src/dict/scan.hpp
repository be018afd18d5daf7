// Reading one run of a dictionary block in place: a run is a header region
// (a fit code's run header, then one fixed-width entry header per entry) and
// a code stream (each entry's suffix codes, an escaped entry's two varints at
// a byte boundary before them). A RunCursor is opened once per run; the
// in-block scans compare a query against the coded entries without decoding
// them, and the walks (key decoding, ordered iteration) move the same cursor
// one entry at a time.
//
// Nothing here reports an error or reads outside the run, the code tables or
// the phrase area: a run that does not fit its header, or whose escapes or
// codes do not fit its stream, simply ends early.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "dict/bits.hpp"
#include "dict/block.hpp"
#include "dict/codec.hpp"
#include "dict/paircode.hpp"
#include "dict/phrase.hpp"

namespace quembrel::dict_index {

// The query word at offset o: the 8 bytes of q from o, big-endian, bytes past
// the end read as zero. Head words, route words and tie-tree child words are
// query words of stored keys, so comparing two words compares the windows.
inline std::uint64_t query_word(ByteView q, std::uint64_t o) noexcept {
    if (o >= q.size()) return 0;
    return __builtin_bswap64(padded_word(q.data() + o, q.size() - static_cast<std::size_t>(o)));
}

// An entry's (shared length, suffix units).
struct EntryHeader {
    std::uint64_t shared = 0;
    std::uint64_t units = 0;
};

// One run opened for reading. The first group of fields is fixed when the
// run is opened; `decoded`, `header_bit` and `pos` move as entries are read
// one by one (advance).
struct RunCursor {
    ByteView run;
    const std::uint16_t* pairs = nullptr;  // table code
    std::uint64_t pair_count = 0;
    std::uint64_t first_header_bit = 0;
    unsigned width = 0;  // entry header bits
    std::uint64_t mask = 0;
    std::uint64_t sb = 0, lb = 0;  // fit code
    unsigned lw = 0;
    std::uint64_t length_mask = 0;
    bool fit = false;
    std::uint64_t entries = 0;
    ByteView stream;
    std::uint64_t stream_bits = 0;
    std::uint64_t capacity = 0;  // suffix units the stream can hold
    unsigned unit = 8;           // bits per suffix unit

    std::uint64_t decoded = 0;     // entries read by advance
    std::uint64_t header_bit = 0;  // the next entry header
    std::uint64_t pos = 0;         // where the next entry's data begins in the stream

    bool empty() const noexcept { return entries == 0; }

    // The raw header at a bit position of the run (zero past its end).
    std::uint64_t header_at(std::uint64_t bit) const noexcept {
        const std::uint64_t w = paircode::tail_word(run, bit / 8);
        return (w >> (bit % 8)) & mask;
    }
    // The header's pair, or none for an escape.
    bool pair_of(std::uint64_t h, EntryHeader& out) const noexcept {
        if (fit) {
            if (h == mask) return false;
            out = {sb + (h >> lw), lb + (h & length_mask)};
            return true;
        }
        if (h >= pair_count) return false;
        out = {static_cast<std::uint64_t>(pairs[h] >> 8), static_cast<std::uint64_t>(pairs[h] & 0xFF)};
        return true;
    }
};

// Opens a run of `entries` entries under a header code and a codec; an empty
// cursor when the run header does not read, a width passes 15 or the header
// region does not fit the run.
RunCursor open_run(ByteView run, const paircode::Code& code, const Codec& codec, std::uint64_t entries) noexcept;

// The two varints of an escaped entry, read from the byte boundary at or after
// a bit position of the stream: (shared, units, bit position after them).
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> escaped(ByteView stream,
                                                                                std::uint64_t bit) noexcept;

// Reads the next entry header of a cursor: its pair, with the stream position
// past any escape; false for a malformed escape or units above the capacity.
// `pos` is updated past the varints of an escape only. Inline: key decoding
// reads every header of a run through it.
inline bool read_header(const RunCursor& c, std::uint64_t header_bit, std::uint64_t& pos, EntryHeader& out) noexcept {
    if (!c.pair_of(c.header_at(header_bit), out)) [[unlikely]] {
        auto e = escaped(c.stream, std::min(pos, c.stream_bits));
        if (!e) return false;
        out = {std::get<0>(*e), std::get<1>(*e)};
        pos = std::get<2>(*e);
    }
    return out.units <= c.capacity;
}

// The result of scanning a run: index = entries at or below the query,
// matched = common prefix with the last of them (the query's length when
// found), found = entry `index` equals the query.
struct Scan {
    std::uint64_t index = 0;
    std::uint64_t matched = 0;
    bool found = false;
};

// The scan of a run: (0, matched, false) unless the cursor holds count - 1
// entries; otherwise the instance for the cursor's header kind (table or
// fit) and the codec's comparator (Symbols, Packed, Tiered), each compiled
// with both fixed so the loop carries no per-entry dispatch.
Scan scan_any(const Codec& codec, const phrase::Dict& phrases, const RunCursor& c, std::uint64_t count, ByteView q,
              std::uint64_t matched) noexcept;

// Expands one suffix (units code units from a bit position of the stream)
// onto the end of buf, at most about `size` bytes (a symbol or phrase may
// pass it); false when a code does not decode.
bool decode_into(const Codec& codec, const phrase::Dict& phrases, ByteView stream, std::uint64_t bit,
                 std::uint64_t units, std::vector<std::uint8_t>& buf, std::uint64_t size);

}  // namespace quembrel::dict_index
