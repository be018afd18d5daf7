// HashedDictIndex: a hash sidecar over a DictIndex. It answers a key's id (its
// rank in the dictionary) with one 128-bit key hash, one minimal perfect hash
// evaluation and one read of a packed table entry, instead of the
// dictionary's head search and in-block scan. It stores no key; beside each
// rank it keeps the low f bits (0 to 32) of the key's second hash word, so a
// non-member passes the checked lookups at a rate of 2^-f. At f = 0 the
// checked lookups are the dictionary's own exact search and only the
// unchecked lookup goes through the sidecar.
//
// Rank table: d entries of w = f + r bits (r the bit length of max(n, 2) - 1)
// packed least significant bit first with no slack, entry s holding
// (rank << f) | (h2 & (2^f - 1)) of the key whose first hash word the perfect
// hash sends to slot s. Keys whose first word repeats a lower-ranked key's
// are kept apart in a side table of (h1, h2, rank), sorted.
//
// BHD1 blob, little-endian: a 48-byte header
//   0 "BHD1" | 4 u64 n | 12 u32 f | 16 u64 dictionary length | 24 u64 MPH length
//   | 32 u32 side entries | 36 u64 payload checksum | 44 u32 header checksum
// then the dictionary's whole blob (its own checksums inside), the MPH3 blob
// (nothing when n = 0), the rank table and the side table (24 bytes per
// entry). The payload checksum covers everything after the dictionary. A
// loaded sidecar reads its rank table, and the dictionary its large
// sections, in place from the blob's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dict/dict_index.hpp"
#include "hashing/batch_lookup.hpp"
#include "hashing/mphf/mphf.hpp"
#include "hashing/string_id_index.hpp"
#include "storage/blob.hpp"
#include "storage/format.hpp"
#include "storage/hash.hpp"
#include "storage/index_error.hpp"

namespace quembrel {

namespace hashed_dict {

inline constexpr std::size_t SIDE_ENTRY_BYTES = 24;

// The BHD1 blob: its header fields after the magic and its sections.
inline constexpr auto BHD1 = blob::format("BHD1",
    {
        {"keys", 4, 8},
        {"fingerprint_bits", 12, 4},
        {"dict_bytes", 16, 8},
        {"mph_bytes", 24, 8},
        {"side_entries", 32, 4},
        {"payload_checksum", 36, 8},
    },
    {
        {"dict", blob::Section::Bytes, "dict_bytes"},
        {"mph", blob::Section::Bytes, "mph_bytes"},
        {"ranks"},
        {"side", blob::Section::Items, "side_entries", SIDE_ENTRY_BYTES},
    });
inline constexpr std::size_t HEADER_BYTES = BHD1.header_len();
static_assert(HEADER_BYTES == 48, "the BHD1 header is 48 bytes");
static_assert(BHD1.checked_len() == 44, "the header checksum covers bytes 0 to 43");

inline constexpr std::uint32_t MAX_FINGERPRINT_BITS = 32;
inline constexpr std::uint64_t MAX_KEYS = 0xFFFF'FFFFu;

// The fast entry read takes 8 bytes and keeps w of them after a shift of up
// to 7 bits: wider entries are read byte by byte.
inline constexpr std::uint32_t FAST_ENTRY_BITS = 57;

// The rank width: the bit length of max(n, 2) - 1.
constexpr std::uint32_t rank_bits(std::uint64_t n) noexcept {
    const std::uint64_t top = (n < 2 ? 2 : n) - 1;
    return static_cast<std::uint32_t>(64 - __builtin_clzll(top));
}

// The entry width w = f + r, 1 to 64 for f up to 32 and n below 2^32.
constexpr std::uint32_t entry_bits(std::uint64_t n, std::uint32_t f) noexcept { return f + rank_bits(n); }

// The rank table's length: ceil(d * w / 8) bytes; d < 2^32 and w <= 64, so
// the product stays inside 64 bits.
constexpr std::uint64_t rank_table_len(std::uint64_t d, std::uint32_t w) noexcept { return (d * w + 7) / 8; }

// One key kept apart because its first hash word repeats a lower-ranked key's.
struct SideEntry {
    std::uint64_t h1;
    std::uint64_t h2;
    std::uint64_t rank;
    friend bool operator==(const SideEntry&, const SideEntry&) = default;
    friend bool operator<(const SideEntry& a, const SideEntry& b) noexcept {
        if (a.h1 != b.h1) return a.h1 < b.h1;
        if (a.h2 != b.h2) return a.h2 < b.h2;
        return a.rank < b.rank;
    }
};

// A blob cut into its sections once its header and lengths check out: the
// header's values, where each section lies, and the side table read and
// sorted. Nothing in it refers to the bytes.
struct Frame {
    std::uint64_t n = 0;
    std::uint32_t fingerprint_bits = 0;
    std::uint32_t entry_bits = 0;
    std::uint64_t dict_offset = HEADER_BYTES, dict_len = 0;
    std::uint64_t mph_offset = 0, mph_len = 0;
    std::uint64_t ranks_offset = 0, ranks_len = 0;
    std::vector<SideEntry> side;
};

}  // namespace hashed_dict

class HashedDictIndex {
public:
    using SideEntry = hashed_dict::SideEntry;

