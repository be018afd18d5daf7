// The mutable overlay: additions and retired ids over a frozen base index,
// with every issued id stable. The base keeps its own ids 0 .. n-1; addition i
// gets n + i; a retired id is never issued again (adding its key revives it).
//
// State: the additions as back-to-back records (u32 length, UTF-8 bytes) in
// one buffer that is also the blob's additions region, one offset per record,
// a map from each addition's key hash to its first record plus a list of the
// later records whose hash repeats, and the retired ids as a bit set of u64
// words that only grows.
//
// The key hash of the map is keyed per process (keyed_hash.hpp), not the
// stored checksum hash: keys that share one unkeyed hash are easy to make,
// and would all land in the linearly scanned collisions list.
//
// OVL2 blob, little-endian, fields unaligned:
//   0 "OVL2" | 4 u8 base tag | 5 u64 base length | 13 u64 additions
//   | 21 u64 additions region length | 29 u64 tombstone words
//   | 37 u64 payload checksum (of bytes 49..end) | 45 u32 header checksum
// then the base's own blob, the addition records, the tombstone words.
// OVL1 (read only): "OVL1" | u8 tag | u64 base length | u64 additions, the
// base blob, the records (region length not stored), u64 word count, words.
//
// What a base kind answers is in `BaseKind<B>` (overlay_bases.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/blob.hpp"
#include "storage/extsort.hpp"
#include "storage/format.hpp"
#include "storage/index_error.hpp"
#include "storage/keyed_hash.hpp"

namespace quembrel::overlay {

// ---- blob layouts -----------------------------------------------------------------

inline constexpr auto OVL2 = blob::format("OVL2",
    {
        {"base_tag", 4, 1},
        {"base_bytes", 5, 8},
        {"additions", 13, 8},
        {"added_bytes", 21, 8},
        {"tombstone_words", 29, 8},
        {"payload_checksum", 37, 8},
    },
    {
        {"base", blob::Section::Bytes, "base_bytes"},
        {"added", blob::Section::Bytes, "added_bytes"},
        {"tombstones", blob::Section::Items, "tombstone_words", 8},
    });
inline constexpr std::size_t HEADER_LEN = OVL2.header_len();
static_assert(HEADER_LEN == 49, "the OVL2 header is 49 bytes: the tag byte leaves every later field unaligned");

// The older layout: no checksums, and the additions region and the tombstone
// word count are found by walking the records.
inline constexpr auto OVL1 = blob::format("OVL1",
    {
        {"base_tag", 4, 1},
        {"base_bytes", 5, 8},
        {"additions", 13, 8},
    },
    {
        {"base", blob::Section::Bytes, "base_bytes"},
        {"added", blob::Section::Derived},
        {"tombstones", blob::Section::Derived},
    },
    false);
inline constexpr std::size_t V1_HEADER_LEN = OVL1.header_len();
static_assert(V1_HEADER_LEN == 21, "the OVL1 header is 21 bytes and unsealed");
static_assert(OVL1.field("base_tag").offset == OVL2.field("base_tag").offset &&
                  OVL1.field("base_bytes").offset == OVL2.field("base_bytes").offset &&
                  OVL1.field("additions").offset == OVL2.field("additions").offset,
              "both layouts share their first fields, so the header checks read either alike");

// ---- messages -----------------------------------------------------------------------

inline constexpr const char* TOO_MANY_ADDITIONS = "an Overlay holds at most u32::MAX additions";
inline constexpr const char* TOO_MANY_ADDED_BYTES = "an Overlay holds at most 4 GiB of added keys";
inline constexpr const char* ADDED_KEY_TOO_LONG = "an added key is at most 4 GiB long";
inline constexpr const char* NO_KEYS =
    "a CompactHashIndex stores no keys, so an overlay over it has no key(), keys(), compact(), "
    "compact_to_file() or compact_with_remap()";
inline constexpr const char* REBUILT_BASE_HOLDS_EVERY_KEY = "the rebuilt base holds every key it was built from";

// ---- limits and test hooks ----------------------------------------------------------

// An addition's index and its record's offset are held in 32 bits (the hash
// map's entries and the offsets), and a key's length in its record's u32.
struct Limits {
    std::uint64_t additions = std::uint64_t{1} << 32;
    std::uint64_t added_bytes = std::uint64_t{1} << 32;
    std::uint64_t key_len = std::uint64_t{1} << 32;
};

namespace testing {
// Lowered limits, so that tests can reach them without 4 GiB of keys.
void set_limits(const Limits& limits) noexcept;
void reset_limits() noexcept;
// Every key hashes to one value, so that two keys of one hash can be shown.
void force_equal_hashes(bool on) noexcept;
}  // namespace testing

namespace detail {
extern std::atomic<bool> equal_hashes;
extern std::atomic<std::uint64_t> limit_additions;
extern std::atomic<std::uint64_t> limit_added_bytes;
extern std::atomic<std::uint64_t> limit_key_len;

inline std::uint64_t key_hash(std::string_view key) {
    if (equal_hashes.load(std::memory_order_relaxed)) [[unlikely]] return 0;
    return keyed_hash::hash(key);
}

// The map stores finished hashes, so it uses them as they are.
struct PreHashed {
    std::size_t operator()(std::uint64_t h) const noexcept { return static_cast<std::size_t>(h); }
};

// The sections of an overlay blob once its header has been checked.
struct Sections {
    std::span<const std::uint8_t> base;
    std::span<const std::uint8_t> added;
    std::span<const std::uint8_t> tombstones;
    std::uint64_t additions = 0;
};

// The header checks of a blob and its split into sections, in the loader's
// order: magic and length, header checksum (OVL2), base tag, base range, then
// the sections (the payload checksum for OVL2, the record walk for OVL1).
Result<Sections> split(std::span<const std::uint8_t> blob, std::uint8_t expected_tag);

// The 49-byte header of a body already written.
std::array<std::uint8_t, HEADER_LEN> header(std::uint8_t tag, std::uint64_t base_len, std::uint64_t additions,
                                            std::uint64_t added_len, std::uint64_t words, std::uint64_t checksum);
}  // namespace detail

template <class B>
struct BaseKind;  // what one base kind answers; specialised in overlay_bases.hpp

// ---- the overlay --------------------------------------------------------------------

template <class B>
class Overlay {
public:
    using Kind = BaseKind<B>;
    static constexpr bool stores_keys = Kind::stores_keys;

