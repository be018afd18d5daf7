// CompactHashIndex: the smallest string -> dense 32-bit id map that can still
// reject a non-member. It keeps no key: a minimal perfect hash over the first
// hash words of its keys, one w-bit fingerprint (the low w bits of the second
// hash word, 1 <= w <= 64) per perfect-hash slot, and the side table of keys
// whose first hash word repeats (hash_build.hpp). A member always gets its id;
// a stranger is rejected unless its fingerprint matches, at a rate of 2^-w.
//
// BCH8 blob, little-endian: a 40-byte header
//   0 "BCH8" | 4 u64 n | 12 u32 w | 16 u64 MPH length | 24 u32 side entries
//   | 28 u64 payload checksum | 36 u32 header checksum
// then the MPH3 blob (nothing when n = 0), the fingerprint table
// (ceil(m * w / 8) bytes, field i at bit i * w, least significant bit first)
// and the side table (20 bytes per entry). The table is read in place from a
// loaded blob or a file mapping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/blob.hpp"
#include "storage/format.hpp"
#include "storage/hash.hpp"
#include "hashing/hash_build.hpp"
#include "storage/index_error.hpp"
#include "hashing/batch_lookup.hpp"
#include "hashing/mphf/mphf.hpp"
#include "hashing/string_id_index.hpp"

namespace quembrel {

namespace compact_hash {

// The BCH8 blob: its header fields after the magic and its sections.
inline constexpr auto BCH8 = blob::format("BCH8",
    {
        {"keys", 4, 8},
        {"fingerprint_bits", 12, 4},
        {"mph_bytes", 16, 8},
        {"side_entries", 24, 4},
        {"payload_checksum", 28, 8},
    },
    {
        {"mph", blob::Section::Bytes, "mph_bytes"},
        {"fingerprints", blob::Section::Rest},
        {"side", blob::Section::Items, "side_entries", SIDE_ENTRY_BYTES},
    });
inline constexpr std::size_t HEADER_BYTES = BCH8.header_len();
static_assert(HEADER_BYTES == 40, "the BCH8 header is 40 bytes");

// Stores a w-bit value (1 <= w <= 64, no bits above w) as field i of a packed
// table. Widths that are whole bytes store; others OR into a zeroed table.
void write_fp(std::span<std::uint8_t> table, std::uint64_t i, std::uint32_t w, std::uint64_t value);
// Field i of such a table, touching only the bytes that hold it; nothing
// when the field does not lie wholly inside the table (or i * w overflows).
std::optional<std::uint64_t> read_fp(std::span<const std::uint8_t> table, std::uint64_t i, std::uint32_t w) noexcept;

// The 40 header bytes, header checksum included.
std::array<std::uint8_t, HEADER_BYTES> header_v7(std::uint64_t n, std::uint32_t w, std::uint64_t mph_len,
                                                 std::uint32_t side_entries, std::uint64_t payload_checksum);

// The low w bits set.
constexpr std::uint64_t fp_mask(std::uint32_t w) noexcept {
    return w >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1;
}

}  // namespace compact_hash

class CompactHashIndex {
public:
    using KeyPair = compact_hash::KeyPair;
    using SideEntry = compact_hash::SideEntry;

    // A lookup's answer; the id means something only when matched.
    struct Match {
        bool matched;
        std::uint32_t id;
    };

    // The blob in three parts; the fingerprint table goes between mph and side.
    struct Parts {
        std::array<std::uint8_t, compact_hash::HEADER_BYTES> header;
        std::vector<std::uint8_t> mph;
        std::vector<std::uint8_t> side;
    };

    // Builds over key-hash pairs (any order, repeats allowed) with w-bit
    // fingerprints.
    static Result<CompactHashIndex> build_from_pairs(std::vector<KeyPair> pairs, std::uint32_t w);
    // Hashes the keys and builds with 8-bit fingerprints.
    static Result<CompactHashIndex> build(std::span<const std::string> keys);
    static Result<CompactHashIndex> build(std::span<const std::string_view> keys);

