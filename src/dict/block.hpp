// The block encoder and the block payload format.
//
// Keys are grouped into blocks of `block` keys and blocks into microblocks of
// `micro` keys. A block's head is stored whole elsewhere; its payload holds
// the restart run (microblock i's first key against microblock i - 1's first
// key, for i = 1 .. m - 1) and then one entry run per microblock (each key
// after the microblock's first against its predecessor). A run is a header
// region (a bit string of entry headers under the shard's pair code, a fit
// code's run header first) and then a code region (each entry's suffix code,
// an escaped entry's (shared, units) as two varints at a byte boundary
// first). A run of no entries takes no bytes.
//
// A shard's entries are collected once, coded with its symbol table on the
// way, and priced under each candidate codec; the cheapest is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dict/bits.hpp"
#include "dict/codec.hpp"
#include "dict/fsst.hpp"
#include "dict/packed.hpp"
#include "dict/paircode.hpp"
#include "dict/phrase.hpp"
#include "storage/stop.hpp"

namespace quembrel::dict_index {

// The length of the longest common prefix of two byte strings.
std::size_t common_prefix(ByteView a, ByteView b) noexcept;

// One shard's entries between collection and writing.
struct Collected {
    std::vector<std::uint64_t> shared;
    std::vector<std::uint8_t> suffix_bytes;
    std::vector<std::uint64_t> suffix_ends;
    std::vector<std::uint8_t> symbol_codes;
    std::vector<std::uint64_t> symbol_ends;
    std::vector<std::uint8_t> tiered_codes;  // filled by settle's Tiered trial
    std::vector<std::uint64_t> tiered_ends;
    std::vector<std::uint64_t> entries_per_run;
    std::vector<std::uint64_t> runs_per_block;
    packed::Histogram histogram{};

    // Keeps the buffers' capacity for the next shard.
    void clear() noexcept;
    void open_run() { entries_per_run.push_back(0); }
    // Appends one entry (key against previous) to the run opened last.
    void push(ByteView previous, ByteView key, const fsst::Encoder& encoder);

    std::size_t entries() const noexcept { return shared.size(); }
    ByteView suffix(std::size_t i) const noexcept {
        const std::uint64_t start = i == 0 ? 0 : suffix_ends[i - 1];
        return {suffix_bytes.data() + start, static_cast<std::size_t>(suffix_ends[i] - start)};
    }
    ByteView symbol_code(std::size_t i) const noexcept { return slice(symbol_codes, symbol_ends, i); }
    ByteView tiered_code(std::size_t i) const noexcept { return slice(tiered_codes, tiered_ends, i); }

    // One (shared, units) pair per entry under the codec.
    void pairs(const Codec& codec, std::vector<paircode::Pair>& out) const;

    struct Priced {
        std::uint64_t price;
        paircode::Code entry_code;
        paircode::Code restart_code;
        std::vector<paircode::Fit> fits;  // per run, in run order
    };
    struct PriceScratch {
        std::vector<paircode::Pair> pairs;
        std::vector<std::span<const paircode::Pair>> entry_runs;
        std::vector<std::span<const paircode::Pair>> restart_runs;
        std::vector<paircode::Fit> entry_fits;
        std::vector<paircode::Fit> restart_fits;
        paircode::Scratch codes;
    };
    // The bytes the shard takes under the codec, with the two header codes
    // and the fit of every run.
    Priced price(const Codec& codec, PriceScratch& scratch) const;

    struct Settled {
        Codec codec;
        paircode::Code entry_code;
        paircode::Code restart_code;
        std::vector<paircode::Fit> fits;  // per run under the codec, for write_run
    };
    // Chooses the shard's codec and header codes; leaves the codec's pairs in
    // pairs_out.
    Settled settle(const fsst::Table& table, const Phrases& phrases, std::vector<paircode::Pair>& pairs_out,
                   phrase::Scratch& parse_scratch, PriceScratch& price_scratch);

private:
    static ByteView slice(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& ends,
                          std::size_t i) noexcept {
        const std::uint64_t start = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + start, static_cast<std::size_t>(ends[i] - start)};
    }
};

// Appends one block's restart run and entry runs to the Collected.
void collect_block(Collected& collected, std::span<const ByteView> keys, std::uint64_t micro,
                   const fsst::Encoder& encoder);

// A header code with the lookup a table code writes through.
struct HeaderCode {
    paircode::Code code;
    std::vector<std::uint16_t> lookup;  // table codes: 65,536 entries, 0xFFFF absent

    explicit HeaderCode(paircode::Code c);
};

// Buffers write_run reuses.
struct RunScratch {
    std::vector<std::uint8_t> headers;
    std::vector<std::uint8_t> codes;
    paircode::Scratch fit;
};

// Appends one run of n entries, the first being entry `first` of the
// Collected. Under a fit code the run's fit is taken from `fit` when given
// (the one pricing found for these pairs), else computed.
void write_run(const HeaderCode& code, const Codec& codec, const Collected& collected,
               std::span<const paircode::Pair> pairs, std::uint64_t n, std::uint64_t first,
               std::vector<std::uint8_t>& out, RunScratch& scratch, const paircode::Fit* fit = nullptr);

struct RunBytes {
    std::uint64_t header_bytes = 0;
    std::uint64_t wide_bytes = 0;
    std::uint64_t code_bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t wide = 0;
};
// Reads a written run back into byte counts; malformed bytes give zero or
// partial counts, never an error.
RunBytes split_run(const paircode::Code& code, Codec::Kind kind, unsigned packed_width, ByteView run,
                   std::uint64_t keys);

// What one encoding worker returns for its range of whole shards.
struct Part {
    std::vector<std::uint8_t> heads;
    std::vector<std::uint64_t> head_ends;
    std::vector<std::uint64_t> block_offsets;
    std::vector<std::uint64_t> micro_offsets;  // absolute within payload
    std::vector<std::uint8_t> payload;
    std::vector<std::pair<paircode::Code, paircode::Code>> header_codes;  // (entry runs, restart runs)
    std::vector<Codec> codecs;
};

// Encodes `keys` (sorted, distinct) that start at global block `first_block`,
// a shard boundary, and cover whole shards (the last range may end early).
// Once `token` is stopping, the shards left are not encoded: the part is then
// incomplete, for a caller that fails instead of using it.
Part encode_range(std::span<const ByteView> keys, std::uint64_t block, std::uint64_t micro,
                  std::span<const fsst::Table> tables, const Phrases& phrases, std::uint64_t blocks_per_shard,
                  std::uint64_t first_block, const stop::Token& token = {});

}  // namespace quembrel::dict_index