    explicit Overlay(std::shared_ptr<const B> base) : base_(std::move(base)), live_(Kind::key_count(*base_)) {}

    // ---- facts ----
    const B& base() const noexcept { return *base_; }
    const std::shared_ptr<const B>& shared_base() const noexcept { return base_; }
    std::uint64_t base_len() const noexcept { return Kind::key_count(*base_); }
    std::uint64_t additions() const noexcept { return offsets_.size(); }
    std::uint64_t id_space() const noexcept { return base_len() + additions(); }
    std::uint64_t len() const noexcept { return live_; }
    bool is_empty() const noexcept { return live_ == 0; }
    std::span<const std::uint8_t> added_bytes() const noexcept { return added_; }
    std::span<const std::uint64_t> tombstones() const noexcept { return tombstones_; }
    // Later additions whose key hash repeated an earlier one's.
    std::size_t collision_count() const noexcept { return collisions_.size(); }

    bool is_retired(std::uint64_t id) const noexcept {
        const std::uint64_t w = id >> 6;
        return w < tombstones_.size() && ((tombstones_[w] >> (id & 63)) & 1) != 0;
    }

    // ---- lookups ----
    std::optional<std::uint64_t> issued_id(std::string_view key) const {
        if (auto id = Kind::base_id(*base_, key)) return id;
        if (auto i = added_index(key)) return base_len() + *i;
        return std::nullopt;
    }
    std::optional<std::uint64_t> id(std::string_view key) const {
        auto id = issued_id(key);
        if (id && is_retired(*id)) return std::nullopt;
        return id;
    }
    bool contains(std::string_view key) const { return id(key).has_value(); }

