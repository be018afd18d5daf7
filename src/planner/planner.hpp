// The planner: which index kind fits a corpus, for what the caller needs.
//
// It walks the corpus's distinct keys once in ascending byte order. A corpus
// of at most WEIGH_LIMIT distinct keys is priced by building every candidate
// kind over every key (each estimate measured); a larger one from two bounded
// draws (the keys of smallest sampling hash and the runs of 4096 consecutive
// keys whose first key hashes smallest), on which small trial indexes are
// built and size models fitted, then evaluated at the full key count (each
// estimate modelled). Speeds are never measured: a fixed latency model prices
// every estimate in nanoseconds, and the estimates are ranked by an objective.
//
// Entry points for callers outside the planner: estimate::plan_for (keys in
// memory), estimate::plan_file and estimate::plan_stream (a keys file through
// the external sort) and estimate::report (the plan's text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/extsort.hpp"
#include "storage/index_error.hpp"
#include "storage/string_stream.hpp"

namespace quembrel {

class DictIndex;

// The kinds a plan can name; the code is stored and printed by name.
enum class IndexKind : std::uint8_t {
    CompactHashIndex = 0,
    ClosedHashIndex = 1,
    PerfectHashIndex = 2,
    StringIndex = 3,
    DictIndex = 4,
};

// What the index must be able to do. Between components the flags travel as
// one word, one byte per flag in this order (bytes 5 to 7 ignored).
struct Needs {
    bool reverse = false;  // key(id) as well as id(key)
    bool ordered = false;  // ids in byte order, in-order iteration
    bool prefix = false;   // prefix and range queries
    bool fuzzy = false;    // Levenshtein and subsequence queries
    bool exact = false;    // a non-member is answered as one

    std::uint64_t word() const noexcept;
    static Needs from_word(std::uint64_t word) noexcept;
    bool any() const noexcept { return reverse || ordered || prefix || fuzzy || exact; }
    bool operator==(const Needs&) const = default;
};

// The weights of a workload objective; `batch` is keys per batched call (0
// and 1 both mean one key per call).
struct Workload {
    std::uint64_t hits = 0, misses = 0, reverse = 0, prefix = 0, common_prefix = 0, longest_prefix = 0;
    std::uint32_t batch = 0;
    bool operator==(const Workload&) const = default;
};

// What the ranking minimises; Memory by default.
struct Objective {
    enum class Tag : std::uint32_t { Memory = 0, Latency = 1, Balanced = 2, Workload = 3 };
    Tag tag = Tag::Memory;
    Workload workload;  // read only for Tag::Workload

    static Objective memory() noexcept { return {}; }
    static Objective latency() noexcept { return {Tag::Latency, {}}; }
    static Objective balanced() noexcept { return {Tag::Balanced, {}}; }
    static Objective of_workload(const Workload& w) noexcept { return {Tag::Workload, w}; }
    bool operator==(const Objective&) const = default;
};

// One thing a plan prices; `block` only for a DictIndex.
struct Candidate {
    IndexKind kind = IndexKind::DictIndex;
    std::optional<std::uint64_t> block;
    bool operator==(const Candidate&) const = default;
};

// One priced answer.
struct Estimate {
    std::optional<std::uint64_t> block;  // DictIndex only
    std::uint64_t bytes = 0;             // serialised size, built or modelled
    bool measured = false;               // built over every distinct key
    IndexKind kind = IndexKind::DictIndex;
    bool operator==(const Estimate&) const = default;
};

// The planner's answer: estimates ranked best first, never empty.
struct Plan {
    Objective objective;
    std::vector<Estimate> estimates;
    std::uint64_t keys = 0;
    double mean_length = 0.0;
    double mean_shared_prefix = 0.0;
    Needs needs;  // widened by the objective

