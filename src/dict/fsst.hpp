// Trained symbol tables: up to 255 one-byte codes for byte strings of 1 to 8
// bytes, the code 255 being the escape for one literal byte. A dictionary
// shard codes its suffixes with one table; the phrase tier prices and trains
// with the same coding rule, so there is exactly one rule (Encoder::at) and
// every coder and pricer goes through it.
//
// The rule is deliberately not a longest-match search: per position one hash
// slot is probed for a symbol of 3 to 8 bytes, then one table entry gives the
// best symbol of 1 or 2 bytes, then the escape. Training keeps at most one
// long symbol per slot, so every long symbol of a trained table is reachable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dict/bits.hpp"

namespace quembrel::fsst {

using dict_index::ByteView;

inline constexpr std::uint8_t ESCAPE = 255;
inline constexpr std::size_t MAX_SYMBOLS = 255;
inline constexpr unsigned SLOT_BITS = 10;
inline constexpr std::size_t SLOTS = std::size_t{1} << SLOT_BITS;

// The slot of a position: its next three bytes (low 24 bits of its word).
constexpr std::size_t slot_of(std::uint64_t word) noexcept {
    return static_cast<std::size_t>(((word & 0xFFFFFF) * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS));
}

class Encoder;

class Table {
public:
    // Symbol bytes as little-endian words, zero past their length.
    std::vector<std::uint64_t> symbols;
    std::vector<std::uint8_t> lengths;

    std::size_t count() const noexcept { return symbols.size(); }

    // The serialised form must be used up exactly.
    static std::optional<Table> from_bytes(ByteView bytes);
    void write_to(std::vector<std::uint8_t>& out) const;
    std::size_t byte_len() const noexcept;

    Table head(std::size_t n) const;
    Encoder encoder() const;

    static Table train_to(std::span<const ByteView> samples, std::size_t max_symbols);

    bool operator==(const Table&) const = default;
};

// One emitted code: the code byte and the input bytes it covers.
struct Choice {
    std::uint8_t code;
    std::uint8_t length;
};

class Encoder {
public:
    struct Slot {
        std::uint64_t symbol = 0;
        std::uint64_t mask = 0;
        std::uint8_t code = 0;
        std::uint8_t length = 0;  // 0: empty
    };

    explicit Encoder(const Table& table);

    // The code the coding rule emits at a position with r >= 1 bytes left,
    // w being the padded word of those bytes. An escape is (255, 1).
    Choice at(std::uint64_t w, std::size_t r) const noexcept {
        const Slot& s = lookup_->slots[slot_of(w)];
        if (s.length != 0 && s.length <= r && (w & s.mask) == s.symbol) return {s.code, s.length};
        const std::uint16_t e = r == 1 ? lookup_->one[w & 0xFF] : lookup_->two[w & 0xFFFF];
        return {static_cast<std::uint8_t>(e), static_cast<std::uint8_t>(e >> 8)};
    }
    Choice at(ByteView text, std::size_t p) const noexcept {
        return at(dict_index::padded_word(text.data() + p, text.size() - p), text.size() - p);
    }

    // Appends the codes of one byte string; at most two bytes per input byte.
    void encode(ByteView text, std::vector<std::uint8_t>& out) const;
    // The same into a buffer of at least 2 × text.size() bytes; the bytes written.
    std::size_t encode_into(ByteView text, std::uint8_t* out) const noexcept;

private:
    struct Lookup {
        std::array<std::uint16_t, 65536> two;
        std::array<std::uint16_t, 256> one;
        std::array<Slot, SLOTS> slots;
    };
    // Shared so that copies of an encoder (one per worker) cost nothing.
    std::shared_ptr<const Lookup> lookup_;
};

// Expands coded text back to bytes; false for a code at or above the symbol
// count but below 255, or an escape without its byte. Used by tests and the
// readers of a block.
bool decode(const Table& table, ByteView codes, std::vector<std::uint8_t>& out);

}  // namespace quembrel::fsst
