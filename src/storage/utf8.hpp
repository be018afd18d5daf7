// UTF-8 for every layer that takes text: the validity check (the external
// sort's runs, the perfect-hash reverse lookup, the readers of keys files and
// dictionary blocks) and the decoding and encoding of scalar values that the
// transducer's automata and the string index's text results need. Decoding
// replaces every ill-formed sequence by U+FFFD, one per maximal ill-formed
// subpart (the Unicode standard's recommended practice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quembrel::utf8 {

// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing past U+10FFFF, no sequence cut short. ASCII runs are
// skipped eight bytes at a time.
bool is_valid(std::string_view bytes) noexcept;

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// The scalar value starting at `at`, and the bytes it spans; an ill-formed
// sequence gives U+FFFD over its maximal subpart (at least one byte).
struct Decoded {
    char32_t value;
    std::size_t length;
};
Decoded decode_at(std::span<const std::uint8_t> bytes, std::size_t at) noexcept;

// Every scalar value of the bytes, ill-formed parts as U+FFFD.
std::vector<char32_t> decode_lossy(std::span<const std::uint8_t> bytes);
inline std::vector<char32_t> decode_lossy(std::string_view s) {
    return decode_lossy({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Writes the 1 to 4 bytes of a scalar value into out; their count.
std::size_t encode(char32_t c, std::uint8_t out[4]) noexcept;
void append(std::string& out, char32_t c);

// The bytes as text, ill-formed parts replaced.
std::string to_text_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quembrel::utf8
