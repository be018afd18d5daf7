// The sorted, block-compressed dictionary: its keys are the distinct keys in
// ascending byte order and a key's id is its rank. Keys are cut into blocks
// of `block` keys; the first key of each block (its head) is stored whole in
// the heads section, the others front-coded into the block payloads (the
// entries section) under their shard's codec and header codes.
//
// BDX3 / BDX4 blob, little-endian: a 72-byte header, then the sections heads,
// head-ends anchors and deltas, entries, tables, header codes, phrases,
// block-offsets anchors and deltas, microblock offsets and, in BDX4 only,
// the character code. The header holds every length the loader needs, so a
// memory-mapped load parses the small sections and leaves the large ones on
// disk. The streamed build writes the same bytes section by section.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <string_view>
#include <utility>
#include <vector>

#include "dict/bits.hpp"
#include "dict/block.hpp"
#include "dict/charcode.hpp"
#include "dict/codec.hpp"
#include "dict/fsst.hpp"
#include "dict/paircode.hpp"
#include "dict/phrase.hpp"
#include "dict/scan.hpp"
#include "dict/ties.hpp"
#include "storage/blob.hpp"
#include "storage/extsort.hpp"
#include "storage/format.hpp"
#include "storage/index_error.hpp"
#include "storage/offsets.hpp"
#include "storage/string_stream.hpp"

