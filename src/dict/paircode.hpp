// Entry-header pair codes. Every entry of a dictionary block carries the pair
// (shared, units); a Code says how those pairs become fixed-width bit fields.
// A fit code gives each run its own bases and widths inside limits the code
// fixes (a run header of R <= 56 bits carries them); a table code numbers the
// most frequent pairs. A header of all ones is an escape: the pair then
// follows as two varints in the run's code region. Both kinds are priced in
// exact bytes and the cheaper one is kept, the fit code on a tie.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dict/bits.hpp"

namespace quembrel::paircode {

using dict_index::ByteView;

inline constexpr unsigned MAX_WIDTH = 15;   // a run's shared or length width
inline constexpr unsigned MAX_HEADER = 56;  // R, the bits of a fit run header
inline constexpr unsigned MAX_TABLE_BITS = 10;

struct Pair {
    std::uint64_t shared = 0;
    std::uint64_t units = 0;
    bool operator==(const Pair&) const = default;
};

// One run's fit: its least shared length and units, the bytes its escaped
// pairs take at the chosen widths, its pair count and those widths.
struct Fit {
    std::uint64_t smin = 0;
    std::uint64_t umin = 0;
    std::uint64_t escape_bytes = 0;
    std::uint64_t n = 0;
    unsigned sw = 0;
    unsigned lw = 0;
};

// Reusable buffers, so that pricing many runs allocates nothing per run.
struct Scratch {
    static constexpr std::size_t NEEDS = 17;  // widths 0..15, and 16 for "never fits"
    std::array<std::uint64_t, NEEDS * NEEDS> all{};
    std::array<std::uint64_t, NEEDS * NEEDS> ones{};
    std::vector<std::uint32_t> pair_counts;  // 256 × 256, zero between uses
    std::vector<std::uint16_t> touched;
};

Fit fit_run(std::span<const Pair> pairs, Scratch& scratch);

class Code {
public:
    enum class Kind : std::uint8_t { Fit = 0, Table = 1 };

    Kind kind = Kind::Fit;
    // Fit code.
    std::uint64_t sb0 = 0;
    std::uint64_t lb0 = 0;
    std::uint8_t ws0 = 0;
    std::uint8_t wl0 = 0;
    std::uint8_t m = 0, l = 0, x = 0, y = 0;
    // Table code: pairs as shared << 8 | units.
    std::uint8_t bits = 0;
    std::vector<std::uint16_t> pairs;

    bool is_table() const noexcept { return kind == Kind::Table; }
    unsigned header_bits() const noexcept { return m + l + x + y; }  // R of a fit code

    static std::optional<std::pair<Code, ByteView>> read(ByteView bytes);
    void write_to(std::vector<std::uint8_t>& out) const;
    std::size_t byte_len() const noexcept;

    // The cheaper code for a list of runs and its cost in bytes. With fits,
    // also the fit of every run in list order (a zero fit for a run without
    // pairs), so a writer need not fit the runs again.
    static std::pair<Code, std::uint64_t> choose_cost(std::span<const std::span<const Pair>> runs, Scratch& scratch,
                                                      std::vector<Fit>* fits = nullptr);
    static std::pair<Code, std::uint64_t> choose_cost(std::span<const std::span<const Pair>> runs);

    bool operator==(const Code&) const = default;
};

// The 64-bit little-endian value of the up to 8 bytes from min(offset, length).
inline std::uint64_t tail_word(ByteView bytes, std::uint64_t offset) noexcept {
    if (offset >= bytes.size()) return 0;
    return dict_index::padded_word(bytes.data() + offset, bytes.size() - static_cast<std::size_t>(offset));
}

}  // namespace quembrel::paircode