    // The two cheapest answers of different kinds are within 1.3x.
    static bool close(std::span<const Estimate> estimates) noexcept;
    // The winner is modelled and the mean suffix is under 2 bytes.
    static bool thin(const Plan& plan) noexcept;
    bool operator==(const Plan&) const = default;
};

// Six totals of a sorted, distinct key sequence.
struct Shape {
    std::uint64_t keys = 0;
    std::uint64_t bytes = 0;
    std::uint64_t high_bytes = 0;     // key bytes of 0x80 or above
    std::uint64_t shared = 0;         // common prefix with the key before, summed
    std::uint64_t shared32 = 0;       // common prefix with the key 32 places back, summed
    std::uint64_t pairs32 = 0;        // terms of shared32
    bool operator==(const Shape&) const = default;
};

// Keeps a Shape over keys pushed in ascending order, distinct, with a ring of
// the last 32 keys whose buffers are reused.
class ShapeWalk {
public:
    static constexpr std::size_t RING = 32;
    void push(std::string_view key);
    const Shape& shape() const noexcept { return shape_; }

private:
    std::vector<std::string> ring_;
    Shape shape_;
};

namespace estimate {

// Distinct keys up to which every candidate is built over every key.
inline constexpr std::uint64_t WEIGH_LIMIT = 100'000;
inline constexpr std::uint64_t HASH_DRAW = 100'000;
inline constexpr std::uint64_t RUN_DRAW = 24;
inline constexpr std::uint64_t RUN_LENGTH = 4096;
inline constexpr const char* KEY_TOO_LONG = "plan: a key longer than the run budget";
inline constexpr const char* KEYS_FAILED = "plan: the keys could not all be read";

// The kind names, indexed by the kind's code.
inline constexpr std::array<const char*, 5> KIND_NAMES = {"CompactHashIndex", "ClosedHashIndex",
                                                          "PerfectHashIndex", "StringIndex", "DictIndex"};
inline const char* kind_name(IndexKind kind) noexcept { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

// A workload's reverse weight adds the reverse need, a prefix, common-prefix
// or longest-prefix weight the prefix need; nothing else changes.
Needs widen(Needs needs, const Objective& objective) noexcept;

// The candidates that can answer the needs, in pricing order.
std::vector<Candidate> candidates(Needs needs);

// FNV-1a 64 over the key's bytes, then the SplitMix64 finaliser.
std::uint64_t sampling_hash(std::string_view key) noexcept;

}  // namespace estimate

// The keys of smallest sampling hash (k of them) offered one by one, with a
// threshold that only falls. K is an owned or a borrowed string.
template <class K>
class HashSample {
public:
    explicit HashSample(std::uint64_t k = estimate::HASH_DRAW) : k_(k) {}
    // Kept as K(key) when the hash is admitted.
    void offer(std::uint64_t hash, std::string_view key);
    void trim();
    // The kept keys, ascending.
    std::vector<K> finish() &&;
    std::uint64_t threshold() const noexcept { return threshold_; }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::vector<std::pair<std::uint64_t, K>> entries_;
    std::uint64_t k_;
    std::uint64_t threshold_ = ~std::uint64_t{0};
};

// The runs of `run_length` consecutive keys whose first key hashes smallest
// (k of them), keys offered in ascending order.
template <class K>
class RunSample {
public:
    explicit RunSample(std::uint64_t k = estimate::RUN_DRAW, std::uint64_t run_length = estimate::RUN_LENGTH)
        : k_(k), run_length_(run_length) {}
    void offer(std::string_view key);
    void trim();
    // The keys of the kept runs, ascending.
    std::vector<K> finish() &&;
    std::size_t runs() const noexcept { return runs_.size(); }
    std::uint64_t threshold() const noexcept { return threshold_; }

private:
    bool pending_ = false;
    std::uint64_t pending_hash_ = 0;
    bool open_ = false;
    std::size_t open_index_ = 0;
    std::vector<std::pair<std::uint64_t, std::vector<K>>> runs_;
    std::uint64_t k_;
    std::uint64_t run_length_;
    std::uint64_t threshold_ = ~std::uint64_t{0};
    std::uint64_t offered_ = 0;
};

// One rate set of a dictionary, measured at `block`.
struct Rates {
    std::uint64_t block = 0;
    double code = 0.0;    // suffix-code bytes per expected suffix byte
    double header = 0.0;  // entry-header bytes per entry
    double blocks = 0.0;  // offset-array bytes per block
    double shard = 0.0;   // symbol-table and header-code bytes per shard
    double phrase = 0.0;  // phrase-dictionary bytes per key

