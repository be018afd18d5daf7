// The phrase dictionary of a sorted dictionary: up to 524,288 byte strings of
// 1 to 32 bytes, mined once per build from sample suffixes, stored once in the
// blob and referenced by id from every shard whose codec is Tiered.
//
// Layout in memory: the phrase bytes back to back in id order with 32 zero
// bytes after them, so that a reader may copy any phrase as one fixed 32-byte
// block; one 32-bit base per group of 256 phrases and 257 16-bit offsets per
// group relative to that base (a group holds at most 8,192 bytes).
//
// Coding: a text is split into tokens (one-byte symbol codes of an
// fsst::Table, escaped literal bytes, phrase references) by `parse`, the
// cheapest split under a price model in bits that equals 8 x the bytes each
// token takes in a Tiered codec. Mining, settling and the block encoder all
// price through this one model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dict/fsst.hpp"

namespace quembrel::phrase {

using dict_index::ByteView;

// Most phrases a dictionary holds, and the longest phrase.
inline constexpr std::uint32_t MAX_PHRASES = 524288;
inline constexpr std::size_t MAX_PHRASE_LEN = 32;
inline constexpr std::size_t GROUP = 256;
// Zero bytes kept after the phrase bytes (never stored).
inline constexpr std::size_t SLACK = 32;

// What the dictionary loader reports when the phrases section does not read.
inline constexpr const char* BAD_PHRASE_DICTIONARY = "dict: bad phrase dictionary";

// The stored phrase set; immutable once laid out or read.
struct Dict {
    std::vector<std::uint8_t> bytes;          // byte_length phrase bytes, then SLACK zeros
    std::vector<std::uint32_t> group_bases;   // one per group
    std::vector<std::uint16_t> offsets;       // 257 per group
    std::uint64_t byte_length = 0;
    std::uint32_t count = 0;

    Dict();  // the empty set: no groups, 32 zero bytes

    // Lays out a phrase list in id order (each phrase 1 to 32 bytes).
    static Dict of(std::span<const std::string> phrases);

    std::uint64_t groups() const noexcept { return group_bases.size(); }
    // Bytes the phrases section takes: 4 + 518 x groups + byte length.
    std::uint64_t section_len() const noexcept;
    // Appends the phrases section.
    void write_to(std::vector<std::uint8_t>& out) const;
    // Parses a phrases section; none when it is not a valid one.
    static std::optional<Dict> read(std::span<const std::uint8_t> section);

    // Phrase id's start in `bytes` and its length; id must be below count.
    std::uint64_t start(std::uint32_t id) const noexcept {
        return group_bases[id / GROUP] + offsets[257 * (id / GROUP) + id % GROUP];
    }
    std::size_t length(std::uint32_t id) const noexcept {
        const std::size_t at = 257 * (id / GROUP) + id % GROUP;
        return static_cast<std::size_t>(offsets[at + 1] - offsets[at]);
    }
    std::string_view phrase(std::uint32_t id) const noexcept {
        return {reinterpret_cast<const char*>(bytes.data()) + start(id), length(id)};
    }

    bool operator==(const Dict&) const = default;
};

// One row of the trie: the child of row r for byte b is row base(r) + b when
// check of that row is r; value is 1 + the id of the phrase ending there.
struct Row {
    std::uint32_t base = 0;
    std::uint32_t check = FREE;
    std::uint32_t value = 0;

    static constexpr std::uint32_t FREE = 0xFFFFFFFF;
    bool operator==(const Row&) const = default;
};

// The lookup of phrases by their bytes, used while coding and never stored.
// It always has (largest base) + 256 rows, so a walk needs no bounds test,
// and rows 1 to 255 stay free, so a childless node (base 0) has no child.
struct Trie {
    std::vector<Row> rows;

    Trie();  // the empty trie: 256 free rows
    static Trie of(std::span<const std::string> phrases);
};

// A token covers 1 to 32 text bytes: bits 0-1 the kind, bits 2-7 the length,
// bits 8-31 the symbol code or phrase id.
using Token = std::uint32_t;
enum Kind : std::uint8_t { SYMBOL = 0, ESCAPE = 1, PHRASE = 2 };
inline constexpr Token ESCAPE_TOKEN = 5;
constexpr Token symbol_token(std::uint32_t code, std::uint32_t len) noexcept { return code * 256 + 4 * len; }
constexpr Token phrase_token(std::uint32_t id, std::uint32_t len) noexcept { return id * 256 + 4 * len + 2; }
constexpr Kind token_kind(Token t) noexcept { return static_cast<Kind>(t & 3); }
constexpr std::uint32_t token_len(Token t) noexcept { return (t >> 2) & 63; }
constexpr std::uint32_t token_code(Token t) noexcept { return t >> 8; }

// Which phrases may be used and at what price: ids below the two-byte bound
// cost 16 bits, ids from there to the usable bound 24, ids beyond are unusable.
struct Limits {
    bool phrases = false;
    std::uint64_t two_byte = 0;  // T
    std::uint64_t usable = 0;    // U

