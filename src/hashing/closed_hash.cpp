/*
 * Builds, serialises and loads ClosedHashIndex. An in-memory build splits key-hash pairs into a
 * perfect hash and a side table and checks that every representative gets a slot of its own. The
 * streamed build takes keys through intake and writes a BCL2 file directly. Saving lays out the
 * header, the perfect hash and the side table, with a payload checksum over the last two in blob
 * order. from_bytes checks the magic, both checksums and that the three parts fill the blob
 * exactly before it rebuilds the index.
 */
#include "hashing/closed_hash.hpp"

#include <cstring>

#include "storage/threads.hpp"

namespace quembrel {

namespace closed_hash {

std::array<std::uint8_t, HEADER_BYTES> header_bytes(std::uint64_t n, std::uint64_t mph_len,
                                                    std::uint32_t side_entries, std::uint64_t payload_checksum) {
    std::array<std::uint8_t, HEADER_BYTES> h;
    // The field values go in as keys, mph_bytes, side_entries and payload_checksum, the names
    // from_bytes reads them back by.
    BCL2.encode(h, {n, mph_len, side_entries, payload_checksum});
    return h;
}

}  // namespace closed_hash

using namespace compact_hash;
using closed_hash::HEADER_BYTES;

// ---- build ------------------------------------------------------------------

Result<ClosedHashIndex> ClosedHashIndex::build_from_pairs(std::vector<KeyPair> pairs) {
    const std::size_t threads = available_threads();
    // n is the key count and m the perfect hash's key count; the column holds the pairs the
    // perfect hash is claimed over.
    QM_TRY_ASSIGN(Split split, split_pairs(std::move(pairs), threads, CLOSED_TEXT));
    // With no keys there is no perfect hash and n is 0. from_bytes accepts this shape, and lookups
    // answer 0.
    if (split.n == 0) return ClosedHashIndex({}, std::nullopt, 0);
    // This index stores no fingerprints, so the callback places nothing; claim_slots is run only
    // for the Status it returns.
    QM_TRY(claim_slots(split.column, split.m, CLOSED_TEXT, [](std::size_t, std::uint64_t, std::uint64_t) {}));
    // Swapping with an empty vector releases the column's memory before the index is returned,
    // which clear() would not.
    std::vector<KeyPair>().swap(split.column);
    return ClosedHashIndex(std::move(split.side), std::move(split.mphf), split.n);
}

Result<ClosedHashIndex> ClosedHashIndex::build(std::span<const std::string> keys) {
    QM_TRY_ASSIGN(std::vector<KeyPair> pairs, hash_pairs(keys));
    return build_from_pairs(std::move(pairs));
}

Result<ClosedHashIndex> ClosedHashIndex::build(std::span<const std::string_view> keys) {
    QM_TRY_ASSIGN(std::vector<KeyPair> pairs, hash_pairs(keys));
    return build_from_pairs(std::move(pairs));
}

// ---- lookups ------------------------------------------------------------------

void ClosedHashIndex::ids_of_with(std::span<const std::string_view> keys, std::span<std::uint32_t> out) const {
    QM_INVARIANT(out.size() >= keys.size(), "a batch has an answer per key");
    // lookup_batch builds a span of keys.size() ids over out.data(), so the invariant above is
    // what keeps those writes inside out.
    lookup_batch(keys.size(), [keys](std::size_t i) { return keys[i]; }, out.data());
}

std::vector<std::uint32_t> ClosedHashIndex::ids_of_with(std::span<const std::string_view> keys) const {
    std::vector<std::uint32_t> out(keys.size());
    ids_of_with(keys, out);
    return out;
}

// ---- persistence --------------------------------------------------------------

ClosedHashIndex::Parts ClosedHashIndex::serialised_parts() const {
    Parts parts;
    // An empty index has no perfect hash and contributes no MPH bytes.
    if (mphf_) parts.mph = mphf_->to_bytes();
    append_side_bytes(parts.side, side_);
    // The checksum runs over the MPH bytes and then the side bytes, the order in which they follow
    // the header. from_bytes hashes everything after the header as one block and compares it with
    // this value.
    BlockHasher hasher;
    hasher.update(parts.mph);
    hasher.update(parts.side);
    parts.header = closed_hash::header_bytes(n_, parts.mph.size(), static_cast<std::uint32_t>(side_.size()),
                                             hasher.finish());
    return parts;
}

std::uint64_t ClosedHashIndex::serialized_len() const noexcept {
    return *closed_hash::BCL2.total(HEADER_BYTES, {mph_byte_len(), SIDE_ENTRY_BYTES * side_.size()});
}

std::vector<blob::SectionSize> ClosedHashIndex::sections() const {
    return closed_hash::BCL2.breakdown(HEADER_BYTES, {mph_byte_len(), SIDE_ENTRY_BYTES * side_.size()});
}

std::vector<std::uint8_t> ClosedHashIndex::to_bytes() const {
    const Parts parts = serialised_parts();
    std::vector<std::uint8_t> out;
    // Reserving serialized_len lets the three inserts fill out without regrowing.
    out.reserve(serialized_len());
    out.insert(out.end(), parts.header.begin(), parts.header.end());
    out.insert(out.end(), parts.mph.begin(), parts.mph.end());
    out.insert(out.end(), parts.side.begin(), parts.side.end());
    return out;
}

Status ClosedHashIndex::write_to(blob::Writer& writer) const {
    const Parts parts = serialised_parts();
    QM_TRY(writer.write(parts.header));
    QM_TRY(writer.write(parts.mph));
    // Nothing is flushed here; the caller's writer decides when the bytes reach their destination.
    return writer.write(parts.side);
}

Status ClosedHashIndex::save(std::string_view path) const {
    // The file receives exactly what write_to produces, through write_atomically_with.
    return blob::write_atomically_with(path, [this](blob::FileWriter& file) { return write_to(file); });
}

// ---- loading ------------------------------------------------------------------

Result<ClosedHashIndex> ClosedHashIndex::from_shared(SharedBytes bytes, bool) { return from_bytes(bytes.bytes()); }

Result<ClosedHashIndex> ClosedHashIndex::from_bytes(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* b = bytes.data();
    const std::size_t len = bytes.size();
    // Four bytes are the least needed to compare against either magic.
    if (len < 4) return IndexError::format("bad magic or truncated header");
    if (std::memcmp(b, "BCL1", 4) == 0) {
        return IndexError::format(
            "closed-hash: blob written by quembrel < 4.0, keyed on a hash this version no longer computes; the keys "
            "are not stored, so it cannot be converted - rebuild the index from its keys");
    }
    constexpr auto& BCL2 = closed_hash::BCL2;
    constexpr blob::Field KEYS = BCL2.field("keys"), MPH_BYTES = BCL2.field("mph_bytes"),
                          SIDE = BCL2.field("side_entries"), PAYLOAD = BCL2.field("payload_checksum");
    const std::optional<blob::HeaderView> h = BCL2.view(bytes);
    // A header too short to view and a wrong magic give the same error.
    if (!h || !BCL2.has_magic(bytes)) return IndexError::format("bad magic or truncated header");
    QM_TRY(blob::check_header_checksum(b, BCL2.checked_len()));
    // The payload checksum is always verified here, over every byte after the header.
    if (blob::hash_block(b + HEADER_BYTES, len - HEADER_BYTES) != (*h)[PAYLOAD]) {
        return IndexError::format("payload checksum mismatch");
    }
    const std::uint64_t n = (*h)[KEYS];
    // Ids are 32-bit, so a key count beyond u32::MAX is refused.
    if (n > 0xFFFF'FFFFu) return IndexError::format("closed-hash: header claims more than u32::MAX keys");
    const auto entries = static_cast<std::uint32_t>((*h)[SIDE]);
    // For n > 0, the side table must leave at least one key to the perfect hash. For n = 0, only 0
    // entries pass. With n = 5, four entries load and five do not.
    if (entries > n || (entries == n && n > 0)) return IndexError::format("side table length out of range");
    const std::uint64_t side_len = std::uint64_t{entries} * SIDE_ENTRY_BYTES;
    // Checked before len - side_len is used below, so that subtraction cannot wrap.
    if (side_len > len) return IndexError::format("side table length out of range");
    const std::uint64_t mph_len = (*h)[MPH_BYTES];
    std::uint64_t mph_end = 0;
    // There is no fingerprint section, so the header plus the MPH must end exactly where the side
    // table starts. The addition is checked so that a huge MPH length cannot wrap into range.
    if (__builtin_add_overflow(std::uint64_t{HEADER_BYTES}, mph_len, &mph_end) || mph_end != len - side_len) {
        return IndexError::format("mph length out of range");
    }
    QM_TRY_ASSIGN(std::vector<SideEntry> side, read_side(b + mph_end, entries, n, CLOSED_TEXT.bad_side));
    std::optional<Mphf> mphf;
    if (n > 0) {
        QM_TRY_ASSIGN(Mphf loaded, Mphf::from_bytes(bytes.subspan(HEADER_BYTES, mph_len)));
        // The perfect hash must hold exactly the keys that are not in the side table.
        if (loaded.key_count() != n - entries) return IndexError::format("mph / header length mismatch");
        mphf.emplace(std::move(loaded));
    }
    return ClosedHashIndex(std::move(side), std::move(mphf), n);
}

// ---- streamed build to a file ---------------------------------------------------

Status ClosedHashIndex::build_to_file_with(std::string_view path, const Mphf* mph,
                                           std::span<const std::uint8_t> side_bytes, std::uint64_t n) {
    const std::uint64_t mph_len = mph != nullptr ? mph->byte_len() : 0;
    const auto entries = static_cast<std::uint32_t>(side_bytes.size() / SIDE_ENTRY_BYTES);
    // The body goes through a hashing sink, and the header is made from the body's checksum, in
    // the HEADER_BYTES that the second argument sets aside.
    return blob::write_streamed(
        path, HEADER_BYTES,
        [&](Hashed& sink) -> Status {
            if (mph != nullptr) QM_TRY(mph->write_into(sink));
            return sink.write(side_bytes);
        },
        [&](std::uint64_t checksum) { return closed_hash::header_bytes(n, mph_len, entries, checksum); });
}

Result<std::uint64_t> ClosedHashIndex::build_to_file(const StringSource& keys, std::string_view path,
                                                     const StreamTuning& tuning) {
    // The target path is checked before any key is read.
    QM_TRY(blob::check_target(path));
    QM_TRY_ASSIGN(Intake in, intake(keys, std::string(path), CLOSED_TEXT, SourceFailed{}, nullptr, tuning));
    const std::uint64_t m = in.m;
    std::vector<SideEntry> side;
    if (m > 0) {
        // One pass over the canonical list: every representative's slot must
        // be new and below m; the rest of each h1 group is the side table.
        SlotClaims claims(m);
        QM_TRY_ASSIGN(Source all, Source::of(in.pairs));
        std::optional<std::uint64_t> previous;
        for (;;) {
            QM_TRY_ASSIGN(std::span<const KeyPair> batch, all.next_batch());
            if (batch.empty()) break;
            for (const KeyPair& p : batch) {
                // A pair whose h1 equals the last representative's joins the side table. Its id
                // follows the m slots, so with m = 3 the first such pair gets 3 and the second
                // gets 4.
                if (previous && *previous == p.h1) {
                    side.push_back(SideEntry{p.h1, p.h2, static_cast<std::uint32_t>(m + side.size())});
                    continue;
                }
                const std::uint64_t slot = in.mphf->index(p.h1);
                // A slot met twice means the hash is not perfect over the representatives, and the
                // build fails before any file is written.
                if (!claims.claim(slot)) return IndexError::format(CLOSED_TEXT.not_perfect);
                previous = p.h1;
            }
        }
    }
    std::vector<std::uint8_t> side_bytes;
    append_side_bytes(side_bytes, side);
    // in.mphf is absent when there are no keys; the MPH length is then written as 0.
    QM_TRY(build_to_file_with(path, in.mphf ? &*in.mphf : nullptr, side_bytes, in.n));
    // The return value is the distinct key count n, not m.
    return in.n;
}

}  // namespace quembrel