    // A checked lookup's answer; the rank means something only when found.
    struct Found {
        bool found;
        std::uint64_t rank;
    };

    // ---- builds ----

    // Walks the dictionary from id 0, hashes every key and builds over the
    // pairs. The dictionary is shared, never copied.
    static Result<HashedDictIndex> from_shared_dict(std::shared_ptr<const DictIndex> dict, std::uint32_t f);
    // The build's rank-table stage over the key hashes in rank order (pair r
    // is rank r's), one per key of the dictionary.
    static Result<HashedDictIndex> from_pairs(std::shared_ptr<const DictIndex> dict,
                                              std::vector<hash::HashPair> pairs, std::uint32_t f);

    // ---- lookups ----

    // The dictionary's exact search. Like every query that may reach the
    // dictionary, it is not noexcept: a dictionary that breaks its own
    // invariants stops the call with an internal failure.
    Found exact_id(std::string_view key) const;
    // Membership: the dictionary's at f = 0, the sidecar's from 1 bit up.
    bool contains(std::string_view key) const { return checked(key).found; }
    // The checked sidecar lookup: the side table, then the perfect hash and
    // the fingerprint.
    Found id_with_side(std::string_view key) const noexcept { return hashed(hash::hash_pair(key)); }
    Found side_lookup(std::uint64_t h1, std::uint64_t h2) const noexcept;
    // A member's rank without any check: some rank below n for anything
    // else, 0 from an empty sidecar; at every width.
    std::uint64_t unchecked_with_side(std::string_view key) const noexcept;
    std::uint64_t id_unchecked(std::string_view key) const noexcept { return unchecked_with_side(key); }

    // Rank-table entry s: one 8-byte read where the entry fits one, the
    // byte-exact read otherwise.
    std::uint64_t entry(std::uint64_t s) const noexcept {
        if (s < fast_slots_) {
            const std::uint64_t bit = s * w_;
            return (blob::get_u64(rank_table_.data() + (bit >> 3)) >> (bit & 7)) & entry_mask_;
        }
        return value_at_the_end(s);
    }
    // The slow read: only the bytes that hold the field; 0 for a field that
    // does not lie wholly inside the table.
    std::uint64_t value_at_the_end(std::uint64_t s) const noexcept;

    // Entry e as an answer to a key with second hash word h2.
    Found hit(std::uint64_t e, std::uint64_t h2) const noexcept {
        const std::uint64_t rank = e >> f_;
        return Found{rank < n_ && ((e ^ h2) & fp_mask_) == 0, rank};
    }

    // ---- the shape every string -> id engine shares (string_id_index.hpp) ----
    using Id = std::uint64_t;
    static constexpr bool REPORTS_ABSENCE = true;
    static constexpr Id MISSING_ID = ~Id{0};
    // Python's `id`: the exact search at f = 0, the sidecar from 1 bit up.
    std::optional<Id> id(std::string_view key) const {
        const Found r = checked(key);
        return r.found ? std::optional<Id>(r.rank) : std::nullopt;
    }
    // The batched `id`, MISSING_ID where absent: at f = 0 the dictionary's
    // search, else the side table key by key when it holds anything, else
    // hashed and evaluated tile by tile with the entries prefetched ahead.
    template <class KeyAt>
    void ids_into_with(std::size_t count, KeyAt&& key_at, std::span<Id> out, batch::Tiles& tiles) const;
    void ids_into(std::span<const std::string_view> keys, std::span<Id> out) const {
        batch::views_into(*this, keys, out);
    }
    // One answer per key, aligned with the keys.
    std::vector<std::optional<Id>> ids_of(std::span<const std::string_view> keys) const;

    // ---- the blob ----

    std::uint64_t serialized_len() const noexcept;
    // Header, dictionary, perfect hash, rank table and side table, front to back.
    Status write_to(blob::Writer& sink) const;
    Result<std::vector<std::uint8_t>> to_blob() const;
    Status save(std::string_view path) const;
    // The blob's bytes by named section: header, dict, mph, ranks, side.
    std::vector<blob::SectionSize> sections() const;