    static constexpr Limits off() noexcept { return {}; }
    // The miner's limits: every phrase usable at 16 bits.
    static constexpr Limits mining() noexcept { return {true, ~std::uint64_t{0}, ~std::uint64_t{0}}; }
    // The limits of a Tiered codec with `symbols` c and `long_leads` e.
    static constexpr Limits tiered(std::uint8_t c, std::uint8_t e) noexcept {
        const std::uint64_t t = std::uint64_t(255 - c - e) * 256;
        return {true, t, t + std::uint64_t{e} * 65536};
    }
};

// One candidate (symbols, long_leads) pair of settling.
struct Split {
    std::uint8_t symbols = 0;
    std::uint8_t long_leads = 0;
    bool operator==(const Split&) const = default;
};

// One token of a parse, read out in text order.
struct Span {
    std::uint64_t pos = 0;
    std::uint64_t len = 0;
    Kind kind = SYMBOL;
    std::uint32_t code = 0;
};

// Buffers a caller reuses across parses; they only grow.
struct Scratch {
    std::vector<std::uint32_t> costs;  // n + 1: least price from each position on
    std::vector<Token> tokens;         // n: first token of a cheapest coding from there
    std::vector<Span> spans;           // the tokens of the last read-out, in order
};

// The cheapest coding of `text` in bits under the encoder, the trie and the
// limits; leaves the costs and first tokens of every position in the scratch.
// The trie must have at least one row (any Trie does).
std::uint32_t parse(ByteView text, const fsst::Encoder& encoder, std::span<const Row> trie, Limits limits,
                    Scratch& scratch);

// Follows the tokens that the last parse of an n-byte text left in the
// scratch from position 0 and records them as spans.
void read_out(std::size_t n, Scratch& scratch);

// The lookups of one sample, made once so it can be priced under many limits.
struct Memo {
    struct Choice {
        std::uint8_t code = 0;
        std::uint8_t len = 0;
    };
    struct Match {
        std::uint32_t len = 0;
        std::uint32_t value = 0;  // id + 1
    };
    std::vector<Choice> choices;        // encoder k at position p: k * n + p
    std::vector<Match> matches;         // every phrase starting at each position, shortest first
    std::vector<std::uint32_t> starts;  // n + 1 indexes into matches
    std::size_t n = 0;
    std::size_t encoders = 0;

    // Rebuilds the memo in place for one text (reusing its buffers).
    void build(ByteView text, std::span<const fsst::Encoder* const> encoders, std::span<const Row> trie);
    // parse's price for encoder k and these limits, from the memo alone.
    std::uint32_t price(std::size_t k, Limits limits, Scratch& scratch) const;
};

// A Tiered codec proposed for a shard.
struct Proposal {
    std::uint8_t symbols = 0;
    std::uint8_t long_leads = 0;
    fsst::Table table;
};

// Whether phrases pay for a shard whose suffixes the samples stand for, and
// with which split and table; none keeps the shard's own table.
std::optional<Proposal> settle(std::span<const ByteView> samples, const fsst::Table& table,
                               std::span<const Row> trie, std::uint32_t phrase_count, Scratch& scratch);

// The candidate splits settling tries for a phrase count, in order.
std::vector<Split> splits_for(std::uint32_t phrase_count);

// True when the checked shards would all be coded with a packed alphabet,
// so mining phrases would be pointless.
bool packed_only(std::span<const std::vector<ByteView>> samples, std::span<const fsst::Table> tables);

// Mines the phrase list of a build from its per-shard samples and tables:
// at most `budget` phrases of 3 to 32 bytes, best-ranked first (the position
// is the phrase id). The result does not depend on `threads` (at least 1).
std::vector<std::string> mine(std::span<const std::vector<ByteView>> samples,
                              std::span<const fsst::Table> tables, std::uint64_t n, std::uint64_t budget,
                              std::size_t threads);

// Mining in two steps, for a caller that lets the samples mining skips go in
// between: `thin` keeps every list's samples 0, step, 2 step, ... with step
// = max(1, ceil(total / 400,000)), and `mine_thinned` over those lists (or
// copies of their bytes anywhere) gives what `mine` gives over the originals.
std::vector<std::vector<ByteView>> thin(std::span<const std::vector<ByteView>> samples);
std::vector<std::string> mine_thinned(std::span<const std::vector<ByteView>> thinned,
                                      std::span<const fsst::Table> tables, std::uint64_t n, std::uint64_t budget,
                                      std::size_t threads);

}  // namespace quembrel::phrase

namespace quembrel::dict_index {

// The phrase set of one build: the dictionary to store and the trie the
// block encoder parses with.
struct Phrases {
    phrase::Dict dict;
    phrase::Trie trie;

    // The empty set: no phrases, 32 zero bytes, the trie of no phrases.
    static Phrases none() { return {}; }
};

}  // namespace quembrel::dict_index
