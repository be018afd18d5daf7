#include "string_index/fst_walk.hpp"

#include <cstring>

#include "storage/index_error.hpp"
#include "string_index/string_index.hpp"
#include "transducer/format.hpp"
#include "transducer/node.hpp"

namespace quembrel {

namespace fst_walk {

namespace {

[[noreturn]] void outside() { internal_failure("fst node lies outside the transducer bytes"); }

// An any-transition node's layout, proved to lie inside the bytes.
struct Many {
    std::uint64_t count;
    std::uint64_t pack;     // offset of the pack byte
    std::uint64_t index;    // 256 when the transition index is present, else 0
    unsigned tsize;
    unsigned osize;
    std::uint64_t base;
};

Many many_at(const std::uint8_t* d, std::uint64_t a, std::uint8_t state, std::uint64_t threshold) {
    Many m{};
    std::uint64_t head = 1;
    m.count = state & 0x3F;
    if (m.count == 0) {
        if (a < 2) outside();
        m.count = d[a - 1] == 1 ? 256 : d[a - 1];
        head = 2;
    }
    m.pack = a - head;
    m.tsize = d[m.pack] >> 4;
    m.osize = d[m.pack] & 0x0F;
    if (m.tsize > 8 || m.osize > 8) internal_failure("fst pack width above 8 bytes");
    m.index = m.count > threshold ? vandrel::INDEX_BYTES : 0;
    const std::uint64_t f = (state & vandrel::STATE_FINAL) ? m.osize : 0;
    const std::uint64_t below = m.index + m.count * (1 + std::uint64_t{m.tsize} + m.osize) + f;
    if (m.pack < below) outside();
    m.base = m.pack - below;
    return m;
}

std::uint64_t target_of(std::uint64_t base, std::uint64_t delta) {
    if (delta == 0) return 0;
    if (delta > base) internal_failure("fst transition points below the transducer's first byte");
    return base - delta;
}

}  // namespace

std::optional<Arc> Walker::step(std::uint64_t a, std::uint8_t c) const {
    if (a == 0) return std::nullopt;
    const std::uint8_t* d = bytes.data();
    const std::size_t len = bytes.size();
    if (a >= len) outside();
    const std::uint8_t state = d[a];
    const std::uint8_t low = state & 0x3F;
    if (state >= 0x80) {
        if (low == 0 && a < 1) outside();
        const std::uint8_t input = low != 0 ? vandrel::COMMON_INPUT_BYTES[low] : d[a - 1];
        const std::uint64_t head = low != 0 ? 1 : 2;
        if (state >= vandrel::STATE_ONE_NEXT) {  // to the node just below
            const std::uint64_t base = a + 1 - head;
            if (base < 1) internal_failure("fst transition points below the transducer's first byte");
            if (input != c) return std::nullopt;
            return Arc{base - 1, 0};
        }
        if (a < head) outside();
        const std::uint64_t p = a - head;
        const unsigned tsize = d[p] >> 4;
        const unsigned osize = d[p] & 0x0F;
        if (tsize > 8 || osize > 8) internal_failure("fst pack width above 8 bytes");
        if (p < std::uint64_t{tsize} + osize) outside();
        if (input != c) return std::nullopt;
        const std::uint64_t base = p - tsize - osize;
        const std::uint64_t delta = vandrel::read_packed(d, len, p - tsize, tsize);
        return Arc{target_of(base, delta), vandrel::read_packed(d, len, base, osize)};
    }
    const Many m = many_at(d, a, state, index_threshold);
    if (m.count == 0) return std::nullopt;
    std::uint64_t i;
    if (m.index) {
        i = d[m.pack - vandrel::INDEX_BYTES + c];
        if (i >= m.count) return std::nullopt;
    } else {
        const std::uint8_t* lowest = d + m.pack - m.count;
        const void* hit = std::memchr(lowest, c, m.count);
        if (!hit) return std::nullopt;
        i = m.count - 1 - static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - lowest);
    }
    const std::uint64_t inputs = m.pack - m.index - m.count;
    const std::uint64_t delta = vandrel::read_packed(d, len, inputs - (i + 1) * m.tsize, m.tsize);
    const std::uint64_t output =
        vandrel::read_packed(d, len, inputs - m.count * m.tsize - (i + 1) * m.osize, m.osize);
    return Arc{target_of(m.base, delta), output};
}

std::optional<std::uint64_t> Walker::final_output(std::uint64_t a) const {
    if (a == 0) return 0;
    const std::uint8_t* d = bytes.data();
    if (a >= bytes.size()) outside();
    const std::uint8_t state = d[a];
    if (state >= 0x80 || !(state & vandrel::STATE_FINAL)) return std::nullopt;
    const Many m = many_at(d, a, state, index_threshold);
    return vandrel::read_packed(d, bytes.size(), m.base, m.osize);
}

}  // namespace fst_walk

std::optional<std::uint64_t> StringIndex::id(std::span<const std::uint8_t> key) const {
    const fst_walk::Walker w{transducer_.bytes(), index_threshold_};
    std::uint64_t address = root_;
    std::uint64_t sum = 0;
    for (const std::uint8_t c : key) {
        const auto arc = w.step(address, c);
        if (!arc) return std::nullopt;
        if (__builtin_add_overflow(sum, arc->output, &sum)) return std::nullopt;
        address = arc->target;
    }
    const auto out = w.final_output(address);
    if (!out) return std::nullopt;
    if (__builtin_add_overflow(sum, *out, &sum)) return std::nullopt;
    return sum;
}

}  // namespace quembrel
