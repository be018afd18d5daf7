/*
 * Checks, decodes and re-encodes UTF-8. is_valid and decode_at use the same table of lead bytes
 * and the same narrowed range for the second byte, so bytes that is_valid accepts decode with no
 * U+FFFD from an ill-formed part. decode_lossy and to_text_lossy both walk the bytes with
 * decode_at, which always advances at least one byte. to_text_lossy copies well-formed sequences
 * as they stand and writes U+FFFD through append and encode.
 */
#include "storage/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quembrel::utf8 {

bool is_valid(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Most keys are ASCII: skip eight such bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            // A high bit in any of the eight bytes stops the skip with i still at the word's
            // start, so the byte-by-byte scan below finds the offending byte.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Only the second byte's range depends on the lead; each later byte only needs the
        // 10xxxxxx pattern. For example E0 A0 80 passes, while E0 9F BF is refused as overlong.
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;       // no overlong forms
            else if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;       // no overlong forms
            else if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            // 80..BF, C0, C1 and F5..FF can never start a sequence.
            return false;
        }
        // A sequence cut short by the end, such as a lone E2 as the last byte, fails here before
        // anything past n is read.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

// `at` must be below bytes.size(), since the lead byte is read unchecked. The returned length
// counts the bytes consumed, so an ill-formed sequence stops just before the first byte that does
// not fit, and that byte starts the next decode.
Decoded decode_at(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    const std::uint8_t b0 = bytes[at];
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {REPLACEMENT, 1};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // Running out of bytes ends the maximal subpart: E2 82 at the end gives U+FFFD with length
        // 2.
        if (at + len >= bytes.size()) return {REPLACEMENT, len};
        const std::uint8_t b = bytes[at + len];
        if (b < lo || b > hi) return {REPLACEMENT, len};
        // From the third byte on, the full range 80..BF is allowed again.
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (b & 0x3F);
        ++len;
    }
    return {value, len};
}

std::vector<char32_t> decode_lossy(std::span<const std::uint8_t> bytes) {
    std::vector<char32_t> out;
    // Each value takes at least one byte, so this reserve is an upper bound.
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode_at(bytes, at);
        out.push_back(d.value);
        at += d.length;
    }
    return out;
}

// The length is chosen by the value's size alone. For example U+20AC gives E2 82 AC.
std::size_t encode(char32_t c, std::uint8_t out[4]) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<std::uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

void append(std::string& out, char32_t c) {
    std::uint8_t b[4];
    const std::size_t n = encode(c, b);
    out.append(reinterpret_cast<const char*>(b), n);
}

std::string to_text_lossy(std::span<const std::uint8_t> bytes) {
    const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Nearly always well-formed: then the text is the bytes, checked at word speed.
    if (is_valid(whole)) return std::string(whole);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode_at(bytes, at);
        if (d.value == REPLACEMENT) {  // also a well-formed U+FFFD: the same bytes
            append(out, REPLACEMENT);
        } else {
            // A well-formed sequence is copied byte for byte rather than re-encoded.
            out.append(reinterpret_cast<const char*>(bytes.data() + at), d.length);
        }
        at += d.length;
    }
    return out;
}

}  // namespace quembrel::utf8