    // The header checks and the cut into sections, without loading anything.
    static Result<hashed_dict::Frame> parse_frame(std::span<const std::uint8_t> bytes, bool verify);
    // Loads a BHD1 blob, taking over the reference; verify checks the payload
    // checksums (this blob's and the dictionary's) and the dictionary's layout.
    static Result<HashedDictIndex> from_shared(SharedBytes bytes, bool verify);
    static Result<HashedDictIndex> from_bytes(std::span<const std::uint8_t> bytes) {
        return from_shared(SharedBytes::copy_of(bytes), true);
    }

    // ---- what others read ----

    std::uint64_t key_count() const noexcept { return n_; }
    bool is_empty() const noexcept { return n_ == 0; }
    std::uint32_t fingerprint_bits() const noexcept { return f_; }
    std::uint32_t entry_bits() const noexcept { return w_; }
    const DictIndex& dict() const noexcept { return *dict_; }
    const std::shared_ptr<const DictIndex>& shared_dict() const noexcept { return dict_; }
    std::span<const SideEntry> side() const noexcept { return side_; }
    const Mphf* mphf() const noexcept { return mphf_ ? &*mphf_ : nullptr; }
    const SharedBytes& rank_table() const noexcept { return rank_table_; }

private:
    HashedDictIndex(SharedBytes rank_table, std::vector<SideEntry> side, std::optional<Mphf> mphf,
                    std::shared_ptr<const DictIndex> dict, std::uint64_t n, std::uint32_t f);

    // Python's `id` and `contains` by width.
    Found checked(std::string_view key) const {
        if (f_ == 0) return exact_id(key);
        return hashed(hash::hash_pair(key));
    }
    Found hashed(const hash::HashPair& k) const noexcept {
        if (!side_.empty()) {
            const Found s = side_lookup(k.h1, k.h2);
            if (s.found) return s;
        }
        if (!mphf_) return Found{false, 0};
        return hit(entry(mphf_->index(k.h1)), k.h2);
    }
    std::array<std::uint64_t, 4> section_lengths() const noexcept;

    SharedBytes rank_table_;
    std::vector<SideEntry> side_;
    std::optional<Mphf> mphf_;
    std::shared_ptr<const DictIndex> dict_;
    std::uint64_t n_ = 0;
    std::uint32_t f_ = 0;
    std::uint32_t w_ = 1;
    std::uint64_t fp_mask_ = 0;
    std::uint64_t entry_mask_ = 1;
    // Slots below this are read with one 8-byte load inside the table.
    std::uint64_t fast_slots_ = 0;
};

// ---- template definitions -------------------------------------------------

namespace hashed_dict {
// The dictionary's own answers for a batch (the f = 0 road).
void exact_ids(const DictIndex& dict, std::size_t count, const std::function<std::string_view(std::size_t)>& key_at,
               std::uint64_t* out);
}  // namespace hashed_dict

template <class KeyAt>
void HashedDictIndex::ids_into_with(std::size_t count, KeyAt&& key_at, std::span<Id> out, batch::Tiles& tiles) const {
    QM_INVARIANT(out.size() >= count, "a batch's output holds an id per key");
    if (count == 0) return;
    Id* const ids = out.data();
    if (f_ == 0) {
        hashed_dict::exact_ids(*dict_, count, [&key_at](std::size_t i) { return std::string_view(key_at(i)); }, ids);
        return;
    }
    if (batch::settled(count, out, mphf_.has_value(), MISSING_ID)) return;
    if (!side_.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            const Found r = id_with_side(std::string_view(key_at(i)));
            ids[i] = r.found ? r.rank : MISSING_ID;
        }
        return;
    }
    constexpr std::size_t AHEAD = 32;
    const std::uint8_t* const table = rank_table_.data();
    const std::size_t table_len = rank_table_.size();
    const std::uint32_t w = w_;
    batch::tiled<AHEAD>(*mphf_, count, key_at, tiles, [&](const batch::Tile& t) {
        for (std::size_t j = 0; j < t.count; ++j) {
            if (j + AHEAD < t.count) {
                std::uint64_t bit = 0;
                if (!__builtin_mul_overflow(t.slots[j + AHEAD], std::uint64_t{w}, &bit) && (bit >> 3) < table_len) {
                    batch::prefetch(table + (bit >> 3));
                }
            }
            const Found r = hit(entry(t.slots[j]), t.h2[j]);
            ids[t.first + j] = r.found ? r.rank : MISSING_ID;
        }
    });
}

static_assert(StringIdIndex<HashedDictIndex>);

}  // namespace quembrel
