// The BMP8 blob: writer and the loader's gate against hostile bytes.
#include <algorithm>
#include <cstring>
#include <limits>

#include "hashing/perfect_hash/perfect_hash.hpp"
#include "hashing/perfect_hash/common.hpp"

namespace quembrel {

namespace {

using perfect_hash::BMP8;
constexpr blob::Field KEYS = BMP8.field("keys"), MPH_BYTES = BMP8.field("mph_bytes"),
                      SIDE = BMP8.field("side_entries"), PAYLOAD = BMP8.field("payload_checksum");

constexpr const char* BAD_MAGIC = "bad magic or truncated header";
constexpr const char* OLD_FORMAT =
    "perfect-hash: blob written by quembrel < 4.0, keyed on a hash this version no longer computes; rebuild the "
    "index from its keys";
constexpr const char* PAYLOAD_MISMATCH = "payload checksum mismatch";
constexpr const char* HEADER_TOO_MANY_KEYS = "perfect-hash: header claims more than u32::MAX keys";
constexpr const char* SIDE_RANGE = "side table length out of range";
constexpr const char* MPH_RANGE = "mph length out of range";
constexpr const char* SIDE_IDS = "perfect-hash: side-table ids are not the tail id range";
constexpr const char* ARENA_LENGTH = "mph / arena length mismatch";
constexpr const char* MPH_LENGTH = "mph / header length mismatch";

}  // namespace

// Used by both side_table and the loader, so a loaded side table ends in the same order that a
// build produces.
bool perfect_hash::by_word_then_id(const SideEntry& a, const SideEntry& b) noexcept {
    return a.first_word < b.first_word || (a.first_word == b.first_word && a.id < b.id);
}

// Each entry is its first word followed by its id; the loader reads them back from offset 0 and
// offset 8 of each entry.
std::vector<std::uint8_t> perfect_hash::side_bytes(std::span<const SideEntry> side) {
    std::vector<std::uint8_t> out;
    out.reserve(SIDE_ENTRY_LEN * side.size());
    for (const SideEntry& e : side) {
        blob::push_u64(out, e.first_word);
        blob::push_u32(out, e.id);
    }
    return out;
}

std::array<std::uint8_t, perfect_hash::HEADER_LEN> perfect_hash::header_bytes(std::uint64_t n, std::uint64_t mph_len,
                                                                              std::uint32_t side_entries,
                                                                              std::uint64_t payload_checksum) {
    std::array<std::uint8_t, HEADER_LEN> h;
    BMP8.encode(h, {n, mph_len, side_entries, payload_checksum});
    return h;
}

std::span<const std::uint8_t> PerfectHashIndex::arena_bytes() const noexcept { return arena_.bytes().bytes(); }

// The sections come in blob order (mph, arena, side), which is the order that to_bytes writes and
// from_shared expects after the header.
std::array<std::uint64_t, 3> PerfectHashIndex::section_lengths() const noexcept {
    return {mphf::byte_len(mphf_), arena_.byte_len(), perfect_hash::SIDE_ENTRY_LEN * side_.size()};
}

std::uint64_t PerfectHashIndex::serialized_len() const noexcept {
    return *BMP8.total(perfect_hash::HEADER_LEN, section_lengths());
}

std::vector<blob::SectionSize> PerfectHashIndex::sections() const {
    return BMP8.breakdown(perfect_hash::HEADER_LEN, section_lengths());
}

// The payload checksum covers the three sections in the order they follow the header, and empty
// sections are skipped. The header is built last because it carries that checksum.
Result<PerfectHashIndex::SerialisedParts> PerfectHashIndex::serialised_parts() const {
    SerialisedParts parts;
    if (mphf_) parts.mph = mphf_->to_bytes();
    parts.side = perfect_hash::side_bytes(side_);
    BlockHasher payload;
    for (const std::span<const std::uint8_t> part :
         {std::span<const std::uint8_t>(parts.mph), arena_bytes(), std::span<const std::uint8_t>(parts.side)}) {
        if (!part.empty()) payload.update(part);
    }
    parts.header = perfect_hash::header_bytes(n_, parts.mph.size(), static_cast<std::uint32_t>(side_.size()),
                                              payload.finish());
    return parts;
}

Result<std::vector<std::uint8_t>> PerfectHashIndex::to_bytes() const {
    QM_TRY_ASSIGN(const SerialisedParts parts, serialised_parts());
    std::vector<std::uint8_t> out;
    out.reserve(serialized_len());
    out.insert(out.end(), parts.header.begin(), parts.header.end());
    out.insert(out.end(), parts.mph.begin(), parts.mph.end());
    const std::span<const std::uint8_t> arena = arena_bytes();
    out.insert(out.end(), arena.begin(), arena.end());
    out.insert(out.end(), parts.side.begin(), parts.side.end());
    return out;
}

// Writes the same bytes as to_bytes without first joining them into one buffer; empty pieces are
// dropped.
Status PerfectHashIndex::save(std::string_view path) const {
    QM_TRY_ASSIGN(const SerialisedParts parts, serialised_parts());
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const std::span<const std::uint8_t> part :
         {std::span<const std::uint8_t>(parts.header), std::span<const std::uint8_t>(parts.mph), arena_bytes(),
          std::span<const std::uint8_t>(parts.side)}) {
        if (!part.empty()) pieces.push_back(part);
    }
    return blob::write_parts(path, pieces);
}

