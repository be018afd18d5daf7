// The check every hash build makes as it places keys: each slot (or id) below
// a bound is taken at most once. A build whose perfect hash sends two keys to
// one slot, or a key past the end, was not minimal and perfect; a scratch or
// spill file that names a slot twice was torn. One bit per slot.
#pragma once

#include <cstdint>
#include <vector>

namespace quembrel {

class SlotClaims {
public:
    explicit SlotClaims(std::uint64_t bound) : bound_(bound), words_((bound + 63) / 64, 0) {}

    // Takes `slot`: false when it lies at or past the bound or was taken before.
    bool claim(std::uint64_t slot) noexcept {
        if (slot >= bound_) return false;
        std::uint64_t& word = words_[slot >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }

    std::uint64_t bound() const noexcept { return bound_; }

private:
    std::uint64_t bound_;
    std::vector<std::uint64_t> words_;
};

}  // namespace quembrel
