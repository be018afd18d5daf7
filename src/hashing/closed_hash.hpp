// ClosedHashIndex: string -> dense 32-bit id for a vocabulary known to be
// closed. It keeps the minimal perfect hash over the first hash words and the
// side table of keys whose first word repeats (hash_build.hpp), nothing else:
// a member gets its id, any other string the id of whichever member owns the
// slot it lands on, and an empty index answers 0. Nothing stored can tell
// members from strangers, so there is no membership test.
//
// BCL2 blob, little-endian: a 36-byte header
//   0 "BCL2" | 4 u64 n | 12 u64 MPH length | 20 u32 side entries
//   | 24 u64 payload checksum | 32 u32 header checksum
// then the MPH3 blob (nothing when n = 0) and the side table (20 bytes per
// entry); the three parts fill the blob exactly. A loaded index copies what it
// keeps and holds no reference to the blob.
#pragma once

#include <algorithm>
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

namespace closed_hash {

// The BCL2 blob: its header fields after the magic and its sections.
inline constexpr auto BCL2 = blob::format("BCL2",
    {
        {"keys", 4, 8},
        {"mph_bytes", 12, 8},
        {"side_entries", 20, 4},
        {"payload_checksum", 24, 8},
    },
    {
        {"mph", blob::Section::Bytes, "mph_bytes"},
        {"side", blob::Section::Items, "side_entries", compact_hash::SIDE_ENTRY_BYTES},
    });
inline constexpr std::size_t HEADER_BYTES = BCL2.header_len();
static_assert(HEADER_BYTES == 36, "the BCL2 header is 36 bytes");

// The 36 header bytes, header checksum included.
std::array<std::uint8_t, HEADER_BYTES> header_bytes(std::uint64_t n, std::uint64_t mph_len,
                                                    std::uint32_t side_entries, std::uint64_t payload_checksum);

}  // namespace closed_hash

class ClosedHashIndex {
public:
    using KeyPair = compact_hash::KeyPair;
    using SideEntry = compact_hash::SideEntry;

    struct Parts {
        std::array<std::uint8_t, closed_hash::HEADER_BYTES> header;
        std::vector<std::uint8_t> mph;
        std::vector<std::uint8_t> side;
    };

    // Builds over key-hash pairs (any order, repeats allowed).
    static Result<ClosedHashIndex> build_from_pairs(std::vector<KeyPair> pairs);
    // Hashes the keys and builds.
    static Result<ClosedHashIndex> build(std::span<const std::string> keys);
    static Result<ClosedHashIndex> build(std::span<const std::string_view> keys);

    // Streams keys into a BCL2 file through spilled runs; returns the number
    // of distinct keys.
    static Result<std::uint64_t> build_to_file(const compact_hash::StringSource& keys, std::string_view path,
                                               const compact_hash::StreamTuning& tuning = {});
    // Writes a BCL2 file from its parts: the perfect hash (none when n = 0),
    // the side table's bytes and the key count.
    static Status build_to_file_with(std::string_view path, const Mphf* mph, std::span<const std::uint8_t> side_bytes,
                                     std::uint64_t n);

    // Loads a BCL2 blob, checking both checksums; copies what it keeps.
    static Result<ClosedHashIndex> from_bytes(std::span<const std::uint8_t> bytes);

    // ---- lookups ----

    // 0 without a perfect hash, else the slot of h1.
    std::uint32_t slot_for(std::uint64_t h1) const noexcept {
        return mphf_ ? static_cast<std::uint32_t>(mphf_->index(h1)) : 0;
    }
    std::uint32_t lookup(const hash::HashPair& k) const noexcept {
        if (!side_.empty()) {
            if (auto id = compact_hash::side_search(side_, k.h1, k.h2)) return *id;
        }
        return slot_for(k.h1);
    }
    std::uint32_t id_with_side(std::string_view key) const noexcept { return lookup(hash::hash_pair(key)); }

    // One id per key, aligned with the keys.
    void ids_of_with(std::span<const std::string_view> keys, std::span<std::uint32_t> out) const;
    std::vector<std::uint32_t> ids_of_with(std::span<const std::string_view> keys) const;

    // The batch road for any key container (key_at(i) -> std::string_view).
    template <class KeyAt>
    void lookup_batch(std::size_t count, KeyAt&& key_at, std::uint32_t* out) const;

    // ---- the shape every string -> id engine shares (string_id_index.hpp) ----
    // Every key gets an id, so nothing is ever reported absent and MISSING_ID
    // is never written.
    using Id = std::uint32_t;
    static constexpr bool REPORTS_ABSENCE = false;
    static constexpr Id MISSING_ID = 0xFFFFFFFFu;
    std::optional<Id> id(std::string_view key) const noexcept { return id_with_side(key); }
    template <class KeyAt>
    void ids_into_with(std::size_t count, KeyAt&& key_at, std::span<Id> out, batch::Tiles& tiles) const;
    void ids_into(std::span<const std::string_view> keys, std::span<Id> out) const {
        batch::views_into(*this, keys, out);
    }
    Result<std::vector<std::uint8_t>> to_blob() const { return to_bytes(); }
    // The loader of the common shape: the blob is always verified and copied,
    // whatever `verify` asks, and the bytes are released on return.
    static Result<ClosedHashIndex> from_shared(SharedBytes bytes, bool verify);

    // ---- persistence ----

    Parts serialised_parts() const;
    std::vector<std::uint8_t> to_bytes() const;
    std::uint64_t serialized_len() const noexcept;
    // The blob's bytes by named section: header, mph, side.
    std::vector<blob::SectionSize> sections() const;
    // Header, perfect hash and side table into a writer, unflushed.
    Status write_to(blob::Writer& writer) const;
    Status save(std::string_view path) const;

    // ---- what others read ----

    std::uint64_t key_count() const noexcept { return n_; }
    bool is_empty() const noexcept { return n_ == 0; }
    std::span<const SideEntry> side() const noexcept { return side_; }
    std::size_t side_entries() const noexcept { return side_.size(); }
    const Mphf* mphf() const noexcept { return mphf_ ? &*mphf_ : nullptr; }
    std::uint64_t mph_byte_len() const noexcept { return mphf::byte_len(mphf_); }

private:
    ClosedHashIndex(std::vector<SideEntry> side, std::optional<Mphf> mphf, std::uint64_t n)
        : side_(std::move(side)), mphf_(std::move(mphf)), n_(n) {}

    std::vector<SideEntry> side_;
    std::optional<Mphf> mphf_;
    std::uint64_t n_ = 0;
};

template <class KeyAt>
void ClosedHashIndex::ids_into_with(std::size_t count, KeyAt&& key_at, std::span<std::uint32_t> out,
                                    batch::Tiles& tiles) const {
    if (batch::settled(count, out, mphf_.has_value(), Id{0})) return;
    std::uint32_t* const ids = out.data();
    if (!side_.empty()) {
        for (std::size_t i = 0; i < count; ++i) ids[i] = id_with_side(std::string_view(key_at(i)));
        return;
    }
    batch::tiled<32>(*mphf_, count, key_at, tiles, [ids](const batch::Tile& t) {
        for (std::size_t j = 0; j < t.count; ++j) ids[t.first + j] = static_cast<std::uint32_t>(t.slots[j]);
    });
}

template <class KeyAt>
void ClosedHashIndex::lookup_batch(std::size_t count, KeyAt&& key_at, std::uint32_t* out) const {
    batch::Tiles tiles;
    ids_into_with(count, key_at, std::span<std::uint32_t>(out, count), tiles);
}

static_assert(StringIdIndex<ClosedHashIndex>);

}  // namespace quembrel
