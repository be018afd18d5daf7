// StringIndex: an immutable sorted set of UTF-8 keys held in one transducer
// whose output for every key is its rank in byte order, which is the key's id.
//
// BIX4 blob: the magic "BIX4" and then the transducer's bytes verbatim (its
// own footer carries the key count, the root address and a masked CRC-32C);
// no other framing. Node addresses count from the transducer's first byte.
//
// Loads differ in what they prove. Trusted (from_shared without verify) reads
// the magic, the transducer's header and footer, and checks the root address;
// verified adds the checksum and the two ends of the rank sequence. Neither
// decodes the nodes, so every query reads them bounds-checked: a damaged or
// crafted node stops a query with an internal failure, never a read outside
// the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/blob.hpp"
#include "storage/extsort.hpp"
#include "storage/format.hpp"
#include "storage/index_error.hpp"
#include "storage/string_stream.hpp"
#include "string_index/fst_walk.hpp"
#include "string_index/subsequence.hpp"
#include "transducer/builder.hpp"
#include "transducer/fst.hpp"

namespace quembrel {

class StringIndex {
public:
    static constexpr char MAGIC[4] = {'B', 'I', 'X', '4'};
    static constexpr std::uint64_t NO_INDEX_THRESHOLD = ~std::uint64_t{0};

    // ---- loads ----------------------------------------------------------------
    // Takes the bytes over; trusted when verify is false, verified when true.
    static Result<StringIndex> from_shared(SharedBytes bytes, bool verify);
    // Copies the bytes into a fresh buffer and loads them verified.
    static Result<StringIndex> from_bytes(std::span<const std::uint8_t> bytes);

    // Untrusted: the trusted load, then every node reachable from the root
    // checked as a graph (inside the bytes, pointing below itself, spelling
    // UTF-8, valued by rank), then the checksum. Any bytes end in an index or
    // an error, never an internal failure.
    static Result<StringIndex> from_shared_untrusted(SharedBytes bytes);
    // Copies the bytes into a fresh page-aligned buffer and loads them untrusted.
    static Result<StringIndex> from_untrusted_bytes(std::span<const std::uint8_t> bytes);
    // The file read whole, or mapped read-only, and loaded untrusted.
    static Result<StringIndex> load_untrusted(std::string_view path);
    static Result<StringIndex> load_mmap_untrusted(std::string_view path);

    // ---- builds -----------------------------------------------------------------
    // Keys in any order, repeats merged; each distinct key gets its rank.
    static Result<StringIndex> build(std::span<const std::string_view> keys);
    static Result<StringIndex> build(std::vector<std::string> keys);
    // Feeds ascending keys into a builder, dropping adjacent repeats and
    // numbering the rest from 0; the count inserted. A key below its
    // predecessor is the builder's KeyOutOfOrder; a streamed build's check
    // stops it every few thousand keys once its source has failed.
    static Result<std::uint64_t> insert_sorted(vandrel::MapBuilder& builder, extsort::MergeStream& keys,
                                               const SourceCheck& check = {});
    static Result<std::uint64_t> insert_sorted(vandrel::MapBuilder& builder, const Run::Keys& keys,
                                               const SourceCheck& check = {});

    // ---- builds from streams (file_build.cpp) --------------------------------------
    // Every key stream below ends early when its source fails; `failed` says
    // so afterwards, and the build then stops with SOURCE_FAILED. It is also
    // asked every few thousand keys and between the steps after the keys (the
    // sort, the merges, the writing), for a source that fails late. A key below
    // its predecessor in the sorted forms is the builder's KeyOutOfOrder.
    //
    // Ascending keys, adjacent repeats dropped, into an index in memory.
    static Result<StringIndex> from_sorted(const StringStream& keys, const SourceFailed& failed);
    // Ascending keys written straight into a BIX4 file at path; the count of
    // distinct keys. A failure leaves path untouched and no temporary file.
    static Result<std::uint64_t> build_sorted_to_file_checked(const StringStream& keys, std::string_view path,
                                                             const SourceFailed& failed);
    // Keys in any order, sorted in runs of at most run_budget bytes that spill
    // to a scratch directory beside path, merged and written as above. Every
    // key is read before the output's temporary file is made; the scratch
    // directory goes on every path. The budget is the build's own
    // (extsort::DEFAULT_BUDGET); tests pass a small one to make runs spill.
    static Result<std::uint64_t> build_to_file(const StringStream& keys, std::string_view path,
                                               const SourceFailed& failed,
                                               std::uint64_t run_budget = extsort::DEFAULT_BUDGET);

    // ---- rank queries -------------------------------------------------------------
    std::optional<std::uint64_t> id(std::span<const std::uint8_t> key) const;
    std::optional<std::uint64_t> id(std::string_view key) const { return id(bytes_of(key)); }
    // The id of the first key not below the query, or len() when none is.
    std::uint64_t rank_of_first_ge(std::span<const std::uint8_t> query) const;
    std::uint64_t rank_of_first_ge(std::string_view query) const { return rank_of_first_ge(bytes_of(query)); }
    // The half-open id range of the keys that start with the prefix.
    std::pair<std::uint64_t, std::uint64_t> prefix_id_range(std::span<const std::uint8_t> prefix) const;
    std::pair<std::uint64_t, std::uint64_t> prefix_id_range(std::string_view prefix) const {
        return prefix_id_range(bytes_of(prefix));
    }

