// The Levenshtein automaton: a deterministic automaton over UTF-8 bytes that
// accepts exactly the strings within an edit distance of a query, distances
// counted in characters (scalar values).
//
// Its states are edit-distance rows (entry j: the distance between the input
// read so far and the query's first j characters, capped at dist + 1); equal
// rows are one state. From each row state, a character of the query leads to
// its own next row and every other character to the common mismatch row. In
// bytes, the mismatch paths are the UTF-8 sequences of the whole scalar range,
// each through fresh intermediate states; a query character's path takes over
// the slots of its own bytes. Where a query character shares leading bytes
// with others, its path runs through copies of the mismatch path's
// intermediate states (one per leading-byte prefix and row state), so every
// other character with those leading bytes still reaches the mismatch row.
//
// Building stops at 10,000 states, and when the rows held in the cache pass
// 256 MiB (a long query makes every row long).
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

#include "storage/index_error.hpp"
#include "transducer/fst.hpp"

namespace quembrel::vandrel {

inline constexpr std::size_t LEVENSHTEIN_STATE_LIMIT = 10'000;
inline constexpr std::uint64_t LEVENSHTEIN_MEMORY_BUDGET = std::uint64_t{256} << 20;

class DynamicLevenshtein {
public:
    using Row = std::vector<std::uint64_t>;

    DynamicLevenshtein(std::vector<char32_t> query, std::uint64_t dist) : query_(std::move(query)), dist_(dist) {}

    Row start() const;
    // The next row after a character; none stands for any character that is
    // not in the query.
    Row accept(const Row& row, std::optional<char32_t> c) const;
    bool is_match(const Row& row) const noexcept { return !row.empty() && row.back() <= dist_; }
    bool can_match(const Row& row) const noexcept;

    const std::vector<char32_t>& query() const noexcept { return query_; }
    std::uint64_t dist() const noexcept { return dist_; }

private:
    std::vector<char32_t> query_;
    std::uint64_t dist_;
};

// The UTF-8 byte-range sequences that encode a scalar range, surrogates left
// out, in ascending order of the values they cover.
class Utf8Sequences {
public:
    struct Range {
        std::uint8_t start;
        std::uint8_t end;
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct Sequence {
        std::array<Range, 4> ranges{};
        std::size_t len = 0;
        std::span<const Range> view() const noexcept { return {ranges.data(), len}; }
    };

    Utf8Sequences(char32_t first, char32_t last) { stack_.push_back({first, last}); }
    std::optional<Sequence> next();

private:
    struct Scalars {
        char32_t start;
        char32_t end;
    };
    std::vector<Scalars> stack_;
};

class Levenshtein {
public:
    using State = std::uint32_t;  // NO_STATE: rejected
    static constexpr State NO_STATE = 0xFFFFFFFFu;

    // Builds the automaton; Automaton errors past the state limit or the
    // memory budget.
    static Result<Levenshtein> build(std::string_view query, std::uint32_t max_distance);

    State start() const noexcept { return 0; }
    bool is_match(State s) const noexcept { return s != NO_STATE && states_[s].is_match; }
    bool can_match(State s) const noexcept { return s != NO_STATE; }
    State accept(State s, std::uint8_t b) const noexcept { return s == NO_STATE ? NO_STATE : states_[s].next[b]; }

    std::size_t state_count() const noexcept { return states_.size(); }

    struct DfaState {
        std::array<State, 256> next;
        bool is_match = false;
        DfaState() { next.fill(NO_STATE); }
    };

private:
    friend class DfaBuilder;
    std::vector<DfaState> states_;
};

// The keys of `fst` within `max_distance` of `query`, in ascending byte order,
// with their values, at most `limit` of them (all when none); keys as text,
// ill-formed UTF-8 replaced by U+FFFD. The automaton is built first, so its
// limits hold also when `limit` is 0.
Result<std::vector<std::pair<std::string, std::uint64_t>>> fuzzy_search(const Fst& fst, std::string_view query,
                                                                         std::uint32_t max_distance,
                                                                         std::optional<std::uint64_t> limit);

}  // namespace quembrel::vandrel