// The bytes are copied, and the payload is always verified.
Result<PerfectHashIndex> PerfectHashIndex::from_bytes(std::span<const std::uint8_t> bytes) {
    return from_shared(SharedBytes::copy_of(bytes), true);
}

// verify gates only the payload checksum. The magic, the header checksum and every range check
// below always run.
Result<PerfectHashIndex> PerfectHashIndex::from_shared(SharedBytes bytes, bool verify) {
    const std::uint8_t* p = bytes.data();
    const std::uint64_t len = bytes.size();
    // Fewer than four bytes cannot even hold a magic.
    if (len < 4) return IndexError::format(BAD_MAGIC);
    // Older magics are told apart from garbage so the message can name the cure.
    if (p[0] == 'B' && p[1] == 'M' && p[2] == 'P' && p[3] >= '2' && p[3] <= '7') return IndexError::format(OLD_FORMAT);
    const std::optional<blob::HeaderView> h = BMP8.view(bytes.bytes());
    if (!BMP8.has_magic(bytes.bytes()) || !h) return IndexError::format(BAD_MAGIC);
    // The header checksum is checked before any header field is trusted.
    QM_TRY(blob::check_header_checksum(p, BMP8.checked_len()));
    if (verify && blob::hash_block(p + perfect_hash::HEADER_LEN, len - perfect_hash::HEADER_LEN) != (*h)[PAYLOAD]) {
        return IndexError::format(PAYLOAD_MISMATCH);
    }

    const std::uint64_t n = (*h)[KEYS];
    const std::uint64_t mph_len = (*h)[MPH_BYTES];
    const std::uint64_t c = (*h)[SIDE];
    // Ids are 32-bit, so the key count must fit in u32.
    if (n > std::numeric_limits<std::uint32_t>::max()) return IndexError::format(HEADER_TOO_MANY_KEYS);
    // Every key set with keys has at least one slot holder, so c == n is allowed only for the
    // empty index. For example, n = 5 with c = 5 is rejected, while n = 0 with c = 0 passes.
    if (c > n || (c == n && n != 0)) return IndexError::format(SIDE_RANGE);
    const std::uint64_t side_len = perfect_hash::SIDE_ENTRY_LEN * c;  // c < 2^32: no overflow
    // This bound keeps side_start from wrapping below zero.
    if (side_len > len) return IndexError::format(SIDE_RANGE);
    const std::uint64_t side_start = len - side_len;
    // The first test rules out overflow of HEADER_LEN + mph_len. The second keeps the mph ahead of
    // the side table, so arena_start never exceeds side_start.
    if (mph_len > std::numeric_limits<std::uint64_t>::max() - perfect_hash::HEADER_LEN ||
        perfect_hash::HEADER_LEN + mph_len > side_start) {
        return IndexError::format(MPH_RANGE);
    }

    std::vector<perfect_hash::SideEntry> side(c);
    for (std::uint64_t j = 0; j < c; ++j) {
        const std::uint8_t* e = p + side_start + perfect_hash::SIDE_ENTRY_LEN * j;
        side[j] = {blob::get_u64(e), blob::get_u32(e + 8)};
    }
    // Sorting here means the stored entry order need not match the build order.
    std::sort(side.begin(), side.end(), perfect_hash::by_word_then_id);
    {
        std::vector<std::uint32_t> ids(c);
        for (std::uint64_t j = 0; j < c; ++j) ids[j] = side[j].id;
        std::sort(ids.begin(), ids.end());
        for (std::uint64_t j = 0; j < c; ++j) {
            // The sorted ids must be exactly n - c .. n - 1, the tail ids after the n - c slot
            // ids. For n = 10 and c = 3 they must be 7, 8 and 9; any duplicate, gap or
            // out-of-range id fails.
            if (ids[j] != n - c + j) return IndexError::format(SIDE_IDS);
        }
    }

    const std::uint64_t arena_start = perfect_hash::HEADER_LEN + mph_len;
    // The arena is whatever lies between the mph bytes and the side table.
    QM_TRY_ASSIGN(StringArena arena, StringArena::from_shared(bytes.slice(arena_start, side_start - arena_start)));
    if (arena.len() != n) return IndexError::format(ARENA_LENGTH);

    std::optional<Mphf> mphf;
    // An empty index parses no mph and keeps mphf empty.
    if (n != 0) {
        QM_TRY_ASSIGN(Mphf m, Mphf::from_bytes(bytes.bytes().subspan(perfect_hash::HEADER_LEN, mph_len)));
        // The perfect hash must cover exactly the n - c slot holders.
        if (m.key_count() != n - c) return IndexError::format(MPH_LENGTH);
        mphf.emplace(std::move(m));
    }
    return PerfectHashIndex(std::move(arena), std::move(side), std::move(mphf), n);
}

}  // namespace quembrel
