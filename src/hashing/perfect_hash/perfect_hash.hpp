// The perfect-hash index: an exact map from byte strings to dense 32-bit ids
// with reverse lookup.
//
// Layout: the keys live in a StringArena in id order (optionally with one
// fingerprint byte per key); a minimal perfect hash over the first word of each
// key's hash_pair gives the ids 0 .. d-1; keys whose first word repeats an
// earlier key's first word take the tail ids d .. n-1 and are found through a
// small side table sorted by (first word, id). Every lookup compares the stored
// key, so a non-member is answered absent, never with another key's id.
//
// Blob (BMP8): 36-byte header, the embedded MPH blob, the arena bytes, then the
// side table (12 bytes per entry). The streamed file build writes exactly the
// bytes that the in-memory build followed by save writes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/arena.hpp"
#include "storage/blob.hpp"
#include "storage/format.hpp"
#include "storage/hash.hpp"
#include "storage/index_error.hpp"
#include "storage/stop.hpp"
#include "storage/string_stream.hpp"
#include "hashing/batch_lookup.hpp"
#include "hashing/mphf/mphf.hpp"
#include "hashing/string_id_index.hpp"

namespace quembrel {

namespace perfect_hash {

inline constexpr std::size_t SIDE_ENTRY_LEN = 12;
// The BMP8 blob: its header fields after the magic and its sections.
inline constexpr auto BMP8 = blob::format("BMP8",
    {
        {"keys", 4, 8},
        {"mph_bytes", 12, 8},
        {"side_entries", 20, 4},
        {"payload_checksum", 24, 8},
    },
    {
        {"mph", blob::Section::Bytes, "mph_bytes"},
        {"arena", blob::Section::Rest},
        {"side", blob::Section::Items, "side_entries", SIDE_ENTRY_LEN},
    });
inline constexpr std::size_t HEADER_LEN = BMP8.header_len();
static_assert(HEADER_LEN == 36, "the BMP8 header is 36 bytes");
// The id that batched forms write for an absent key. No real id reaches it:
// an index holds fewer than 2^32 keys.
inline constexpr std::uint32_t MISSING_ID = 0xFFFFFFFFu;
// The streamed build places keys directly into the mapped output when the key
// data fits one window; beyond it, keys are regrouped window by window through
// a spill file.
inline constexpr std::uint64_t KEY_WINDOW = 33554432;
// The file build's failure when a pass reads other keys than the first did
// (a keys file changed while it was built, say).
inline constexpr const char* NOT_REPLAYED = "perfect-hash: the source did not replay the same keys in the same order";

// The 36 header bytes of a BMP8 blob, header checksum included.
std::array<std::uint8_t, HEADER_LEN> header_bytes(std::uint64_t n, std::uint64_t mph_len,
                                                  std::uint32_t side_entries,
                                                  std::uint64_t payload_checksum);

// One pass over the keys of a streamed build (storage/string_stream.hpp); a
// source that can fail reports it through the end-of-pass check handed to the
// build. Dropping the stream releases it.
using KeyStream = StringStream;
// Called once per pass; each call starts over with a fresh stream.
using KeySource = std::function<KeyStream()>;
// Asked after each pass: did the source fail during the pass that just ended?
// Asked as well every few thousand keys and between the steps that follow
// pass 1, for a source that fails late.
using PassFailed = SourceFailed;

// A key whose first word repeats an earlier key's: its first word and tail id.
struct SideEntry {
    std::uint64_t first_word;
    std::uint32_t id;
    friend bool operator==(const SideEntry&, const SideEntry&) = default;
};

// What the streamed build does with a key the source yields again: refuse
// the source (a caller that promises distinct keys) or keep the key once, as
// every in-memory build does.
enum class Repeats : bool { Refused, Dropped };

// Numbers the spill files of this process (apart from the atomic writer's).
inline std::atomic<std::uint64_t> SPILL_SEQ{0};

// The spill file of the windowed placement: created exclusively beside the
// target, readable by the owner only (it holds keys in the clear), removed when
// dropped.
class Spill {
public:
    static Result<Spill> create(std::string_view target);
    Spill(Spill&& other) noexcept;
    Spill& operator=(Spill&&) = delete;
    Spill(const Spill&) = delete;
    ~Spill();
    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }

private:
    Spill(std::string p, int fd, stop::Mark mark) : path_(std::move(p)), fd_(fd), mark_(std::move(mark)) {}
    std::string path_;
    int fd_ = -1;
    stop::Mark mark_;  // the file is removed through it, where it was made
};

}  // namespace perfect_hash

