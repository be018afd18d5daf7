/*
 * Checks that the node at address a of a transducer's bytes, and the integers it stores below its
 * state byte, lie within the bytes. node_fits decodes the state byte's kind and count and the
 * packed widths byte, works out how far down the node reaches, and passes the stored integers to
 * deltas_fit. deltas_fit reads each little-endian integer at decreasing positions and requires
 * each one to be at most the bound.
 */
#include "string_index/fst_bounds.hpp"

#include "transducer/format.hpp"

namespace quembrel::fst_bounds {

bool deltas_fit(const std::uint8_t* bytes, std::uint64_t len, std::uint64_t pos, std::uint64_t count,
                std::uint64_t width, std::uint64_t bound) noexcept {
    if (width == 0) return pos <= len;
    if (width > 8) return false;
    std::uint64_t p = pos;
    // The i == 0 test makes a count of zero still read one integer.
    for (std::uint64_t i = 0; i == 0 || i < count; ++i) {
        if (i > 0) {
            if (p < width) return false;  // the next integer would start below byte 0
            p -= width;
        }
        if (p > len || width > len - p) return false;
        std::uint64_t v = 0;
        for (std::uint64_t k = 0; k < width; ++k) v |= std::uint64_t{bytes[p + k]} << (8 * k);
        if (v > bound) return false;
    }
    return true;
}

bool node_fits(std::span<const std::uint8_t> bytes, std::uint64_t version, std::uint64_t a) noexcept {
    const std::uint8_t* d = bytes.data();
    const std::uint64_t len = bytes.size();
    if (a == 0 || a >= len) return false;
    const std::uint8_t s = d[a];
    const unsigned k = s >> 6;
    const unsigned m = s & 0x3F;
    const std::uint64_t h = m == 0 ? 2 : 1;
    // Kind 3 needs only room for its header below the state byte, which is two bytes when m is 0.
    if (k == 3) return m == 0 ? a > 1 : a > 0;
    if (a < h) return false;
    const std::uint8_t pack = d[a - h];
    const std::uint64_t t = pack >> 4;
    const std::uint64_t o = pack & 0x0F;
    if (k == 2) {
        if (t < 1 || t > 8 || o > 8) return false;
        if (h + t + o > a) return false;
        return deltas_fit(d, len, a - (m == 0 ? 1 : 0) - t - 1, 1, t, a - h - t - o);
    }
    std::uint64_t n = m;
    if (m == 0) {
        n = d[a - 1];
        // A stored count of 1 stands for 256: m = 0 with d[a-1] = 1 gives n = 256.
        if (n == 1) n = 256;
    }
    if (o > 8) return false;
    if (n == 0) return true;
    if (t < 1 || t > 8) return false;
    const std::uint64_t x = version >= 2 && n > vandrel::INDEX_ABOVE ? vandrel::INDEX_BYTES : 0;
    const std::uint64_t f = (s & vandrel::STATE_FINAL) != 0 ? o : 0;
    // Every term is small (n <= 256, widths <= 8): no overflow.
    const std::uint64_t span = h + n + f + x + n * (t + o);
    if (span > a) return false;
    const std::uint64_t below = (m == 0 ? 1 : 0) + n + t + x + 1;
    if (below > a) return false;
    return deltas_fit(d, len, a - below, n, t, a - span);
}

}  // namespace quembrel::fst_bounds
