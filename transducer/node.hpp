// One node of a transducer, decoded on demand from its state byte downward.
//
// Decoding proves that every byte the node spans lies inside the transducer
// and that its pack widths are at most 8; reading a transition proves that its
// target does not fall below the transducer's first byte. A node that breaks
// either (possible only in damaged or crafted bytes that no validation saw)
// stops the operation with an internal failure; nothing reads outside the bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "storage/index_error.hpp"
#include "transducer/format.hpp"

namespace quembrel::vandrel {

struct Transition {
    std::uint8_t input;
    std::uint64_t output;
    std::uint64_t target;
    friend bool operator==(const Transition&, const Transition&) = default;
};

enum class NodeKind : std::uint8_t { EmptyFinal, OneNext, One, Any };

// Little-endian integer of `width` bytes (0 to 8) at `pos`; the caller has
// proved [pos, pos + width) lies inside `len` bytes.
inline std::uint64_t read_packed(const std::uint8_t* data, std::size_t len, std::size_t pos, unsigned width) noexcept {
    if (width == 0) return 0;
    if (pos + 8 <= len) {
        std::uint64_t v;
        std::memcpy(&v, data + pos, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return width == 8 ? v : v & ((std::uint64_t{1} << (8 * width)) - 1);
    }
    std::uint64_t v = 0;
    for (unsigned k = 0; k < width; ++k) v |= std::uint64_t{data[pos + k]} << (8 * k);
    return v;
}

class Node {
public:
    // The empty final node at address 0.
    Node() noexcept = default;

    // Decodes the node whose state byte is at `address` of `bytes`.
    static Node decode(std::span<const std::uint8_t> bytes, std::uint64_t version, std::uint64_t address);

    NodeKind kind() const noexcept { return kind_; }
    std::uint64_t address() const noexcept { return address_; }
    // The node's lowest byte (0 for the empty final node).
    std::uint64_t base() const noexcept { return base_; }
    bool is_final() const noexcept { return final_; }
    std::uint64_t final_output() const noexcept { return final_output_; }
    std::size_t len() const noexcept { return count_; }
    // Whether the 256-byte transition index is present and read.
    bool has_index() const noexcept { return index_; }
    std::uint8_t pack_byte() const noexcept { return pack_; }
    unsigned delta_width() const noexcept { return tsize_; }
    unsigned output_width() const noexcept { return osize_; }

    // The number of the transition on input byte b, if there is one.
    std::optional<std::size_t> find_input(std::uint8_t b) const noexcept;

    std::uint8_t input(std::size_t i) const;
    std::uint64_t output(std::size_t i) const;
    std::uint64_t target(std::size_t i) const;
    Transition transition(std::size_t i) const { return {input(i), output(i), target(i)}; }

private:
    void check_index(std::size_t i) const;
    // The pack byte at p and the widths it gives (each at most 8).
    void read_pack(std::uint64_t p);
    std::uint64_t target_of_delta(std::uint64_t delta) const;

    const std::uint8_t* data_ = nullptr;  // the transducer's first byte
    std::size_t len_ = 0;                 // the transducer's length
    std::uint64_t address_ = 0;
    std::uint64_t base_ = 0;
    std::uint64_t pack_pos_ = 0;  // offset of the pack byte (any-transition and one-transition)
    std::uint64_t final_output_ = 0;
    std::uint64_t one_output_ = 0;  // the single transition of the one-transition kinds
    std::uint64_t one_target_ = 0;
    std::uint16_t count_ = 0;
    NodeKind kind_ = NodeKind::EmptyFinal;
    bool final_ = true;
    bool index_ = false;
    std::uint8_t one_input_ = 0;
    std::uint8_t pack_ = 0;
    std::uint8_t tsize_ = 0;
    std::uint8_t osize_ = 0;
};

}  // namespace quembrel::vandrel
