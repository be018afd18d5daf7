// Byte strings and little-endian bit streams shared by the dictionary codecs.
// Every stored bit field of a dictionary block is filled least significant
// bit first: bit k of a stream is bit k mod 8 of byte k / 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "storage/blob.hpp"

namespace quembrel::dict_index {

// A borrowed byte string: a key, a suffix, a sample or a serialised section.
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The up to 8 bytes at p (r of them readable) as a little-endian word, the
// missing bytes taken as zero. Coders read one such word per position.
// Short reads take two overlapping loads (or three single bytes below 4)
// instead of a loop whose trip count the branch predictor cannot know.
inline std::uint64_t padded_word(const std::uint8_t* p, std::size_t r) noexcept {
    if (r >= 8) return blob::get_u64(p);
    if (r >= 4) {
        return std::uint64_t{blob::get_u32(p)} | std::uint64_t{blob::get_u32(p + r - 4)} << (8 * (r - 4));
    }
    if (r == 0) return 0;
    return std::uint64_t{p[0]} | std::uint64_t{p[r / 2]} << (8 * (r / 2)) | std::uint64_t{p[r - 1]} << (8 * (r - 1));
}

// The number of bits v needs: 0 for 0, else floor(log2 v) + 1.
constexpr unsigned bit_length(std::uint64_t v) noexcept {
    return v == 0 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(v));
}

// Appends fields of up to 57 bits to a byte buffer, least significant bit
// first. The pending bits live in a word until a whole byte is ready, so an
// append costs a shift and at most seven byte stores.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) noexcept : out_(out) {}

    void put(std::uint64_t value, unsigned width) {
        if (width == 0) return;
        acc_ |= (value & mask(width)) << fill_;
        fill_ += width;
        while (fill_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            fill_ -= 8;
        }
    }
    // Completes the last partial byte with zero bits.
    void align() {
        if (fill_ > 0) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ = 0;
            fill_ = 0;
        }
    }
    // Bits written so far that do not yet make a whole byte.
    unsigned pending() const noexcept { return fill_; }

    static constexpr std::uint64_t mask(unsigned width) noexcept {
        return width >= 64 ? ~0ull : (1ull << width) - 1;
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    unsigned fill_ = 0;
};

// Reads fields back from a bit stream; bits past the end read as zero, and
// exhausted() tells a reader that it ran out.
class BitReader {
public:
    explicit BitReader(ByteView bytes, std::uint64_t bit = 0) noexcept : bytes_(bytes), bit_(bit) {}

    std::uint64_t get(unsigned width) noexcept {
        if (width == 0) return 0;
        const std::uint64_t byte = bit_ / 8;
        std::uint64_t w = 0;
        if (byte < bytes_.size()) w = padded_word(bytes_.data() + byte, bytes_.size() - byte);
        const unsigned shift = static_cast<unsigned>(bit_ % 8);
        std::uint64_t v = w >> shift;
        if (shift + width > 64 && byte + 8 < bytes_.size())
            v |= static_cast<std::uint64_t>(bytes_[byte + 8]) << (64 - shift);
        bit_ += width;
        return v & BitWriter::mask(width);
    }
    std::uint64_t position() const noexcept { return bit_; }
    void seek(std::uint64_t bit) noexcept { bit_ = bit; }
    bool exhausted() const noexcept { return bit_ > static_cast<std::uint64_t>(bytes_.size()) * 8; }

private:
    ByteView bytes_;
    std::uint64_t bit_;
};

}  // namespace quembrel::dict_index
