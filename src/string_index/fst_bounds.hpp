// Bound checks of the untrusted load: proofs, made before a node of a
// stranger's transducer is decoded, that what the decoder will read lies
// inside the bytes and that every target it will compute is an address.
#pragma once

#include <cstdint>
#include <span>

namespace quembrel::fst_bounds {

// Whether the `count` little-endian integers of `width` bytes laid downwards
// from `pos` (the first one highest) all lie inside the first `len` bytes and
// none exceeds `bound`. The first integer is examined even when count is 0;
// with width 0 only pos <= len is asked.
bool deltas_fit(const std::uint8_t* bytes, std::uint64_t len, std::uint64_t pos, std::uint64_t count,
                std::uint64_t width, std::uint64_t bound) noexcept;

// Whether the node whose state byte is at `address` (not 0, inside the
// bytes) of a transducer of the given version fits below its state byte:
// header, pack widths, arrays and transition deltas, each delta at most the
// node's base.
bool node_fits(std::span<const std::uint8_t> bytes, std::uint64_t version, std::uint64_t address) noexcept;

}  // namespace quembrel::fst_bounds
