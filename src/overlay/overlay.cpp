/*
 * Checks an overlay blob's header, splits the blob into its base, additions and tombstone
 * sections, and encodes the OVL2 header. It also holds the process-wide limits and equal-hash
 * switch that Overlay reads and tests set. split picks OVL1 or OVL2 by magic and checks the fields
 * both layouts share before handing off to one per-version routine. The OVL2 routine trusts the
 * stored lengths and verifies the payload checksum, while the OVL1 routine walks the records to
 * find where the tombstones start.
 */
#include "overlay/overlay.hpp"

namespace quembrel::overlay {

namespace detail {

std::atomic<bool> equal_hashes{false};
// Each limit starts at its Limits{} default, and reset_limits restores those values.
std::atomic<std::uint64_t> limit_additions{Limits{}.additions};
std::atomic<std::uint64_t> limit_added_bytes{Limits{}.added_bytes};
std::atomic<std::uint64_t> limit_key_len{Limits{}.key_len};

namespace {

constexpr const char* BAD_MAGIC = "bad overlay magic or truncated header";
constexpr const char* TOMBSTONE_LENGTH = "overlay tombstone length mismatch";
constexpr const char* TOMBSTONE_COUNT = "overlay tombstone count out of range";
// Keeping words below 2^61 means 8 * words stays below 2^64, so the length comparisons below
// cannot wrap.
constexpr std::uint64_t MAX_WORDS = std::uint64_t{1} << 61;  // 8 x the count fits 64 bits

Result<Sections> v2_sections(std::span<const std::uint8_t> blob, std::size_t base_end, std::uint64_t additions) {
    const blob::HeaderView h = *OVL2.view(blob);
    const std::uint64_t added_len = h[OVL2.field("added_bytes")];
    // split has already checked that base_end <= blob.size(), so this subtraction cannot wrap.
    if (added_len > blob.size() - base_end) return IndexError::format("overlay addition region out of range");
    const std::size_t added_end = base_end + added_len;
    const std::uint64_t words = h[OVL2.field("tombstone_words")];
    if (words >= MAX_WORDS) return IndexError::format(TOMBSTONE_COUNT);
    // The tombstone words must fill the rest exactly; for example, 24 bytes left means words must
    // be 3.
    if (blob.size() - added_end != 8 * words) return IndexError::format(TOMBSTONE_LENGTH);
    const std::span<const std::uint8_t> payload = blob.subspan(HEADER_LEN);
    // The checksum covers every byte after the 49-byte header: base, additions and tombstones.
    if (blob::hash_block(payload) != h[OVL2.field("payload_checksum")]) {
        return IndexError::format("overlay payload checksum mismatch");
    }
    return Sections{blob.subspan(HEADER_LEN, base_end - HEADER_LEN), blob.subspan(base_end, added_len),
                    blob.subspan(added_end), additions};
}

Result<Sections> v1_sections(std::span<const std::uint8_t> blob, std::size_t base_end, std::uint64_t additions) {
    std::size_t at = base_end;
    for (std::uint64_t i = 0; i < additions; ++i) {
        // Remaining lengths are compared rather than at + 4, so a huge len cannot wrap the offset.
        if (blob.size() - at < 4) return IndexError::format("overlay additions truncated");
        const std::uint32_t len = blob::get_u32(blob.data() + at);
        if (len > blob.size() - at - 4) return IndexError::format("overlay addition out of range");
        const std::string_view key(reinterpret_cast<const char*>(blob.data() + at + 4), len);
        if (!extsort::is_utf8(key)) return IndexError::format("overlay addition is not UTF-8");
        at += 4 + std::size_t{len};
    }
    if (blob.size() - at < 8) return IndexError::format("overlay tombstones truncated");
    const std::uint64_t words = blob::get_u64(blob.data() + at);
    if (words >= MAX_WORDS) return IndexError::format(TOMBSTONE_COUNT);
    // As in OVL2, the stored word count must account for every byte left after the u64 count.
    if (blob.size() - at - 8 != 8 * words) return IndexError::format(TOMBSTONE_LENGTH);
    return Sections{blob.subspan(V1_HEADER_LEN, base_end - V1_HEADER_LEN), blob.subspan(base_end, at - base_end),
                    blob.subspan(at + 8), additions};
}

}  // namespace

Result<Sections> split(std::span<const std::uint8_t> blob, std::uint8_t expected_tag) {
    if (blob.size() < 4) return IndexError::format(BAD_MAGIC);
    const bool v1 = OVL1.has_magic(blob);
    if (!v1 && !OVL2.has_magic(blob)) return IndexError::format(BAD_MAGIC);
    const std::size_t header_len = v1 ? V1_HEADER_LEN : HEADER_LEN;
    // A blob of 4 to 48 bytes with the OVL2 magic passes the first check but is stopped here.
    if (blob.size() < header_len) return IndexError::format(BAD_MAGIC);
    const blob::HeaderView h = v1 ? *OVL1.view(blob) : *OVL2.view(blob);
    if (!v1 && !h.checksum_ok()) return IndexError::format("overlay header checksum mismatch");
    // OVL2 field names are used for either layout; the header's static_assert pins these offsets
    // as equal in both.
    if (h[OVL2.field("base_tag")] != expected_tag) {
        return IndexError::format("overlay blob was written over a different base index");
    }
    const std::uint64_t base_len = h[OVL2.field("base_bytes")];
    if (base_len > blob.size() - header_len) return IndexError::format("overlay base blob out of range");
    const std::size_t base_end = header_len + base_len;
    const std::uint64_t additions = h[OVL2.field("additions")];
    return v1 ? v1_sections(blob, base_end, additions) : v2_sections(blob, base_end, additions);
}

std::array<std::uint8_t, HEADER_LEN> header(std::uint8_t tag, std::uint64_t base_len, std::uint64_t additions,
                                            std::uint64_t added_len, std::uint64_t words, std::uint64_t checksum) {
    std::array<std::uint8_t, HEADER_LEN> out{};
    OVL2.encode(out, {tag, base_len, additions, added_len, words, checksum});
    return out;
}

}  // namespace detail

namespace testing {

// The three stores are separate and relaxed, so a reader running at the same time may see a mix of
// old and new limits.
void set_limits(const Limits& limits) noexcept {
    detail::limit_additions.store(limits.additions, std::memory_order_relaxed);
    detail::limit_added_bytes.store(limits.added_bytes, std::memory_order_relaxed);
    detail::limit_key_len.store(limits.key_len, std::memory_order_relaxed);
}

void reset_limits() noexcept { set_limits(Limits{}); }

void force_equal_hashes(bool on) noexcept { detail::equal_hashes.store(on, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace quembrel::overlay