class PerfectHashIndex {
public:
    // ---- in-memory builds -------------------------------------------------
    // Keys are sorted in byte order and exact duplicates dropped before
    // hashing, so ids do not depend on the input order. `Key` is anything
    // convertible to std::string_view (owned strings, views, borrowed Python
    // strings); the keys must stay alive for the call.
    template <class Key>
    static Result<PerfectHashIndex> build_with(std::vector<Key> keys, bool fingerprints) {
        std::vector<std::string_view> views;
        views.reserve(keys.size());
        for (const auto& k : keys) views.emplace_back(std::string_view(k));
        return build_views(std::move(views), fingerprints);
    }
    static Result<PerfectHashIndex> build(std::span<const std::string_view> keys);
    // Builds over the distinct keys; ids depend on the key set alone, not on
    // the order or repeats of `keys`.
    static Result<PerfectHashIndex> build_views(std::vector<std::string_view> keys, bool fingerprints);
    // The general build once some first word repeats: keys in build order,
    // their first words, optional fingerprint bytes (same order) and the sum of
    // the key lengths. Of keys sharing a first word, the first holds the slot;
    // the others take the tail ids in build order.
    static Result<PerfectHashIndex> build_with_collisions(std::span<const std::string_view> keys,
                                                          std::span<const std::uint64_t> first_words,
                                                          const std::vector<std::uint8_t>* fingerprints,
                                                          std::uint64_t byte_total);

    // ---- lookups (read-only, never fail, allocate nothing per key) ---------
    bool contains(std::string_view key) const noexcept;
    // The exact id: the slot path, then the side table.
    std::optional<std::uint32_t> id_with_side(std::string_view key) const noexcept;
    // What the Python `id` answers: id_with_side when the side table is not
    // empty, else the slot path alone (the same answer, cheaper).
    std::optional<std::uint32_t> id(std::string_view key) const noexcept;
    std::optional<std::uint32_t> side_lookup(std::uint64_t first_word, std::string_view key) const noexcept;
    // A member's own id; a non-member gets the id of the member owning its
    // slot (0 from an index of no keys). No comparison on the slot path.
    std::uint32_t id_unchecked(std::string_view key) const noexcept;
    // The stored key of an id, absent for id >= n or bytes that are not UTF-8.
    std::optional<std::string_view> key(std::uint32_t id) const noexcept;
    // The stored bytes of an id without the UTF-8 check.
    std::optional<std::string_view> key_bytes(std::uint32_t id) const noexcept;

    // Batched lookups: `key_at(i)` gives key i's bytes (anything convertible
    // to std::string_view) for i < m. Equal, key for key, to id_with_side.
    std::vector<std::optional<std::uint32_t>> ids_of(std::span<const std::string_view> keys) const;
    template <class KeyAt>
    std::vector<std::optional<std::uint32_t>> ids_of_with(std::size_t m, KeyAt&& key_at) const;
    // The same answers written as u32 items, MISSING_ID for an absent key;
    // `out` holds at least m items. Keys go through in tiles whose arrays
    // `tiles` holds, so a caller can reuse them across calls.
    template <class KeyAt>
    void ids_into_with(std::size_t m, KeyAt&& key_at, std::uint32_t* out) const;
    template <class KeyAt>
    void ids_into_with(std::size_t m, KeyAt&& key_at, std::span<std::uint32_t> out, batch::Tiles& tiles) const;

    // ---- the shape every string -> id engine shares (string_id_index.hpp) ----
    using Id = std::uint32_t;
    static constexpr bool REPORTS_ABSENCE = true;
    static constexpr Id MISSING_ID = perfect_hash::MISSING_ID;
    std::uint64_t key_count() const noexcept { return n_; }
    void ids_into(std::span<const std::string_view> keys, std::span<Id> out) const {
        batch::views_into(*this, keys, out);
    }
    Result<std::vector<std::uint8_t>> to_blob() const { return to_bytes(); }

    // ---- facts --------------------------------------------------------------
    std::uint64_t len() const noexcept { return n_; }
    bool is_empty() const noexcept { return n_ == 0; }
    bool has_fingerprints() const noexcept;
    std::span<const perfect_hash::SideEntry> side() const noexcept { return side_; }
    const StringArena& arena() const noexcept { return arena_; }
    const Mphf* mphf() const noexcept { return mphf_ ? &*mphf_ : nullptr; }

    // ---- blob ---------------------------------------------------------------
    struct SerialisedParts {
        std::vector<std::uint8_t> mph;
        std::array<std::uint8_t, perfect_hash::HEADER_LEN> header;
        std::vector<std::uint8_t> side;
    };
    // The blob minus the arena; the blob is header, mph, arena_bytes(), side.
    Result<SerialisedParts> serialised_parts() const;
    std::span<const std::uint8_t> arena_bytes() const noexcept;
    std::uint64_t serialized_len() const noexcept;
    // The blob's bytes by named section: header, mph, arena, side.
    std::vector<blob::SectionSize> sections() const;
    // The whole blob in one buffer.
    Result<std::vector<std::uint8_t>> to_bytes() const;
    Status save(std::string_view path) const;
    // Copies the bytes, then loads them with the payload checksum checked.
    static Result<PerfectHashIndex> from_bytes(std::span<const std::uint8_t> bytes);
    static Result<PerfectHashIndex> from_shared(SharedBytes bytes, bool verify);