namespace quembrel {

namespace dict_index {

inline constexpr std::uint64_t MAX_BLOCK = 1024;
inline constexpr std::uint64_t MAX_HEAD_PREFIX = 65535;
inline constexpr const char* BLOCK_OUT_OF_RANGE = "dict: block must be in 1..=1024";
inline constexpr const char* KEY_TOO_LONG = "dict: a key longer than the run budget";
inline constexpr const char* STREAM_CHANGED = "dict: the key stream changed between passes";
inline constexpr const char* ITERABLE_RAISED = "dict: the input iterable raised before it ended";

// The BDX3 blob; BDX4 is the same description under its own magic.
inline constexpr auto BDX3 = blob::format(
    "BDX3",
    {{"keys", 4, 8},
     {"block", 12, 4},
     {"heads_bytes", 16, 8},
     {"entries_bytes", 24, 8},
     {"tables_bytes", 32, 4},
     {"payload_checksum", 36, 8},
     {"head_ends_width", 44, 1},
     {"block_offsets_width", 45, 1},
     {"offsets_shift", 46, 1},
     {"micro_offsets_width", 47, 1},
     {"micro", 48, 2},
     {"blocks_per_shard", 50, 2},
     {"header_codes_bytes", 52, 4},
     {"head_prefix", 56, 2},
     {"phrases_bytes", 58, 4},
     {"chars_bytes", 62, 4},
     {"reserved", 66, 2, blob::Field::Reserved}},
    {{"heads", blob::Section::Bytes, "heads_bytes"},
     {"head_ends_anchors"},
     {"head_ends_deltas"},
     {"entries", blob::Section::Bytes, "entries_bytes"},
     {"tables", blob::Section::Bytes, "tables_bytes"},
     {"header_codes", blob::Section::Bytes, "header_codes_bytes"},
     {"phrases", blob::Section::Bytes, "phrases_bytes"},
     {"block_offsets_anchors"},
     {"block_offsets_deltas"},
     {"micro_offsets"},
     {"chars", blob::Section::Bytes, "chars_bytes"}});
inline constexpr auto BDX4 = BDX3.with_magic("BDX4");
inline constexpr std::size_t HEADER_BYTES = BDX3.header_len();
static_assert(HEADER_BYTES == 72, "the BDX3 header is 72 bytes");
static_assert(BDX3.checked_len() == 68, "the header checksum covers bytes 0 to 67");

// Blocks per shard for a block size: as many blocks as hold 65,536 keys,
// capped at what the 16-bit header field holds.
constexpr std::uint64_t blocks_per_shard_for(std::uint64_t block) noexcept {
    if (block > 65536) return 1;
    const std::uint64_t s = 65536 / block;
    return s < 65535 ? s : 65535;
}

// The microblock size for a block size: a divisor of it near its square root.
std::uint64_t micro_for(std::uint64_t block) noexcept;

// The five offset-array section lengths summed; none on overflow.
std::optional<std::uint64_t> arrays_len(std::uint64_t blocks, std::uint64_t micro_count, std::uint32_t w44,
                                        std::uint32_t w45, std::uint32_t w47, std::uint32_t shift) noexcept;

// The common prefix length of the first and the last head, capped at 65,535
// (0 when a head span lies outside the heads).
std::uint64_t common_head(ByteView heads, const Offsets& head_ends, std::uint64_t blocks) noexcept;

// Block i's head read from the heads and packed head ends; empty when the
// span lies outside the heads.
ByteView head_of(ByteView heads, const Offsets& head_ends, std::uint64_t i) noexcept;

// The head words: per block the 8 head bytes after the prefix, big-endian,
// zero-padded.
std::vector<std::uint64_t> samples_of(ByteView heads, const Offsets& head_ends, std::uint64_t blocks,
                                      std::uint64_t prefix);

// An Offsets (shift 6) of non-decreasing values at the width they need.
Offsets packed_offsets(std::span<const std::uint64_t> values);

// ---- key preparation -------------------------------------------------------------

// Worker threads for n keys: one per 64 blocks, at most one per processor.
std::size_t build_threads(std::uint64_t n, std::uint64_t block) noexcept;

// Faults in the pages of `bytes` fresh bytes at `at` from `threads` workers,
// one store per 4 KiB, so that a single-threaded fill that follows does not
// take every page fault itself.
void touch_in_parallel(std::uint8_t* at, std::size_t bytes, std::size_t slot, std::size_t threads);

// Views of keys (anything with data() and size()), in input order. With
// threads >= 2 (t(n) of the build) the pages of the view array are touched
// in parallel first.
template <class Key>
std::vector<ByteView> view_of(std::span<const Key> keys, std::size_t threads = 1) {
    std::vector<ByteView> out;
    out.reserve(keys.size());
    if (threads >= 2) {
        touch_in_parallel(reinterpret_cast<std::uint8_t*>(out.data()), keys.size() * sizeof(ByteView), sizeof(ByteView),
                          threads);
    }
    for (const Key& k : keys) out.emplace_back(reinterpret_cast<const std::uint8_t*>(k.data()), k.size());
    return out;
}

// True when every key is greater than the one before it.
bool strictly_ascending(std::span<const ByteView> keys) noexcept;
// Drops repeats of ascending views; false (a permutation left) at the first
// descent. A command stopped meanwhile fails it as interrupted.
Result<bool> dedup_ascending(std::vector<ByteView>& views);
// Sorts in key order and drops repeats. A command stopped meanwhile fails it
// as interrupted, the views then in some order.
Status sort_distinct(std::vector<ByteView>& views, std::size_t threads);

// Coded keys of a run: the bytes back to back and one end per key; none as
// soon as a key has a character without a code.
std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint64_t>>> encode_all(
    const CharCode& code, std::span<const ByteView> keys);
// The views of a coded buffer.
std::vector<ByteView> views(ByteView bytes, std::span<const std::uint64_t> ends);

// ---- shard training --------------------------------------------------------------

// The samples of every shard (views into the keys); at least one list.
std::vector<std::vector<ByteView>> build_pieces(std::span<const ByteView> keys, std::uint64_t block,
                                                std::uint64_t micro, bool every);
// One table per shard, trained on up to `threads` workers.
std::vector<fsst::Table> train_shards(std::span<const std::vector<ByteView>> samples, std::size_t threads);
// The build's phrase set; none below 16,384 keys or when phrases cannot pay.
Phrases mine_phrases(std::span<const std::vector<ByteView>> samples, std::span<const fsst::Table> tables,
                     std::uint64_t n, std::size_t threads);
// mine_phrases in two steps, so that a caller may let the samples mining
// skips go in between: the thinned samples mining would run on, or nothing
// when the build gets no phrases; then the phrase set mined from them (or
// from copies of their bytes).
std::optional<std::vector<std::vector<ByteView>>> phrase_samples(std::span<const std::vector<ByteView>> samples,
                                                                 std::span<const fsst::Table> tables,
                                                                 std::uint64_t n);
Phrases mine_thinned(std::span<const std::vector<ByteView>> thinned, std::span<const fsst::Table> tables,
                     std::uint64_t n, std::size_t threads);

// ---- queries ------------------------------------------------------------------

// (position, found): position is the number of keys below the query in byte
// order; found says the key at that position equals the query.
struct Lookup {
    std::uint64_t position = 0;
    bool found = false;
    bool operator==(const Lookup&) const = default;
};

// The number of words of `a` below each of `count` words w[i], into
// below[i], by branch-free halving; the searches step together, so their
// loads are independent of each other. `a` is sorted in a sound blob; in a
// crafted one the answers are still those of these very steps, which the
// single and the batched lookups share.
inline void words_below_each(std::span<const std::uint64_t> a, std::size_t count, const std::uint64_t* w,
                             std::uint64_t* below) noexcept {
    std::size_t len = a.size();
    if (len == 0) {
        for (std::size_t i = 0; i < count; ++i) below[i] = 0;
        return;
    }
    const std::uint64_t* p = a.data();
    for (std::size_t i = 0; i < count; ++i) below[i] = 0;
    if (count == 1) {
        // One search: the select compiles to a conditional move, the
        // shortest chain from one probe to the next.
        std::uint64_t b = 0;
        while (len > 1) {
            const std::size_t half = len / 2;
            b = p[b + half] < w[0] ? b + half : b;
            len -= half;
        }
        below[0] = b + (p[b] < w[0]);
        return;
    }
    while (len > 1) {
        const std::size_t half = len / 2;
        // A mask rather than a select: over a group the compiler turned the
        // select into a branch, taken at random half the time.
        for (std::size_t i = 0; i < count; ++i) {
            below[i] += half & (std::size_t{0} - static_cast<std::size_t>(p[below[i] + half] < w[i]));
        }
        len -= half;
    }
    for (std::size_t i = 0; i < count; ++i) below[i] += p[below[i]] < w[i];
}

// An in-block search between its two steps: the block and microblock the
// query falls in and its common prefix with the microblock's first key, or
// the answer when the first step settled it.
struct InBlock {
    std::uint64_t block = 0, micro = 0, matched = 0;
    bool done = false;
    Lookup found;

