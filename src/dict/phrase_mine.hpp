// The pieces of phrase mining, apart from `phrase::mine` itself so that the
// tests can drive each one. Candidates are runs of one to three tokens of a
// cheapest parse, identified by a 64-bit fingerprint of their bytes (maps
// never compare bytes) and scored by the bytes they would save as a phrase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dict/phrase.hpp"

namespace quembrel::phrase {

// Incremental fingerprint of a byte string, extended one byte at a time.
struct Fingerprint {
    std::uint64_t h1 = 0xcbf29ce484222325ull;
    std::uint64_t h2 = 0x9e3779b97f4a7c15ull;

    void add(std::uint8_t b) noexcept {
        h1 = (h1 ^ b) * 0x100000001b3ull;
        h2 = (((h2 << 5) | (h2 >> 59)) ^ b) * 0x517cc1b727220a95ull;
    }
    std::uint64_t finish(std::uint64_t len) const noexcept {
        return (h1 ^ len ^ ((h2 << 32) | (h2 >> 32))) * 0x9e3779b97f4a7c15ull;
    }
};
std::uint64_t fingerprint(ByteView bytes) noexcept;

// The candidate maps' hash of a fingerprint.
struct Mix {
    std::uint64_t operator()(std::uint64_t key) const noexcept {
        const std::uint64_t x = key * 0x517cc1b727220a95ull;
        return (x << 26) | (x >> 38);
    }
};

// The partition of a fingerprint among q partitions.
constexpr std::size_t partition_of(std::uint64_t fp, std::size_t q) noexcept {
    return static_cast<std::size_t>(((fp >> 32) * q) >> 32);
}

struct Candidate {
    std::uint64_t fp = 0;
    std::uint64_t score = 0;
    const std::uint8_t* bytes = nullptr;  // a view into a sample
    std::uint32_t len = 0;
};

// Fingerprint -> (score, bytes), open addressing over a dense entry list.
class CandidateMap {
public:
    CandidateMap();
    // Adds g to the score of fp, inserting it with these bytes when absent.
    void add(std::uint64_t fp, std::uint64_t g, const std::uint8_t* bytes, std::uint32_t len);
    // Hints for a batch of adds (they change nothing): fetch fp's first slot,
    // then, once that is in, the entry it names.
    void prefetch_slot(std::uint64_t fp) const noexcept { __builtin_prefetch(slots_.data() + first_slot(fp)); }
    void prefetch_entry(std::uint64_t fp) const noexcept {
        const std::uint32_t at = slots_[first_slot(fp)];
        if (at != 0) __builtin_prefetch(entries_.data() + (at - 1));
    }
    std::size_t size() const noexcept { return entries_.size(); }
    const std::vector<Candidate>& entries() const noexcept { return entries_; }
    // Removes every candidate whose score is at most `floor`.
    void drop_at_most(std::uint64_t floor);
    // Hands over the candidates (in insertion order) and empties the map.
    std::vector<Candidate> take_entries() noexcept;
    // Once counting is over: lets the slots and the spare room of the entries
    // go, keeping the candidates. The map then only gives them up (size,
    // entries, take_entries); it takes no more adds.
    void compact();

private:
    std::size_t first_slot(std::uint64_t fp) const noexcept { return Mix{}(fp) & (slots_.size() - 1); }
    void rehash(std::size_t slots);
    std::vector<Candidate> entries_;
    std::vector<std::uint32_t> slots_;  // entry index + 1, 0 for empty
};

// A pool: one shard's samples and its table.
struct Pool {
    std::vector<ByteView> samples;
    const fsst::Table* table = nullptr;
};

// Counts the candidates of one chunk of pools into q maps (its partitions),
// pruning at the median score whenever together they exceed entry_cap.
void round(std::span<const Pool> pools, std::span<const Row> trie, std::uint32_t phrase_count, std::size_t entry_cap,
           std::span<CandidateMap> maps);

struct Ranked {
    std::uint64_t score = 0;
    std::uint64_t prefix = 0;  // first 8 bytes big-endian, zero-padded
    const std::uint8_t* bytes = nullptr;
    std::uint32_t len = 0;
};
// Score descending, then bytes ascending (a proper prefix first).
bool rank(const Ranked& a, const Ranked& b) noexcept;

// The candidates of one partition, best first as far as they are sorted.
struct RankedList {
    std::vector<Ranked> entries;
    std::size_t sorted = 0;
    std::size_t cursor = 0;
    // The next entry in rank order, or null when none is left.
    const Ranked* next();
};

// Sums one partition's maps (the largest map is the base: a candidate keeps
// the base's bytes, else those of the first other map that has it) and keeps
// its best `keep` entries by rank, in no particular order.
std::vector<Ranked> merge(std::vector<CandidateMap>&& maps, std::size_t keep);

// True when some checked pool codes its held-out samples more than 3 % smaller
// with these phrases than without.
bool worth(std::span<const Pool> pools, std::span<const std::string> phrases);

}  // namespace quembrel::phrase