    // From a dictionary of block c's byte split, the shape of its keys and a
    // key count; `block` is left for the caller.
    static Rates read(const DictIndex& dict, const Shape& shape, std::uint64_t k);
};

// A line of bytes against key count.
struct Fit {
    double intercept = 0.0;
    double slope = 0.0;
};

struct HashFits {
    Fit compact, closed, perfect;  // perfect without its key bytes
};

// What the size models need, measured on the two draws.
struct Sample {
    std::array<Rates, 3> rates;  // blocks 32, 256, 1024
    Shape shape;                 // the corpus, in the bytes a dictionary stores
    Fit compact, closed, perfect;
    double dict_fixed = 0.0;     // the character code's stored length
    double string_rate = 0.0;    // StringIndex bytes per key

    // Measured whatever the candidates are.
    static Result<Sample> of(std::span<const std::string_view> hash_draw,
                             std::span<const std::string_view> run_draw, const Shape& corpus);
};

namespace estimate {

// (hash draw, run draw) of sorted distinct keys, views into them, ascending.
std::pair<std::vector<std::string_view>, std::vector<std::string_view>> draws(
    std::span<const std::string_view> keys);

// Every candidate built over the sorted distinct keys: exact blob lengths.
Result<std::vector<Estimate>> weigh(std::span<const std::string_view> keys, std::span<const Candidate> candidates);

// The hash kinds' lines through trial builds on half the hash draw and all of it.
Result<HashFits> hash_fits(std::span<const std::string_view> hash_draw);

// Every candidate modelled at n keys of `bytes` key bytes; never fails.
std::vector<Estimate> model(std::uint64_t n, std::uint64_t bytes, const Sample& sample,
                            std::span<const Candidate> candidates);

// Modelled nanoseconds per operation of one estimate under an objective.
double nanos_of(const Objective& objective, const Estimate& estimate, std::uint64_t keys, double mean_length);

// Reorders the estimates best first (stable).
void rank(std::vector<Estimate>& estimates, const Objective& objective, std::uint64_t keys, double mean_length);

// The plan report: a header, one line per estimate, the model line and up to
// two warnings, every line ending in a newline.
std::string report(const Plan& plan);
// The label of an objective in the report header.
std::string objective_label(const Objective& objective);

// The plan of keys already reduced to views (any order, repeats allowed); the
// views are sorted in place. The Python function plan calls this with views
// of the strings it borrows.
Result<Plan> plan_views(std::vector<std::string_view> views, Needs needs, const Objective& objective);

// The plan of keys held in memory (any order, repeats allowed).
Result<Plan> plan_for(std::span<const std::string> keys, Needs needs, const Objective& objective);
Result<Plan> plan_for(std::span<const std::string_view> keys, Needs needs, const Objective& objective);

// The plan of a keys file (one key per line) that need not fit in memory;
// spilled runs go to a scratch directory beside it. `budget` is the run's
// byte budget (tests shrink it). A line that cannot be a key (not UTF-8,
// longer than the budget) fails as an InvalidData Io error whose text is the
// keys readers' own: line_failure of the path and the line.
Result<Plan> plan_file(const std::string& path, Needs needs, const Objective& objective,
                       std::uint64_t budget = extsort::DEFAULT_BUDGET);

// The same over the keys of a stream whose source reads the keys file at
// `path` itself (the command line's reader, whose failures it words itself):
// once `failed` reports a failure the plan stops with KEYS_FAILED, which the
// caller replaces with the source's own. The sort spills beside `path`.
Result<Plan> plan_stream(const StringStream& keys, const SourceFailed& failed, const std::string& path, Needs needs,
                         const Objective& objective, std::uint64_t budget = extsort::DEFAULT_BUDGET);

}  // namespace estimate

}  // namespace quembrel