    InBlock& answer(Lookup l) noexcept {
        done = true;
        found = l;
        return *this;
    }
};

// A key with its id.
using KeyId = std::pair<std::string, std::uint64_t>;

// Routing of raw (uncoded) queries in a character-coded dictionary: the
// UTF-8 bytes the spelled first and last heads share, and per block the
// query word of its spelled head after them.
struct RawRoute {
    std::vector<std::uint8_t> prefix;
    std::vector<std::uint64_t> words;
    std::uint64_t prefix_len = 0;
    bool operator==(const RawRoute&) const = default;
};

// One run of a block as the decoders take it: the shard's codec, the header
// code for its kind, its bytes and its key count (start key included).
struct BlockRun {
    const Codec* codec = nullptr;
    const paircode::Code* code = nullptr;
    ByteView bytes;
    std::uint64_t keys = 0;
};

// A climb's scratch: at most 32 (shared, suffix bit, units) entries.
struct ClimbEntry {
    std::uint64_t shared = 0;
    std::uint64_t bit = 0;
    std::uint64_t units = 0;
};
inline constexpr std::size_t CLIMB_DEPTH = 32;
using ClimbStack = std::array<ClimbEntry, CLIMB_DEPTH>;

}  // namespace dict_index

class DictWalk;

// The byte split of a dictionary: the sections, the entries section by run
// kind and part of run, then the counts of restarts, entries and wide pairs.
struct SectionBytes {
    std::uint64_t header = 0, tables = 0, header_codes = 0, phrases = 0, heads = 0, head_ends = 0,
                  block_offsets = 0, micro_offsets = 0, chars = 0, restart_headers = 0, restart_wide = 0,
                  restart_codes = 0, entry_headers = 0, entry_wide = 0, entry_codes = 0;
    std::uint64_t restarts = 0, entries = 0, wide = 0;
};

class DictIndex {
public:
    using ByteView = dict_index::ByteView;
    using Phrases = dict_index::Phrases;