    // ---- streamed build to a file ------------------------------------------
    // Two passes over `source`: pass 1 hashes, pass 2 places every key in the
    // memory-mapped output; every pass must replay pass 1 exactly. With
    // repeats refused the keys must be distinct, and keys sharing a first word
    // are ordered as the source gives them. With repeats dropped, a source
    // whose first words repeat is read once more between the two passes to
    // keep the keys of those words once each; the file is then the in-memory
    // build of the key set, whatever the order and repeats of the source. On
    // any failure the target is left as it was and no temporary or spill file
    // remains. `window` is the key-data window (a parameter only so that tests
    // can cross it cheaply). Returns the key count.
    static Result<std::uint64_t> build_to_file_windowed(
        const perfect_hash::KeySource& source, const perfect_hash::PassFailed& pass_failed, bool fingerprints,
        std::string_view path, std::uint64_t window = perfect_hash::KEY_WINDOW,
        perfect_hash::Repeats repeats = perfect_hash::Repeats::Refused);
    // No fingerprints, no end-of-pass check.
    static Result<std::uint64_t> build_to_file(const perfect_hash::KeySource& source, std::string_view path,
                                               perfect_hash::Repeats repeats = perfect_hash::Repeats::Refused);

    PerfectHashIndex(PerfectHashIndex&&) noexcept = default;
    PerfectHashIndex& operator=(PerfectHashIndex&&) noexcept = default;

private:
    std::array<std::uint64_t, 3> section_lengths() const noexcept;

    PerfectHashIndex(StringArena arena, std::vector<perfect_hash::SideEntry> side, std::optional<Mphf> mphf, std::uint64_t n)
        : arena_(std::move(arena)), side_(std::move(side)), mphf_(std::move(mphf)), n_(n) {}

    // Candidate of the slot path: the stored key at the key's slot, when its
    // fingerprint (if kept) matches.
    std::optional<std::uint32_t> slot_match(std::uint64_t h1, std::uint8_t fp, std::string_view key) const noexcept;
    // The span phase of a batch tile: where the stored key at each slot lies,
    // when the slot is in range and its fingerprint (if kept) matches.
    void resolve_spans(const batch::Tile& tile, std::span<batch::StoredSpan> spans) const noexcept;
    // The shared end of both in-memory routes: the perfect hash over the
    // distinct first words, the slot check, the arena in id order and the
    // side table of the collisions.
    static Result<PerfectHashIndex> place_keys(std::span<const std::string_view> keys,
                                               std::span<const std::uint64_t> first_words,
                                               const std::vector<std::uint8_t>* fingerprints,
                                               std::span<const std::uint64_t> distinct,
                                               std::span<const hash::Collision> collisions);

    StringArena arena_;
    std::vector<perfect_hash::SideEntry> side_;
    std::optional<Mphf> mphf_;
    std::uint64_t n_ = 0;
};

// ---- batched lookup ---------------------------------------------------------

template <class KeyAt>
void PerfectHashIndex::ids_into_with(std::size_t m, KeyAt&& key_at, std::span<std::uint32_t> out,
                                     batch::Tiles& tiles) const {
    if (batch::settled(m, out, mphf_.has_value(), MISSING_ID)) return;
    constexpr std::size_t HASH_AHEAD = 16;
    constexpr std::size_t COMPARE_AHEAD = 8;
    const bool with_side = !side_.empty();
    const std::span<batch::StoredSpan> spans = tiles.spans();
    batch::tiled<HASH_AHEAD>(*mphf_, m, key_at, tiles, [&](const batch::Tile& t) {
        resolve_spans(t, spans);
        for (std::size_t j = 0; j < t.count; ++j) {
            const std::size_t i = t.first + j;
            if (j + COMPARE_AHEAD < t.count) {
                const batch::StoredSpan& s = spans[j + COMPARE_AHEAD];
                if (s.found && s.len != 0) batch::prefetch(s.data);
                batch::prefetch_key(std::string_view(key_at(i + COMPARE_AHEAD)));
            }
            const std::string_view k(key_at(i));
            const batch::StoredSpan& s = spans[j];
            if (s.found && s.len == k.size() && (k.empty() || std::memcmp(s.data, k.data(), k.size()) == 0)) {
                out[i] = static_cast<std::uint32_t>(t.slots[j]);
            } else if (with_side) {
                const auto id = side_lookup(t.h1[j], k);
                out[i] = id ? *id : perfect_hash::MISSING_ID;
            } else {
                out[i] = perfect_hash::MISSING_ID;
            }
        }
    });
}

template <class KeyAt>
void PerfectHashIndex::ids_into_with(std::size_t m, KeyAt&& key_at, std::uint32_t* out) const {
    batch::Tiles tiles;
    ids_into_with(m, key_at, std::span<std::uint32_t>(out, m), tiles);
}

template <class KeyAt>
std::vector<std::optional<std::uint32_t>> PerfectHashIndex::ids_of_with(std::size_t m, KeyAt&& key_at) const {
    std::vector<std::uint32_t> raw(m);
    ids_into_with(m, key_at, raw.data());
    std::vector<std::optional<std::uint32_t>> ids(m);
    for (std::size_t i = 0; i < m; ++i) {
        if (raw[i] != perfect_hash::MISSING_ID) ids[i] = raw[i];
    }
    return ids;
}

static_assert(StringIdIndex<PerfectHashIndex>);

}  // namespace quembrel
