/*
 * Computes CRC-32C continuations in two ways that must give equal results. One is a sixteen-table
 * slicing loop that folds 16 bytes into the register per step. The other, on x86-64, uses the
 * SSE4.2 crc32 instruction eight bytes at a time, chosen by a processor check cached on first use.
 * Both public entry points invert the value on entry and on exit, so callers pass and get finished
 * CRCs and can chain calls over consecutive chunks.
 */
#include "transducer/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quembrel::vandrel {

namespace {

constexpr std::uint32_t POLY = 0x82f63b78u;  // the Castagnoli polynomial, reflected

using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

// Table 0 is the byte-wise table; table j advances a byte through j more zero bytes.
constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Eight reflected rounds: after each shift the low bit that fell out decides whether POLY
        // is XORed in.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t j = 1; j < 16; ++j) {
        // Pushes table j-1's entry through one more zero byte: its low byte indexes table 0 and
        // the rest shifts down eight bits.
        for (std::uint32_t i = 0; i < 256; ++i) t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xff];
    }
    return t;
}

constexpr Tables TABLES = make_tables();

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    // Assembled byte by byte, so the little-endian order the reflected tables expect holds on any
    // host.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The register (already inverted) over the bytes.
std::uint32_t tables_update(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    const auto& t = TABLES;
    while (n >= 16) {
        // The 32-bit register meets only the first four bytes; byte 0, with fifteen bytes after
        // it, goes through t[15], byte 15 through t[0].
        const std::uint32_t a = load_le32(p) ^ c;
        const std::uint32_t b = load_le32(p + 4);
        const std::uint32_t d = load_le32(p + 8);
        const std::uint32_t e = load_le32(p + 12);
        c = t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^ t[12][a >> 24] ^
            t[11][b & 0xff] ^ t[10][(b >> 8) & 0xff] ^ t[9][(b >> 16) & 0xff] ^ t[8][b >> 24] ^
            t[7][d & 0xff] ^ t[6][(d >> 8) & 0xff] ^ t[5][(d >> 16) & 0xff] ^ t[4][d >> 24] ^
            t[3][e & 0xff] ^ t[2][(e >> 8) & 0xff] ^ t[1][(e >> 16) & 0xff] ^ t[0][e >> 24];
        p += 16;
        n -= 16;
    }
    while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t sse42_update(std::uint32_t c, const std::uint8_t* p,
                                                             std::size_t n) noexcept {
    std::uint64_t c64 = c;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // The 64-bit form keeps the CRC in the low half, so the truncation below loses nothing.
        c64 = _mm_crc32_u64(c64, w);
        p += 8;
        n -= 8;
    }
    std::uint32_t c32 = static_cast<std::uint32_t>(c64);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

bool has_sse42() noexcept {
    // A function-local static, so the processor query runs once per process.
    static const bool yes = __builtin_cpu_supports("sse4.2");
    return yes;
}
#endif

}  // namespace

std::uint32_t crc32c_extend_portable(std::uint32_t crc, const std::uint8_t* data, std::size_t n) noexcept {
    // The inner ~ undoes the previous result's final inversion and the outer one reapplies it; for
    // crc 0 the register starts at all ones.
    return ~tables_update(~crc, data, n);
}

std::uint32_t crc32c_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t n) noexcept {
#if defined(__x86_64__)
    if (has_sse42()) return ~sse42_update(~crc, data, n);
#endif
    return crc32c_extend_portable(crc, data, n);
}

}  // namespace quembrel::vandrel