    // What the queries read: the sections, the codecs, then the shape (block,
    // microblock and shard sizes, key count, shared head prefix).
    SharedBytes heads;
    Offsets head_ends;
    Offsets block_offsets;
    SharedBytes micro_offsets;
    std::uint32_t micro_width = 0;
    SharedBytes entries;
    std::vector<std::uint64_t> head_words;
    std::vector<dict_index::Codec> tables;
    std::vector<std::pair<paircode::Code, paircode::Code>> header_codes;  // (entry runs, restart runs)
    phrase::Dict phrases;
    std::uint64_t block = 1;
    std::uint64_t micro = 1;
    std::uint64_t micro_per_block = 1;
    std::uint64_t n = 0;
    std::uint64_t blocks_per_shard = 1;
    std::uint64_t head_prefix = 0;
    std::optional<CharCode> char_code;
    // Lookup aids derived from the blocks at load and build, never stored.
    std::optional<Ties> ties;
    std::optional<dict_index::RawRoute> raw_route_table;

    std::uint64_t key_count() const noexcept { return n; }
    std::uint64_t len() const noexcept { return n; }
    bool is_empty() const noexcept { return n == 0; }
    std::uint64_t blocks() const noexcept { return n / block + (n % block != 0); }
    // Whether block i has a block after it, without a division.
    bool before_last(std::uint64_t i) const noexcept {
        std::uint64_t end;
        return !__builtin_mul_overflow(i + 1, block, &end) && end < n;
    }
    // Microblock offsets stored: none for one microblock per block.
    std::uint64_t micro_count() const noexcept;

    // ---- builds ----

    // Keys in any order, repeats allowed; block checked first.
    static Result<DictIndex> build_with_block(std::span<const std::string> keys, std::uint64_t block);
    // The same over borrowed views (the Python constructor), which it sorts.
    static Result<DictIndex> build_views(std::vector<ByteView> views, std::uint64_t block);
    // Strictly ascending views, block in 1..=1024.
    static Result<DictIndex> from_view(std::vector<ByteView> views, std::uint64_t block, std::uint64_t micro);
    // The pipeline over strictly ascending keys: samples, tables, phrases,
    // assembly. A command stopped meanwhile fails it as interrupted between
    // these steps.
    static Result<DictIndex> from_sorted_as(std::span<const ByteView> keys, std::uint64_t block, std::uint64_t micro,
                                            std::size_t threads, std::uint64_t total);
    // The planner's trial dictionaries: one per block size over sorted,
    // distinct keys, all with the one phrase set given.
    static Result<std::vector<DictIndex>> plan_builds(std::span<const ByteView> keys, const Phrases& phrases,
                                                      std::span<const std::uint64_t> blocks);
    // The assembly from encoded shards.
    static DictIndex from_vocabulary(std::span<const ByteView> keys, std::uint64_t block, std::uint64_t micro,
                                     std::size_t threads, std::span<const fsst::Table> tables,
                                     const Phrases& phrases);

    // The streamed build: keys read once into the external sort, replayed,
    // and the blob written to `path`; the number of distinct keys. `failed`
    // is asked after the reading and again before the rename (a source that
    // parked an error), and in between every few thousand keys of each pass
    // and between the passes, for a source that fails late. `budget` is the
    // run's byte budget (tests shrink it).
    static Result<std::uint64_t> build_to_file_runs(const StringStream& keys, std::string_view path,
                                                    std::uint64_t block, const SourceFailed& failed = {},
                                                    std::uint64_t budget = extsort::DEFAULT_BUDGET);

    // The writing over sorted distinct keys that can be replayed (the run
    // in memory, or the spilled runs): its passes and the file body.
    static Result<std::uint64_t> write_sorted(Replay& source, std::string_view path, std::uint64_t block,
                                              const SourceFailed& failed = {});

    // ---- the blob ----

    Result<std::array<std::uint8_t, dict_index::HEADER_BYTES>> header() const;
    Status write_to(blob::Writer& sink) const;
    std::uint64_t serialized_len() const noexcept;
    SectionBytes sections() const;
    Result<std::vector<std::uint8_t>> to_blob() const;
    Status save(std::string_view path) const;

    static Result<DictIndex> from_shared(SharedBytes blob, bool verify);
    static Result<DictIndex> from_bytes(std::span<const std::uint8_t> bytes) {
        return from_shared(SharedBytes::copy_of(bytes), true);
    }
    Status check_layout() const;

