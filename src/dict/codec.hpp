// A shard's suffix codec: every entry of every block of one shard writes its
// suffix in the same code. Three kinds:
//   Symbols  one byte per unit: a symbol code of the shard's table, or 255 and
//            a literal byte;
//   Packed   fixed-width fields of a packed byte alphabet, one bit stream per
//            run's code region;
//   Tiered   one-byte symbol codes below `symbols`, two- and three-byte phrase
//            references on the lead bytes above them, 255 and a literal byte.
// The tables section of a dictionary holds one codec per shard, each behind a
// u32 length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dict/bits.hpp"
#include "dict/fsst.hpp"
#include "dict/packed.hpp"

namespace quembrel::dict_index {

// What the dictionary loader reports when a codec does not read.
inline constexpr const char* BAD_SYMBOL_TABLE = "dict: bad symbol table";

struct Codec {
    enum class Kind : std::uint8_t { Symbols = 0, Packed = 1, Tiered = 2 };

    Kind kind = Kind::Symbols;
    fsst::Table table;         // Symbols, Tiered
    packed::Alphabet alphabet; // Packed, with its byte-to-code table
    std::uint8_t symbols = 0;     // Tiered: c, the one-byte symbol codes
    std::uint8_t long_leads = 0;  // Tiered: e, the lead bytes of three-byte references

    static Codec of_symbols(fsst::Table table);
    static Codec of_packed(packed::Alphabet alphabet);
    static Codec of_tiered(fsst::Table table, std::uint8_t symbols, std::uint8_t long_leads);

    // Tiered: the number of two-byte lead bytes, J = 255 - c - e.
    unsigned short_leads() const noexcept { return 255u - symbols - long_leads; }

    // Parses one codec from exactly the given bytes.
    static std::optional<Codec> read(ByteView bytes);
    void write_to(std::vector<std::uint8_t>& out) const;
    std::size_t byte_len() const noexcept;

    // Appends the reference to a phrase id under a Tiered codec: two bytes
    // for ids below J × 256, three above.
    void put_phrase(std::vector<std::uint8_t>& out, std::uint32_t id) const;
};

// Appends the tables section: per codec a u32 length and its bytes.
void write_codecs(std::span<const Codec> codecs, std::vector<std::uint8_t>& out);
// The tables section's length without writing it.
std::uint64_t codecs_len(std::span<const Codec> codecs) noexcept;

}  // namespace quembrel::dict_index