    // Streams keys into a BCH8 file through spilled runs; returns the number
    // of distinct keys. `failed` tells, once the keys end, whether the source
    // failed rather than ran out; it is asked again every few thousand keys
    // and between the steps that follow, for a source that fails late.
    static Result<std::uint64_t> build_to_file_checked(const compact_hash::StringSource& keys, std::string_view path,
                                                       std::uint32_t w, const SourceFailed& failed);
    // The body of the streamed build, with its sizes open to tests.
    static Result<std::uint64_t> build_to_file_with(const compact_hash::StringSource& keys, std::string_view path,
                                                    std::uint32_t w, const SourceFailed& failed,
                                                    const compact_hash::StreamTuning& tuning);
    static Result<std::uint64_t> build_bits_to_file(const compact_hash::StringSource& keys, std::string_view path,
                                                    std::uint32_t w);

    // Loads a BCH8 blob, taking over the reference; verify checks the payload
    // checksum. The fingerprint table stays in the given bytes.
    static Result<CompactHashIndex> from_shared(SharedBytes bytes, bool verify);
    // Copies the bytes into a page-aligned buffer and loads them verified.
    static Result<CompactHashIndex> from_bytes(std::span<const std::uint8_t> bytes);

    // ---- lookups ----

    // The full lookup of one key.
    Match id_with_side(std::string_view key) const noexcept { return lookup(hash::hash_pair(key)); }
    bool contains(std::string_view key) const noexcept { return id_with_side(key).matched; }
    // A member's id without reading the fingerprint: some slot for anything
    // else, 0 from an empty index.
    std::uint32_t id_unchecked(std::string_view key) const noexcept;

    Match lookup(const hash::HashPair& k) const noexcept {
        if (!side_.empty()) {
            if (auto id = side_lookup(k.h1, k.h2)) return Match{true, *id};
        }
        if (!mphf_) return Match{false, 0};
        const std::uint64_t slot = mphf_->index(k.h1);
        return Match{fp_matches(slot, k.h2), static_cast<std::uint32_t>(slot)};
    }

    std::optional<std::uint32_t> side_lookup(std::uint64_t h1, std::uint64_t h2) const noexcept {
        return compact_hash::side_search(side_, h1, h2);
    }

    // Whether field `slot` holds the low w bits of h2; false for a field that
    // does not lie wholly inside the table.
    bool fp_matches(std::uint64_t slot, std::uint64_t h2) const noexcept {
        if (width_ == 8) return slot < fp_.size() && fp_.data()[slot] == static_cast<std::uint8_t>(h2);
        return fp_matches_wide(slot, h2);
    }
    bool fp_matches_wide(std::uint64_t slot, std::uint64_t h2) const noexcept;

    // One answer per key, aligned with the keys.
    void ids_of_with(std::span<const std::string_view> keys, std::span<Match> out) const;
    std::vector<Match> ids_of_with(std::span<const std::string_view> keys) const;

    // The batch road for any key container: key_at(i) gives key i's bytes as a
    // std::string_view. Hashing, slot evaluation and fingerprint compares run
    // as separate passes with a look-ahead of 32 keys.
    template <class KeyAt>
    void lookup_batch(std::size_t count, KeyAt&& key_at, Match* out) const;

    // ---- the shape every string -> id engine shares (string_id_index.hpp) ----
    using Id = std::uint32_t;
    static constexpr bool REPORTS_ABSENCE = true;
    static constexpr Id MISSING_ID = 0xFFFFFFFFu;
    // What the Python `id` answers: id_with_side, absence where not matched.
    std::optional<Id> id(std::string_view key) const noexcept {
        const Match m = id_with_side(key);
        return m.matched ? std::optional<Id>(m.id) : std::nullopt;
    }
    // The batch road written as ids, MISSING_ID where not matched.
    template <class KeyAt>
    void ids_into_with(std::size_t count, KeyAt&& key_at, std::span<Id> out, batch::Tiles& tiles) const;
    void ids_into(std::span<const std::string_view> keys, std::span<Id> out) const {
        batch::views_into(*this, keys, out);
    }
    Result<std::vector<std::uint8_t>> to_blob() const { return to_bytes(); }

    // ---- persistence ----