    // The section lengths in file order (for the format description).
    std::array<std::uint64_t, 11> section_lengths() const noexcept;
    // Block i's head.
    ByteView head(std::uint64_t i) const noexcept { return dict_index::head_of(heads.bytes(), head_ends, i); }

    // ---- lookup aids ----

    // Sets the tie tree and the raw route from the heads (loads and builds
    // call it once the other fields exist); the route words start empty.
    void derive_aids();
    static std::optional<dict_index::RawRoute> raw_route(const DictIndex& d);
    // The microblock route words, derived on the first call (concurrent
    // callers wait for that one derivation); 8 bytes each.
    std::span<const std::uint64_t> route_microblocks() const;
    // The route words when their derivation has completed, else empty; never waits.
    std::span<const std::uint64_t> route_words() const noexcept;

    // ---- lookup ----

    // The lookup of a raw (UTF-8) query.
    dict_index::Lookup locate_query(ByteView query) const;
    dict_index::Lookup locate_query(std::string_view query) const { return locate_query(dict_index::as_bytes(query)); }
    // The lookup of a query already coded (raw bytes without a character code).
    dict_index::Lookup locate(ByteView coded) const noexcept;
    // The in-block search given the head boundary b (blocks whose head sorts
    // at or below the coded query).
    dict_index::Lookup locate_in(std::uint64_t b, ByteView coded) const noexcept;
    // lo plus the number of blocks in [lo, hi) whose head sorts at or below q.
    std::uint64_t head_boundary(ByteView q, std::uint64_t lo, std::uint64_t hi) const noexcept;
    // The stages of an exact lookup. The single lookup runs them one after
    // the other for its query; a batch runs each over its whole group before
    // the next. Both call these same functions in the same order, so on any
    // blob that loads (a crafted one too) they answer alike.
    //
    // The head-prefix test: a boundary settled by it (0 or B), ...
    std::optional<std::uint64_t> prefix_boundary(ByteView coded) const noexcept;
    // ... then the head-word search (dict_index::words_below_each over
    // head_words, the query word at head_prefix) gives lo, and the boundary
    // follows: lo itself when word lo differs from w, else by the tie tree or
    // a head search over the run of equal words.
    ties::Boundary word_boundary(ByteView coded, std::uint64_t lo, std::uint64_t w) const noexcept;
    // The same two stages over the raw route of a character-coded
    // dictionary, on the raw query before it is coded; the boundary, with
    // lo from the search of the raw route words, is then found among the
    // coded heads.
    std::optional<std::uint64_t> raw_prefix_boundary(ByteView raw) const noexcept;
    std::uint64_t raw_boundary(ByteView coded, std::uint64_t lo, std::uint64_t w) const noexcept;
    // The in-block search from a boundary, reusing the tie tree's comparison
    // with the last head when it made one. It runs in two steps, so a batch
    // can prefetch every key's entry run between them: the head test and the
    // choice of microblock (by the route words or the restart run), ...
    dict_index::Lookup locate_at(const ties::Boundary& b, ByteView coded) const noexcept;
    dict_index::InBlock enter_block(const ties::Boundary& b, ByteView coded) const noexcept;
    // ... then the scan of the chosen microblock's entry run.
    dict_index::Lookup finish_block(const dict_index::InBlock& at, ByteView coded) const noexcept;

    // One scan of a run against a coded query (see dict_index::Scan).
    dict_index::Scan scan_run(const dict_index::Codec& codec, const dict_index::RunCursor& cursor,
                              std::uint64_t count, ByteView query, std::uint64_t matched) const noexcept;

    // Block i's restart run, and microblock j's entry run.
    dict_index::BlockRun restart_run(std::uint64_t i) const noexcept;
    dict_index::BlockRun entry_run(std::uint64_t i, std::uint64_t j) const noexcept;
    // Microblocks of block i, and keys of microblock j of block i.
    std::uint64_t micro_blocks_of(std::uint64_t i) const noexcept;
    std::uint64_t keys_of_micro(std::uint64_t i, std::uint64_t j) const noexcept;

    // ---- exact ----

