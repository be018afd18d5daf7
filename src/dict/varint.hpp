// Unsigned LEB128 varints: the dictionary's character code, pair codes and
// wide pairs all store counts this way, and every reader goes through the one
// decoder below so that a hostile length is refused in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quembrel::dict_index {

// At most ten bytes: the tenth may carry only bit 63.
inline constexpr std::size_t MAX_VARINT_BYTES = 10;

// One value from the start of the bytes and the bytes after it; none when the
// bytes end inside the value or a tenth byte carries more than bit 63.
// Superfluous zero groups are accepted, as older writers may have left them.
inline std::optional<std::pair<std::uint64_t, std::span<const std::uint8_t>>> get_varint(
    std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t value = 0;
    const std::size_t limit = bytes.size() < MAX_VARINT_BYTES ? bytes.size() : MAX_VARINT_BYTES;
    for (std::size_t i = 0; i < limit; ++i) {
        const std::uint8_t b = bytes[i];
        if (i == MAX_VARINT_BYTES - 1 && b > 1) return std::nullopt;
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) return std::pair{value, bytes.subspan(i + 1)};
    }
    return std::nullopt;
}

// The number of bytes put_varint writes for v.
constexpr std::size_t varint_len(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Appends the shortest encoding of v.
inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace quembrel::dict_index