    std::optional<std::uint32_t> added_index(std::string_view key) const {
        if (map_.empty()) return std::nullopt;
        const std::uint64_t h = detail::key_hash(key);
        const auto it = map_.find(h);
        if (it == map_.end()) return std::nullopt;
        if (record_at(it->second.offset) == key) return it->second.index;
        for (const Collision& c : collisions_) {
            if (c.hash == h && record_at(c.offset) == key) return c.index;
        }
        return std::nullopt;
    }

    // The key of addition i (i below the addition count).
    std::string_view added_key(std::uint64_t i) const {
        QM_INVARIANT(i < offsets_.size(), "an addition index lies below the addition count");
        const std::string_view key = record_at(offsets_[i]);
        QM_INVARIANT(extsort::is_utf8(key), "every overlay addition was UTF-8 when it was pushed");
        return key;
    }

    // ---- edits ----
    // Which limit, if any, pushing this key would pass; checked before
    // anything changes.
    const char* limit_reached(std::size_t key_len) const noexcept {
        if (offsets_.size() >= detail::limit_additions.load(std::memory_order_relaxed)) return TOO_MANY_ADDITIONS;
        if (added_.size() >= detail::limit_added_bytes.load(std::memory_order_relaxed)) return TOO_MANY_ADDED_BYTES;
        if (key_len >= detail::limit_key_len.load(std::memory_order_relaxed)) return ADDED_KEY_TOO_LONG;
        return nullptr;
    }

    // Appends a new addition (the caller has checked that it is new). A limit
    // reached is a Format error with the limit's text; nothing has changed.
    Status push_added(std::string_view key) {
        if (const char* limit = limit_reached(key.size())) return IndexError::format(limit);
        const auto index = static_cast<std::uint32_t>(offsets_.size());
        const auto offset = static_cast<std::uint32_t>(added_.size());
        const std::uint64_t h = detail::key_hash(key);
        // Room first, so that an allocation failure leaves every list as it was.
        make_room(added_, 4 + key.size());
        make_room(offsets_, 1);
        make_room(collisions_, 1);
        const auto [it, inserted] = map_.try_emplace(h, Entry{index, offset});
        if (!inserted) collisions_.push_back(Collision{h, index, offset});
        offsets_.push_back(offset);
        blob::push_u32(added_, static_cast<std::uint32_t>(key.size()));
        added_.insert(added_.end(), key.begin(), key.end());
        return ok_status();
    }

    // The key's id after adding it: a live key keeps its id, a retired one is
    // revived, a new key gets the next id. Only a limit can fail (nothing
    // changed then).
    Result<std::uint64_t> add(std::string_view key) {
        if (auto id = Kind::base_id(*base_, key)) {
            revive(*id);
            return *id;
        }
        if (auto i = added_index(key)) {
            const std::uint64_t id = base_len() + *i;
            revive(id);
            return id;
        }
        const std::uint64_t id = id_space();
        QM_TRY(push_added(key));
        ++live_;
        return id;
    }

    bool remove(std::string_view key) {
        const auto id = issued_id(key);
        if (!id || is_retired(*id)) return false;
        return retire_id(*id);
    }

    bool retire_id(std::uint64_t id) {
        if (id >= id_space() || is_retired(id)) return false;
        const std::uint64_t w = id >> 6;
        if (tombstones_.size() <= w) tombstones_.resize(w + 1, 0);
        tombstones_[w] |= std::uint64_t{1} << (id & 63);
        --live_;
        return true;
    }

    // ---- keys (key-storing bases) ----
    std::optional<std::string> key(std::uint64_t id) const
        requires stores_keys
    {
        if (id >= id_space() || is_retired(id)) return std::nullopt;
        if (id < base_len()) return Kind::key(*base_, id);
        return std::string(added_key(id - base_len()));
    }

    // Every live key in id order, one at a time.
    template <class F>
    void each_key(F&& f) const
        requires stores_keys
    {
        const std::uint64_t n = base_len();
        for (std::uint64_t id = 0; id < n; ++id) {
            if (is_retired(id)) continue;
            if (auto k = Kind::key(*base_, id)) f(std::string_view(*k));
        }
        for (std::uint64_t i = 0; i < additions(); ++i) {
            if (!is_retired(n + i)) f(added_key(i));
        }
    }

