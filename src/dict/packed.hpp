// Packed byte alphabets: a shard whose suffixes use few distinct byte values
// codes each byte as a fixed-width field of 1 to 8 bits. The width is the
// one that makes the shard's bytes smallest; when some bytes do not fit, the
// all-ones field escapes to a second table of extras or to the raw byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dict/bits.hpp"

namespace quembrel::packed {

using dict_index::ByteView;

inline constexpr std::uint16_t NO_CODE = 0xFFFF;
inline constexpr std::uint16_t EXTRA_BIT = 0x8000;

using Histogram = std::array<std::uint64_t, 256>;

// Fields an escaped raw byte takes after its two all-ones fields.
constexpr unsigned raw_fields(unsigned width) noexcept { return (8 + width - 1) / width; }

class Alphabet {
public:
    std::vector<std::uint8_t> alphabet;  // code i is alphabet[i]
    std::vector<std::uint8_t> extras;    // extra j is extras[j]
    std::array<std::uint16_t, 256> byte_map{};  // index, EXTRA_BIT | index, or NO_CODE
    std::uint8_t width = 0;
    std::uint64_t cost = 0;  // bits of the counted bytes at this width

    // The cheapest alphabet for a histogram; none when every count is zero.
    static std::optional<Alphabet> of(const Histogram& counts);
    // A stored alphabet, checked: width 1..8, sizes within the width, extras
    // only beside an alphabet of 2^w - 1 bytes, no byte twice.
    static std::optional<Alphabet> from_parts(unsigned width, ByteView alphabet, ByteView extras);

    std::uint64_t all_ones() const noexcept { return (1ull << width) - 1; }
    bool has_extras() const noexcept { return !extras.empty(); }

    // Fields one byte takes: 1, 2, or 2 + ceil(8 / w).
    unsigned fields_of(std::uint8_t b) const noexcept {
        const std::uint16_t e = byte_map[b];
        if (e == NO_CODE) return 2 + raw_fields(width);
        return (e & EXTRA_BIT) ? 2u : 1u;
    }
    // Appends the fields of one byte. A byte outside both tables of an
    // alphabet without extras cannot be written; the caller never has one.
    void put(dict_index::BitWriter& out, std::uint8_t b) const {
        const std::uint16_t e = byte_map[b];
        if (e < EXTRA_BIT) {
            out.put(e, width);
            return;
        }
        put_escaped(out, b);
    }
    // Reads the fields of one byte; none for an index out of range or a
    // stream that ends inside the byte's fields.
    std::optional<std::uint8_t> get(dict_index::BitReader& in) const noexcept;

private:
    void put_escaped(dict_index::BitWriter& out, std::uint8_t b) const;
    void fill_map();
};

}  // namespace quembrel::packed
