// Single-key evaluation past level 0: later levels, tail, remap.
#include "hashing/mphf/mphf.hpp"

namespace quembrel {

namespace mphf {

std::uint64_t wrapped(std::uint64_t a, std::uint64_t b) noexcept { return a - b; }

}  // namespace mphf

std::uint64_t Level::decoded_value(std::uint64_t x, std::uint8_t b) const noexcept {
    // Mode bits m: the low 8 - m bits of b are the offset, the top m bits
    // choose which byte of x the window starts from.
    const unsigned offset_bits = 8 - mode_bits;
    const std::uint64_t offset = b & ((1u << offset_bits) - 1);
    const unsigned rotation = 8 * (static_cast<unsigned>(b) >> offset_bits);
    const std::uint64_t d = ((x >> rotation) + (offset << shift)) & (slice - 1);
    return place(x, d);
}

std::uint64_t V2::extension_position(std::uint64_t h) const noexcept {
    std::uint64_t sum = 0;
    std::uint64_t j = 1;
    for (const Level& level : later_levels) {
        const std::uint64_t x = mphf::level_hash(h, j++);
        const std::uint8_t b = level.seed_of(x);
        if (b != 0) return sum + level.slot(x, b);
        sum += level.slots;
    }
    if (tail_buckets == 0) return NO_POSITION;
    const std::uint64_t a = mphf::splitmix(h ^ tail_seed);
    const std::uint64_t pilot = tail_pilots[mphf::fastrange(a, tail_buckets)];
    return sum + mphf::fastrange(mphf::splitmix(a + pilot * mphf::PHI), tail_slots);
}

std::uint64_t V2::index_bumped(std::uint64_t h) const noexcept {
    const std::uint64_t p = extension_position(h);
    if (p == NO_POSITION) return 0;
    return remap.get(p);
}

}  // namespace quembrel