    std::vector<std::string> keys() const
        requires stores_keys
    {
        std::vector<std::string> out;
        out.reserve(live_);
        each_key([&](std::string_view k) { out.emplace_back(k); });
        return out;
    }

    // ---- compaction ----
    // A fresh overlay over a rebuilt base of the live keys; this one is unchanged.
    Result<Overlay> compact() const
        requires stores_keys
    {
        QM_TRY_ASSIGN(B fresh, Kind::rebuild_like(*base_, keys()));
        return Overlay(std::make_shared<const B>(std::move(fresh)));
    }

    // The compacted overlay and, per old id, its new id (all ones where retired).
    Result<std::pair<Overlay, std::vector<std::uint64_t>>> compact_with_remap() const
        requires stores_keys
    {
        QM_TRY_ASSIGN(Overlay fresh, compact());
        std::vector<std::uint64_t> remap(id_space(), ~std::uint64_t{0});
        for (std::uint64_t id = 0; id < remap.size(); ++id) {
            const auto k = key(id);
            if (!k) continue;
            const auto now = fresh.issued_id(*k);
            QM_INVARIANT(now.has_value(), REBUILT_BASE_HOLDS_EVERY_KEY);
            remap[id] = *now;
        }
        return std::pair<Overlay, std::vector<std::uint64_t>>(std::move(fresh), std::move(remap));
    }

    // The rebuilt base's own blob written to path; the number of keys in it.
    Result<std::uint64_t> compact_to_file(std::string_view path) const
        requires stores_keys
    {
        // Refused before the rebuild, which may take long.
        QM_TRY(blob::check_target(path));
        QM_TRY_ASSIGN(B fresh, Kind::rebuild_like(*base_, keys()));
        QM_TRY(Kind::save(fresh, path));
        return Kind::key_count(fresh);
    }

    // ---- the blob ----
    std::uint64_t serialized_len() const noexcept {
        return HEADER_LEN + Kind::blob_len(*base_) + added_.size() + 8 * tombstones_.size();
    }

    // Writes the body (base blob, additions, tombstone words) after the 49
    // bytes the caller reserved; returns the header for those bytes.
    Result<std::array<std::uint8_t, HEADER_LEN>> write_sections(blob::Writer& out) const {
        Hashed counting(out);
        QM_TRY(Kind::write_blob(*base_, counting));
        const std::uint64_t base_len = counting.written();
        QM_TRY(counting.write(std::span<const std::uint8_t>(added_)));
        std::array<std::uint8_t, 8 * 64> words;  // the words in little-endian chunks
        for (std::size_t i = 0; i < tombstones_.size(); i += 64) {
            const std::size_t k = std::min<std::size_t>(64, tombstones_.size() - i);
            for (std::size_t j = 0; j < k; ++j) blob::put_u64(words.data() + 8 * j, tombstones_[i + j]);
            QM_TRY(counting.write(words.data(), 8 * k));
        }
        return detail::header(Kind::TAG, base_len, additions(), added_.size(), tombstones_.size(), counting.finish());
    }

    Result<std::vector<std::uint8_t>> to_bytes() const {
        blob::VecWriter out(serialized_len());
        QM_TRY(blob::write_zeros(out, HEADER_LEN));
        QM_TRY_ASSIGN(const auto head, write_sections(out));
        std::vector<std::uint8_t> bytes = out.take();
        std::memcpy(bytes.data(), head.data(), HEADER_LEN);
        return bytes;
    }

    Status save(std::string_view path) const {
        return blob::write_atomically_with(path, [&](blob::FileWriter& file) -> Status {
            QM_TRY(blob::write_zeros(file, HEADER_LEN));
            QM_TRY_ASSIGN(const auto head, write_sections(file));
            return blob::write_header_at_start(file, head);
        });
    }

