// CRC-32C (Castagnoli, reflected polynomial 0x82f63b78, register preset to all
// ones and inverted at the end) and the masked form a transducer stores in its
// footer. The portable path slices 16 bytes at a time through sixteen tables;
// on x86-64 processors with SSE4.2 the crc32 instruction gives the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quembrel::vandrel {

// The CRC-32C of `crc`'s message continued over the bytes (0 for no bytes).
std::uint32_t crc32c_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t n) noexcept;
// The same through the tables alone, whatever the processor offers.
std::uint32_t crc32c_extend_portable(std::uint32_t crc, const std::uint8_t* data, std::size_t n) noexcept;

inline std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept {
    return crc32c_extend(0, bytes.data(), bytes.size());
}

// The stored form: rotated left by 17 bits, then 0xa282ead8 added modulo 2^32,
// so that a CRC computed over bytes that embed CRCs does not degenerate.
constexpr std::uint32_t mask_checksum(std::uint32_t crc) noexcept {
    return ((crc << 17) | (crc >> 15)) + 0xa282ead8u;
}

// The running checksum of a transducer writer: every byte it passes on.
class CheckSummer {
public:
    void update(const std::uint8_t* data, std::size_t n) noexcept { crc_ = crc32c_extend(crc_, data, n); }
    // The CRC-32C of everything seen so far (0 for nothing).
    std::uint32_t value() const noexcept { return crc_; }
    std::uint32_t masked() const noexcept { return mask_checksum(crc_); }

private:
    std::uint32_t crc_ = 0;
};

}  // namespace quembrel::vandrel