    // ---- fuzzy search ---------------------------------------------------------------
    // (key, id) of every key within max_distance characters of the query, in
    // byte order, at most `limit`; Automaton errors past the automaton's limits.
    Result<std::vector<std::pair<std::string, std::uint64_t>>> fuzzy(std::string_view query,
                                                                     std::uint32_t max_distance,
                                                                     std::optional<std::uint64_t> limit) const;

    // ---- pattern scans ------------------------------------------------------------
    // Lazy (key, id) walks in byte order; the pattern must outlive the walk.
    string_index::PrefixIter prefix_iter(std::span<const std::uint8_t> prefix) const;
    string_index::SubsequenceIter subsequence_iter(std::span<const std::uint8_t> query) const;
    string_index::PrefixIter prefix_iter(std::string_view prefix) const { return prefix_iter(bytes_of(prefix)); }
    string_index::SubsequenceIter subsequence_iter(std::string_view query) const {
        return subsequence_iter(bytes_of(query));
    }

    // ---- dictionary matching ------------------------------------------------------
    struct Occurrence {
        std::uint64_t start;  // in characters
        std::uint64_t end;
        std::uint64_t id;
        friend bool operator==(const Occurrence&, const Occurrence&) = default;
    };
    // report(byte length, id) for every key that is a prefix of s, shortest first.
    void for_each_common_prefix(std::span<const std::uint8_t> s,
                                const std::function<void(std::size_t, std::uint64_t)>& report) const;
    std::vector<string_index::KeyId> common_prefix(std::string_view query) const;
    std::optional<string_index::KeyId> longest_prefix(std::string_view query) const;
    // Every occurrence of every non-empty key in the text, by character
    // positions: starts ascend, shorter keys first within a start.
    std::vector<Occurrence> occurrences(std::string_view text) const;
    // The first-character table, derived on first use (none when it cannot be
    // held in 32-bit fields).
    const std::optional<fst_walk::FirstChars>& first_chars() const;

    // ---- ordered queries ------------------------------------------------------------
    // Keys with lo <= key < hi, ascending, at most `limit`.
    std::vector<string_index::KeyId> range(std::string_view lo, std::string_view hi,
                                           std::optional<std::uint64_t> limit) const;
    std::optional<string_index::KeyId> successor(std::string_view query) const;
    std::optional<string_index::KeyId> predecessor(std::string_view query) const;
    std::uint64_t range_count(std::string_view lo, std::string_view hi) const;

    // ---- the blob -----------------------------------------------------------------
    std::uint64_t serialized_len() const noexcept { return 4 + transducer_.size(); }
    std::vector<std::uint8_t> to_bytes() const;
    Status write_to(blob::Writer& out) const;
    // The blob written atomically to path.
    Status save(std::string_view path) const;

    const vandrel::Fst& transducer() const noexcept { return transducer_; }
    std::uint64_t root() const noexcept { return root_; }
    std::uint64_t index_threshold() const noexcept { return index_threshold_; }
    std::uint64_t len() const noexcept { return transducer_.len(); }
    bool is_empty() const noexcept { return len() == 0; }

private:
    StringIndex(vandrel::Fst fst, std::uint64_t root) noexcept;
    static Result<StringIndex> open_built(std::vector<std::uint8_t> transducer);
    // The untrusted load's structural walk (untrusted_load.cpp).
    static Status validate(const vandrel::Fst& fst);
    static std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    struct FirstCharsCell {
        std::once_flag once;
        std::optional<fst_walk::FirstChars> table;
    };

    vandrel::Fst transducer_;
    std::uint64_t root_;
    std::uint64_t index_threshold_;
    // Filled once, by the first matching query; copies of the index share it.
    std::shared_ptr<FirstCharsCell> first_chars_;
};

namespace string_index {

// The BIX4 blob: its magic, then the transducer, which carries its own
// checksum, so the header has no fields and no header checksum.
inline constexpr auto BIX4 = blob::format("BIX4", {{"transducer", blob::Section::Rest}}, false);

inline constexpr const char* BAD_MAGIC = "bad magic or truncated header";
inline constexpr const char* ROOT_OUTSIDE = "fst node address is outside the blob";
inline constexpr const char* NOT_RANKS = "string-index: FST values are not the sorted ranks";
inline constexpr const char* SOURCE_FAILED = "string-index: the input iterable raised before it ended";
inline constexpr const char* KEY_TOO_LONG = "string-index: a key longer than the run budget";
// The untrusted load's refusals.
inline constexpr const char* NODE_DOES_NOT_FIT = "fst node does not fit the blob";
inline constexpr const char* ENDS_INSIDE_CHARACTER = "fst key ends inside a UTF-8 character";
inline constexpr const char* NOT_BELOW = "fst transition does not point below its own node";
inline constexpr const char* NOT_UTF8 = "fst key is not UTF-8";
inline constexpr const char* VALUE_NOT_RANK = "fst value is not the key's rank";
inline constexpr const char* NOT_INCREASING = "fst transitions are not in increasing byte order";
inline constexpr const char* COUNT_OVERFLOWS = "fst key count overflows";
inline constexpr const char* COUNT_DIFFERS = "fst holds a different number of keys than its header says";
inline constexpr const char* DECODER_FAILED = "string-index: the fst node decoder failed on this blob";

// The key whose outputs add up to `rank`, when there is one and it is UTF-8.
std::optional<std::string> rank_walk(const vandrel::Fst& fst, std::uint64_t rank);

}  // namespace string_index

}  // namespace quembrel