    // Loads an OVL2 or OVL1 blob whose base is of this kind, with every check
    // of the blob in order; `untrusted` picks the base's stricter loader
    // where the kind has one.
    static Result<Overlay> load(std::span<const std::uint8_t> blob, bool untrusted) {
        QM_TRY_ASSIGN(const detail::Sections s, detail::split(blob, Kind::TAG));
        QM_TRY_ASSIGN(B base, Kind::load(s.base, untrusted));
        Overlay o(std::make_shared<const B>(std::move(base)));
        QM_TRY(o.read_additions(s.added, s.additions));
        QM_TRY(o.read_tombstones(s.tombstones));
        return o;
    }

private:
    struct Entry {
        std::uint32_t index;
        std::uint32_t offset;
    };
    struct Collision {
        std::uint64_t hash;
        std::uint32_t index;
        std::uint32_t offset;
    };

    // Capacity for `extra` more items, growing geometrically (an exact
    // reserve per push would copy the whole list every time).
    template <class V>
    static void make_room(V& v, std::size_t extra) {
        if (v.capacity() - v.size() >= extra) return;
        v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
    }

    std::string_view record_at(std::uint64_t offset) const {
        QM_INVARIANT(offset + 4 <= added_.size(), "an addition record lies inside the additions");
        const std::uint32_t len = blob::get_u32(added_.data() + offset);
        QM_INVARIANT(len <= added_.size() - offset - 4, "an addition record lies inside the additions");
        return {reinterpret_cast<const char*>(added_.data() + offset + 4), len};
    }

    void revive(std::uint64_t id) {
        if (!is_retired(id)) return;
        tombstones_[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
        ++live_;
    }

    Status read_additions(std::span<const std::uint8_t> region, std::uint64_t count) {
        constexpr std::uint64_t RESERVE_CAP = 65536;  // a forged count cannot force a large allocation
        added_.reserve(region.size());
        offsets_.reserve(std::min(count, RESERVE_CAP));
        map_.reserve(std::min(count, RESERVE_CAP));
        std::size_t at = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (region.size() - at < 4) return IndexError::format("overlay additions truncated");
            const std::uint32_t len = blob::get_u32(region.data() + at);
            if (len > region.size() - at - 4) return IndexError::format("overlay addition out of range");
            const std::string_view key(reinterpret_cast<const char*>(region.data() + at + 4), len);
            if (!extsort::is_utf8(key)) return IndexError::format("overlay addition is not UTF-8");
            if (Kind::checks_base_duplicates && Kind::base_id(*base_, key)) {
                return IndexError::format("overlay addition duplicates a base key");
            }
            if (added_index(key)) return IndexError::format("duplicate key among overlay additions");
            QM_TRY(push_added(key));
            at += 4 + std::size_t{len};
        }
        if (at != region.size()) return IndexError::format("overlay addition region is longer than its additions");
        live_ = id_space();
        return ok_status();
    }

    Status read_tombstones(std::span<const std::uint8_t> region) {
        const std::size_t words = region.size() / 8;
        tombstones_.resize(words);
        std::uint64_t retired = 0;
        for (std::size_t i = 0; i < words; ++i) {
            tombstones_[i] = blob::get_u64(region.data() + 8 * i);
            retired += static_cast<std::uint64_t>(__builtin_popcountll(tombstones_[i]));
        }
        const std::uint64_t space = id_space();
        const std::uint64_t first = space >> 6;
        for (std::size_t w = first; w < words; ++w) {
            const std::uint64_t allowed = w == first ? ((std::uint64_t{1} << (space & 63)) - 1) : 0;
            if ((tombstones_[w] & ~allowed) != 0) return IndexError::format("overlay tombstone outside the id space");
        }
        live_ = space - retired;
        return ok_status();
    }

    std::shared_ptr<const B> base_;
    std::vector<std::uint8_t> added_;
    std::vector<std::uint32_t> offsets_;
    std::unordered_map<std::uint64_t, Entry, detail::PreHashed> map_;
    std::vector<Collision> collisions_;
    std::vector<std::uint64_t> tombstones_;
    std::uint64_t live_ = 0;
};

}  // namespace quembrel::overlay
