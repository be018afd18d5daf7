// The transducer's byte format, shared by its writer and every reader.
//
// A transducer is a 16-byte header (u64 version, u64 type), its nodes written
// children first and the root last, and a footer (u64 key count, u64 root
// address, and from version 3 a u32 masked CRC-32C of everything before it).
// A node's address is the offset of its last byte, the state byte; the rest of
// the node lies below it, so a node is decoded downward from its address.
// Address 0 stands for the final node with no transitions and no output,
// which is never written. Transition targets are stored as deltas from the
// base (lowest byte) of the node that holds them; every target lies below.
//
// State byte, by its top two bits:
//   11  one transition, output 0, to the node just below this one
//   10  one transition with a pack byte, delta and optional output
//   0F  any number of transitions (F = final), with the count in the low six
//       bits or, when they are 0, in a count byte (1 meaning 256)
// The one-transition kinds name their input through a 63-entry table of
// common bytes (index 1 to 63) or store it in the byte below (index 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/index_error.hpp"

namespace quembrel::vandrel {

inline constexpr std::uint64_t VERSION = 3;        // written; 1 to 3 are read
inline constexpr std::uint64_t EMPTY_ADDRESS = 0;  // the unwritten final node
inline constexpr std::uint64_t NONE_ADDRESS = 1;   // the builder's "no address yet"
inline constexpr std::size_t HEADER_BYTES = 16;
inline constexpr std::size_t MIN_BYTES = 36;       // header, counts, checksum
inline constexpr std::size_t INDEX_BYTES = 256;    // transition index of a large node
inline constexpr std::size_t INDEX_ABOVE = 32;     // nodes with more transitions carry it

inline constexpr std::uint8_t STATE_ONE_NEXT = 0xC0;
inline constexpr std::uint8_t STATE_ONE = 0x80;
inline constexpr std::uint8_t STATE_FINAL = 0x40;

// The 63 common input bytes, index 1 first.
inline constexpr std::string_view COMMON_INPUTS =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(COMMON_INPUTS.size() == 63, "the state byte names 63 common inputs");

// Entry i (1 to 63) is the byte index i stands for; entry 0 is never read.
inline constexpr std::array<std::uint8_t, 64> COMMON_INPUT_BYTES = [] {
    std::array<std::uint8_t, 64> t{};
    for (std::size_t i = 0; i < COMMON_INPUTS.size(); ++i) t[i + 1] = static_cast<std::uint8_t>(COMMON_INPUTS[i]);
    return t;
}();

// The index a byte is packed as, or 0 when it is stored.
inline constexpr std::array<std::uint8_t, 256> COMMON_INPUT_INDEX = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < COMMON_INPUTS.size(); ++i) {
        t[static_cast<std::uint8_t>(COMMON_INPUTS[i])] = static_cast<std::uint8_t>(i + 1);
    }
    return t;
}();

// Bytes a value takes when packed: the smallest k with v < 2^(8k), 1 for 0.
constexpr unsigned pack_size(std::uint64_t v) noexcept {
    unsigned k = 1;
    while (k < 8 && (v >> (8 * k)) != 0) ++k;
    return k;
}

// A key as the transducer's messages show it: the text when it is UTF-8,
// else its byte values as a list ("[255, 0]").
std::string format_bytes(std::span<const std::uint8_t> key);

// The transducer's errors. Every one reads "FST error" (or "I/O error") as
// text; its description is the FstError's detail.
namespace errors {
IndexError version_mismatch(std::uint64_t expected, std::uint64_t found);
IndexError malformed(std::uint64_t size);
IndexError checksum_differs(std::uint32_t expected, std::uint32_t found);
IndexError no_checksum();
IndexError key_repeated(std::span<const std::uint8_t> key);
IndexError key_out_of_order(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key);
// An I/O failure met while writing a transducer: an Fst error, never Io.
IndexError io(const IndexError& cause);
}  // namespace errors

// Which failure an Fst error was (Unspecified for other variants).
FstError::Cause fst_cause(const IndexError& e) noexcept;

}  // namespace quembrel::vandrel
