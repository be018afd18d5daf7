/*
 * Builds and checks the anchor-plus-difference layout described in the header. pack writes one
 * anchor per group of 64 and routes the differences through pack_fields, which packed_pack also
 * uses for raw values. delta_width picks the width pack needs, and Offsets::covers uses packed_len
 * and anchors_len to check loaded bytes before any read.
 */
#include "storage/offsets.hpp"

#include <algorithm>

namespace quembrel {

namespace offsets {

bool packed_len(std::uint64_t n, std::uint32_t width, std::uint64_t& out) noexcept {
    if (n == 0) {
        out = 0;
        return true;
    }
    std::uint64_t bits;
    if (__builtin_mul_overflow(n, std::uint64_t{width}, &bits)) return false;
    // For n = 10 at width 5, 50 bits round up to 7 bytes, and the 8 slack bytes make 15.
    const std::uint64_t bytes = bits / 8 + (bits % 8 != 0);
    return !__builtin_add_overflow(bytes, std::uint64_t{SLACK}, &out);
}

bool anchors_len(std::uint64_t n, std::uint8_t shift, std::uint64_t& out) noexcept {
    // A shift of 64 or more would be undefined in the mask below.
    if (shift >= 64) return false;
    // For n = 130 and shift 6, two full groups plus one partial group make 3 anchors, so 24 bytes.
    const std::uint64_t groups = (n >> shift) + ((n & ((std::uint64_t{1} << shift) - 1)) != 0);
    return !__builtin_mul_overflow(groups, std::uint64_t{8}, &out);
}

namespace {

// ORs each d(i) into a zeroed buffer, one whole 8-byte word per value.
template <class Delta>
std::vector<std::uint8_t> pack_fields(std::size_t n, std::uint32_t width, Delta delta) {
    QM_INVARIANT(width <= MAX_WIDTH, "a packed width is at most 56 bits");
    std::uint64_t len = 0;
    QM_INVARIANT(packed_len(n, width, len), "a table's bytes fit an address");
    // Zero-filled so each value can be ORed into place; the slack keeps the 8-byte word loaded at
    // the last field's byte inside the buffer.
    std::vector<std::uint8_t> out(len, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t d = delta(i);
        // A value wider than the field would spill into its neighbour and
        // corrupt it silently; that is a caller's mistake, not a stored fact.
        QM_INVARIANT((d >> width) == 0, "a packed value fits its width");
        const std::uint64_t bit = std::uint64_t{i} * width;
        std::uint8_t* p = out.data() + (bit >> 3);
        blob::put_u64(p, blob::get_u64(p) | (d << (bit & 7)));
    }
    return out;
}

}  // namespace

Packed pack(std::span<const std::uint64_t> values, std::uint32_t width) {
    Packed out;
    const std::size_t n = values.size();
    if (n == 0) return out;
    const std::size_t group = std::size_t{1} << SHIFT;
    out.anchors.reserve(((n + group - 1) / group) * 8);
    for (std::size_t g = 0; g < n; g += group) blob::push_u64(out.anchors, values[g]);
    out.packed = pack_fields(n, width, [&](std::size_t i) {
        // Clearing the low bits finds the group's first index: i = 70 reads the anchor at 64.
        const std::uint64_t anchor = values[i & ~(group - 1)];
        QM_INVARIANT(values[i] >= anchor, "packed offsets do not decrease");
        return values[i] - anchor;
    });
    return out;
}

std::vector<std::uint8_t> packed_pack(std::span<const std::uint64_t> values, std::uint32_t width) {
    if (values.empty()) return {};
    return pack_fields(values.size(), width, [&](std::size_t i) { return values[i]; });
}

std::uint32_t delta_width(std::span<const std::uint64_t> values) noexcept {
    const std::size_t group = std::size_t{1} << SHIFT;
    std::uint64_t widest = 0;
    for (std::size_t g = 0; g < values.size(); g += group) {
        const std::size_t last = std::min(values.size(), g + group) - 1;
        // Non-decreasing order makes a group's last value minus its first the largest difference
        // in that group.
        widest = std::max(widest, values[last] - values[g]);
    }
    return bit_length(widest);
}

}  // namespace offsets

bool Offsets::covers(std::uint64_t n) const noexcept {
    if (width > offsets::MAX_WIDTH || shift >= 64) return false;
    // Zero values need no bytes, so even empty byte strings qualify.
    if (n == 0) return true;
    std::uint64_t need_packed = 0, need_anchors = 0;
    if (!offsets::packed_len(n, width, need_packed) || !offsets::anchors_len(n, shift, need_anchors)) return false;
    return packed.size() >= need_packed && anchors.size() >= need_anchors;
}

Offsets Offsets::from_packed(offsets::Packed packed, std::uint32_t width) {
    Offsets o;
    o.anchors = SharedBytes::from_owned(std::move(packed.anchors));
    o.packed = SharedBytes::from_owned(std::move(packed.packed));
    o.width = width;
    // Matches the grouping pack used to write the anchors.
    o.shift = offsets::SHIFT;
    return o;
}

}  // namespace quembrel