    Parts serialised_parts() const;
    std::vector<std::uint8_t> to_bytes() const;
    std::uint64_t serialized_len() const noexcept;
    // The blob's bytes by named section: header, mph, fingerprints, side.
    std::vector<blob::SectionSize> sections() const;
    // Writes the blob atomically to path.
    Status save(std::string_view path) const;
    // Writes the blob into a writer (header, MPH, fingerprints, side table).
    Status write_to(blob::Writer& writer) const;

    // ---- what others read ----

    std::uint64_t key_count() const noexcept { return n_; }
    bool is_empty() const noexcept { return n_ == 0; }
    std::uint32_t fingerprint_bits() const noexcept { return width_; }
    std::span<const SideEntry> side() const noexcept { return side_; }
    std::size_t side_entries() const noexcept { return side_.size(); }
    const Mphf* mphf() const noexcept { return mphf_ ? &*mphf_ : nullptr; }
    std::uint64_t mph_byte_len() const noexcept { return mphf::byte_len(mphf_); }
    std::span<const std::uint8_t> fingerprint_table() const noexcept { return fp_.bytes(); }
    const SharedBytes& fingerprint_bytes() const noexcept { return fp_; }

private:
    std::array<std::uint64_t, 3> section_lengths() const noexcept;
    // The batch road: emit(i, matched, id) once per key, in key order.
    template <class KeyAt, class Emit>
    void batch_with(std::size_t count, KeyAt& key_at, batch::Tiles& tiles, Emit&& emit) const;

    CompactHashIndex(SharedBytes fp, std::vector<SideEntry> side, std::optional<Mphf> mphf, std::uint64_t n,
                     std::uint32_t width)
        : fp_(std::move(fp)), side_(std::move(side)), mphf_(std::move(mphf)), n_(n), width_(width) {}

    SharedBytes fp_;
    std::vector<SideEntry> side_;
    std::optional<Mphf> mphf_;
    std::uint64_t n_ = 0;
    std::uint32_t width_ = 8;
};

template <class KeyAt, class Emit>
void CompactHashIndex::batch_with(std::size_t count, KeyAt& key_at, batch::Tiles& tiles, Emit&& emit) const {
    if (count == 0) return;
    if (!mphf_) {
        for (std::size_t i = 0; i < count; ++i) emit(i, false, 0);
        return;
    }
    if (!side_.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            const Match m = id_with_side(std::string_view(key_at(i)));
            emit(i, m.matched, m.id);
        }
        return;
    }
    constexpr std::size_t AHEAD = 32;
    const std::uint8_t* table = fp_.data();
    const std::size_t table_len = fp_.size();
    const std::uint32_t width = width_;
    batch::tiled<AHEAD>(*mphf_, count, key_at, tiles, [&](const batch::Tile& t) {
        for (std::size_t j = 0; j < t.count; ++j) {
            if (j + AHEAD < t.count) {
                const std::uint64_t ahead = (t.slots[j + AHEAD] * width) >> 3;
                if (ahead < table_len) batch::prefetch(table + ahead);
            }
            emit(t.first + j, fp_matches(t.slots[j], t.h2[j]), static_cast<std::uint32_t>(t.slots[j]));
        }
    });
}

template <class KeyAt>
void CompactHashIndex::lookup_batch(std::size_t count, KeyAt&& key_at, Match* out) const {
    batch::Tiles tiles;
    batch_with(count, key_at, tiles,
               [out](std::size_t i, bool matched, std::uint32_t id) { out[i] = Match{matched, id}; });
}

template <class KeyAt>
void CompactHashIndex::ids_into_with(std::size_t count, KeyAt&& key_at, std::span<std::uint32_t> out,
                                     batch::Tiles& tiles) const {
    QM_INVARIANT(out.size() >= count, "a batch's output holds an id per key");
    std::uint32_t* const ids = out.data();
    batch_with(count, key_at, tiles,
               [ids](std::size_t i, bool matched, std::uint32_t id) { ids[i] = matched ? id : MISSING_ID; });
}

static_assert(StringIdIndex<CompactHashIndex>);

}  // namespace quembrel