    std::optional<std::uint64_t> id(std::string_view key) const;
    std::optional<std::uint64_t> id(ByteView key) const;
    bool contains(std::string_view key) const { return id(key).has_value(); }

    // ---- key decoding ----

    // The coded bytes of key id into buf (emptied first); false past the end
    // or when the stored runs do not decode.
    bool key_bytes_into(std::uint64_t id, std::vector<std::uint8_t>& buf) const;
    // With buf holding the run's start key, leaves key k of the run in buf.
    bool climb(const dict_index::BlockRun& run, std::uint64_t k, std::vector<std::uint8_t>& buf,
               dict_index::ClimbStack& stack) const;
    // Opens a cursor on a run.
    static dict_index::RunCursor cursor_of(const dict_index::BlockRun& run) noexcept;
    // With buf holding the key the cursor last reached, the next key.
    bool advance(const dict_index::Codec& codec, dict_index::RunCursor& cursor, std::vector<std::uint8_t>& buf) const;
    // Coded bytes as text (through the character code when there is one).
    std::optional<std::string> spelled(ByteView bytes) const;
    std::optional<std::string> key(std::uint64_t id) const;

    // ---- ordered queries and walks ----

    // (key, id) pairs in id order from `id` on.
    DictWalk iter_from(std::uint64_t id) const;
    // The walk from `start` cut at the first key `keep` rejects and after
    // `limit` pairs.
    std::vector<dict_index::KeyId> range_iter(std::uint64_t start, const std::function<bool(std::string_view)>& keep,
                                              std::optional<std::uint64_t> limit) const;
    // The half-open id range of the keys that start with the prefix.
    std::pair<std::uint64_t, std::uint64_t> prefix_id_range(std::string_view prefix) const;

    std::uint64_t lower_bound(std::string_view query) const;
    std::optional<dict_index::KeyId> successor(std::string_view query) const;
    std::optional<dict_index::KeyId> predecessor(std::string_view query) const;
    std::vector<dict_index::KeyId> range(std::string_view lo, std::string_view hi,
                                         std::optional<std::uint64_t> limit) const;
    std::uint64_t range_count(std::string_view lo, std::string_view hi) const;
    std::vector<dict_index::KeyId> prefix(std::string_view prefix, std::optional<std::uint64_t> limit) const;
    std::uint64_t prefix_count(std::string_view prefix) const;
    std::vector<dict_index::KeyId> common_prefix(std::string_view query) const;
    std::optional<dict_index::KeyId> longest_prefix(std::string_view query) const;
    std::vector<std::optional<std::string>> keys_of(std::span<const std::uint64_t> ids) const;

private:
    // Filled once by route_microblocks; copies of the index share it.
    struct RouteCell {
        std::once_flag once;
        std::atomic<bool> ready{false};
        std::vector<std::uint64_t> words;
    };
    std::shared_ptr<RouteCell> route_ = std::make_shared<RouteCell>();

    // The microblock of block i a query falls in, past its head test, c
    // being the common prefix of the query with the head.
    dict_index::InBlock choose_micro(std::uint64_t i, ByteView q, std::uint64_t c) const noexcept;
};

// A walk over a dictionary's keys in id order: each key decoded once from
// its predecessor, repositioned at every block head. The dictionary must
// outlive the walk.
class DictWalk {
public:
    DictWalk(const DictIndex& dict, std::uint64_t id);
    // The next pair; none at the end or once a key does not decode (then for good).
    std::optional<dict_index::KeyId> next();
    // The same pair with its key in the walk's own buffer, valid until the
    // next step: a whole walk makes no allocation per key.
    std::optional<std::pair<std::string_view, std::uint64_t>> next_view();
    std::uint64_t next_id() const noexcept { return next_id_; }

private:
    bool position(std::uint64_t b, std::uint64_t j, std::uint64_t e);
    bool open_entries(std::uint64_t b, std::uint64_t j);

    const DictIndex* dict_;
    std::uint64_t next_id_;
    bool positioned_ = false;
    std::vector<std::uint8_t> restart_key_;
    std::vector<std::uint8_t> current_;
    std::string text_;  // the spelled key, when it is not current_ itself
    dict_index::RunCursor restart_;
    dict_index::RunCursor entry_;
    const dict_index::Codec* codec_ = nullptr;
};

}  // namespace quembrel
