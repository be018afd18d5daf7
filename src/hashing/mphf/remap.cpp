// The remap: Elias-Fano over extension positions with sampled select.
//
// Entry i with value v sets high bit (v >> L) + i and keeps its low L bits
// apart. A super sample every 2048 entries and a 16-bit sub sample every 64
// put a lookup within 63 set bits of its target, so a window of four high
// words nearly always settles the select without a loop. The lookup exists
// twice with identical answers: one compiled for the POPCNT instruction, one
// with shift-and-mask byte sums; the process picks one on first use.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#include "hashing/mphf/mphf.hpp"

namespace quembrel {

namespace {

constexpr std::uint64_t ONES8 = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH8 = 0x8080808080808080ULL;

// SEL[k][x]: position of the k-th set bit (0-based) of byte x; 0 when x has
// k or fewer set bits.
constexpr std::array<std::array<std::uint8_t, 256>, 8> SEL = [] {
    std::array<std::array<std::uint8_t, 256>, 8> t{};
    for (unsigned x = 0; x < 256; ++x) {
        unsigned k = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (x & (1u << bit)) t[k++][x] = static_cast<std::uint8_t>(bit);
        }
    }
    return t;
}();

// The set-bit count of every byte of x, one per byte.
inline std::uint64_t byte_counts(std::uint64_t x) noexcept {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    return (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
}

struct PortableCount {
    static unsigned count(std::uint64_t x) noexcept {
        return static_cast<unsigned>((byte_counts(x) * ONES8) >> 56);
    }
};

// Inlined only into functions compiled for POPCNT, where the builtin becomes
// the instruction.
struct HardwareCount {
    [[gnu::always_inline]] static unsigned count(std::uint64_t x) noexcept {
        return static_cast<unsigned>(__builtin_popcountll(x));
    }
};

// Position of the set bit of rank r (0-based) inside w; r must be below the
// set-bit count of w. Running byte sums by one multiply, the byte found by a
// parallel compare, the bit by the SEL table.
[[gnu::always_inline]] inline unsigned select_in_word(std::uint64_t w, unsigned r) noexcept {
    const std::uint64_t sums = byte_counts(w) * ONES8;  // byte k: bits in bytes 0..k
    // High bit of byte k set exactly when sums_k > r (no borrow crosses a byte:
    // sums_k <= 64 and r < 64).
    const std::uint64_t above = ((sums | HIGH8) - (r + 1) * ONES8) & HIGH8;
    unsigned byte = 8 - static_cast<unsigned>((((above >> 7) * ONES8) >> 56));
    byte = byte > 7 ? 7 : byte;
    const unsigned before = static_cast<unsigned>(((sums << 8) >> (8 * byte)) & 0xff);
    const unsigned rest = (r - before) & 7;
    return 8 * byte + SEL[rest][(w >> (8 * byte)) & 0xff];
}

// L bits at bit offset i * L of packed words; L in 1..63 and entry i inside.
// The second word read is the first one again when the field does not
// straddle, and its bits are then masked away.
inline std::uint64_t packed_field(const std::uint64_t* words, std::uint64_t i, unsigned width) noexcept {
    const std::uint64_t bit = i * width;
    const std::uint64_t at = bit >> 6;
    const unsigned off = static_cast<unsigned>(bit & 63);
    const std::uint64_t next = at + ((off + width) > 64 ? 1 : 0);
    const std::uint64_t v = (words[at] >> off) | ((words[next] << 1) << (63 - off));
    return v & ((std::uint64_t{1} << width) - 1);
}

template <class Count>
[[gnu::always_inline]] inline std::uint64_t beyond_with(const Remap& m, std::uint64_t word,
                                                        std::uint64_t r) noexcept {
    const std::uint64_t* high = m.high_words.data();
    for (std::uint64_t i = word; i < m.high_words.size(); ++i) {
        const unsigned c = Count::count(high[i]);
        if (r < c) return i * 64 + select_in_word(high[i], static_cast<unsigned>(r));
        r -= c;
    }
    return 0;
}

template <class Count>
[[gnu::always_inline]] inline std::uint64_t lookup(const Remap& m, std::uint64_t p) noexcept {
    if (p >= m.count) return 0;
    const std::uint64_t start = std::uint64_t{m.super_samples[p >> 11]} + m.sub_samples[p >> 6];
    const unsigned r = static_cast<unsigned>(p & 63);
    const std::uint64_t first = start >> 6;
    const std::uint64_t* w = m.high_words.data() + first;
    const std::uint64_t w0 = w[0] & (~std::uint64_t{0} << (start & 63));
    const unsigned c1 = Count::count(w0);
    const unsigned c2 = c1 + Count::count(w[1]);
    const unsigned c3 = c2 + Count::count(w[2]);
    const unsigned c4 = c3 + Count::count(w[3]);
    std::uint64_t select;
    if (r < c4) [[likely]] {
        const unsigned k = (c1 <= r) + (c2 <= r) + (c3 <= r);
        const unsigned before[4] = {0, c1, c2, c3};
        const std::uint64_t word = k == 0 ? w0 : w[k];
        select = (first + k) * 64 + select_in_word(word, r - before[k]);
    } else {
        select = beyond_with<Count>(m, first + 4, r - c4);
    }
    const unsigned width = m.low_width;
    const std::uint64_t high_part = select - p;
    if (width == 0) return high_part;
    return (high_part << width) | packed_field(m.low_words.data(), p, width);
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

bool probe_popcnt() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

// 0: not probed yet; 1: no POPCNT; 2: POPCNT. A race on first use only
// repeats the probe.
std::atomic<std::uint8_t> popcnt_state{0};

template <class T>
Pages<T> zeroed(std::size_t n) {
    Pages<T> p = Pages<T>::allocate(n);
    std::fill(p.begin(), p.end(), T{0});
    return p;
}

}  // namespace

bool mphf::remap_uses_popcnt() noexcept {
    std::uint8_t s = popcnt_state.load(std::memory_order_relaxed);
    if (s == 0) [[unlikely]] {
        s = probe_popcnt() ? 2 : 1;
        popcnt_state.store(s, std::memory_order_relaxed);
    }
    return s == 2;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt")))
#endif
std::uint64_t Remap::get_popcnt(std::uint64_t p) const noexcept {
    return lookup<HardwareCount>(*this, p);
}

std::uint64_t Remap::get_fallback(std::uint64_t p) const noexcept { return lookup<PortableCount>(*this, p); }

std::uint64_t Remap::get(std::uint64_t p) const noexcept {
    return mphf::remap_uses_popcnt() ? get_popcnt(p) : get_fallback(p);
}

std::uint64_t Remap::beyond(std::uint64_t word, std::uint64_t r) const noexcept {
    return beyond_with<PortableCount>(*this, word, r);
}

Result<Remap> Remap::encode(std::span<const std::uint64_t> values, std::uint64_t n) {
    Remap m;
    const std::uint64_t e = values.size();
    if (e == 0) return m;
    const std::uint64_t ratio = n / e;
    const unsigned width = ratio <= 1 ? 0u : static_cast<unsigned>(std::bit_width(ratio) - 1);
    const std::uint64_t universe = n == 0 ? 1 : n;
    std::uint64_t high_bits, low_bits;
    if (__builtin_add_overflow(e, (universe - 1) >> width, &high_bits) ||
        __builtin_mul_overflow(e, std::uint64_t{width}, &low_bits)) {
        return IndexError::format("mphf: blob sections do not fit in memory");
    }
    m.count = e;
    m.low_width = width;
    m.low_words = zeroed<std::uint64_t>(ceil_div(low_bits, 64));
    m.high_words = zeroed<std::uint64_t>(ceil_div(high_bits, 64) + EXTRA_HIGH_WORDS);
    m.super_samples = zeroed<std::uint32_t>(ceil_div(e, 2048));
    m.sub_samples = zeroed<std::uint16_t>(ceil_div(e, 64));
    const std::uint64_t low_mask = width == 0 ? 0 : (std::uint64_t{1} << width) - 1;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < e; ++i) {
        const std::uint64_t v = values[i];
        QM_INVARIANT(v < n && v >= previous, "remap values ascend below the key count");
        previous = v;
        if (width > 0) {
            const std::uint64_t bit = i * width;
            const unsigned off = static_cast<unsigned>(bit & 63);
            const std::uint64_t low = v & low_mask;
            m.low_words[bit >> 6] |= low << off;
            if (off + width > 64) m.low_words[(bit >> 6) + 1] |= low >> (64 - off);
        }
        const std::uint64_t q = (v >> width) + i;
        m.high_words[q >> 6] |= std::uint64_t{1} << (q & 63);
        if ((i & 2047) == 0) {
            if (q > 0xFFFFFFFFULL) return IndexError::format("mphf: blob sections do not fit in memory");
            m.super_samples[i >> 11] = static_cast<std::uint32_t>(q);
        }
        if ((i & 63) == 0) {
            const std::uint64_t d = q - m.super_samples[i >> 11];
            if (d > 0xFFFF) return IndexError::format("mphf: a remap block outruns its super-sample");
            m.sub_samples[i >> 6] = static_cast<std::uint16_t>(d);
        }
    }
    return m;
}

bool Remap::validate(std::uint64_t n) const noexcept {
    const std::uint64_t e = count;
    const unsigned width = low_width;
    if (width > 63) return false;
    std::uint64_t low_bits;
    if (__builtin_mul_overflow(e, std::uint64_t{width}, &low_bits)) return false;
    if (low_words.size() != ceil_div(low_bits, 64)) return false;
    if (e > 0) {
        if (n == 0) return false;
        std::uint64_t high_bits;
        if (__builtin_add_overflow(e, (n - 1) >> width, &high_bits)) return false;
        if (high_words.size() != ceil_div(high_bits, 64) + EXTRA_HIGH_WORDS) return false;
    } else if (!high_words.empty()) {
        return false;
    }
    if (super_samples.size() != ceil_div(e, 2048) || sub_samples.size() != ceil_div(e, 64)) return false;
    const std::size_t words = high_words.size();
    const std::size_t stored = words >= EXTRA_HIGH_WORDS ? words - EXTRA_HIGH_WORDS : 0;
    for (std::size_t k = stored; k < words; ++k) {
        if (high_words[k] != 0) return false;
    }
    std::uint64_t i = 0;
    for (std::size_t k = 0; k < stored; ++k) {
        std::uint64_t w = high_words[k];
        while (w != 0) {
            const std::uint64_t q = k * 64 + static_cast<unsigned>(std::countr_zero(w));
            w &= w - 1;
            if (i >= e || q < i) return false;
            if ((i & 2047) == 0 && super_samples[i >> 11] != q) return false;
            if ((i & 63) == 0 && std::uint64_t{super_samples[i >> 11]} + sub_samples[i >> 6] != q) return false;
            // The value the lookup gives entry i (the samples are proven
            // above, so the lookup selects this very bit).
            std::uint64_t v = q - i;
            if (width > 0) v = (v << width) | packed_field(low_words.data(), i, width);
            if (v >= n) return false;
            ++i;
        }
    }
    return i == e;
}

Result<Remap> Remap::from_v2(std::span<const std::uint64_t> occupancy, std::span<const std::uint64_t> hole_low,
                             std::span<const std::uint64_t> hole_high, std::uint64_t holes,
                             std::uint32_t hole_low_width, std::uint64_t extension_count, std::uint64_t n) {
    constexpr const char* outside = "mphf: a remap entry points outside the image";
    constexpr const char* disagree = "mphf: occupied values disagree with the hole count";
    std::vector<std::uint64_t> hole_values;
    hole_values.reserve(holes);
    const unsigned width = hole_low_width;
    std::uint64_t e = 0;
    for (std::size_t k = 0; k < hole_high.size(); ++k) {
        std::uint64_t w = hole_high[k];
        while (w != 0) {
            const std::uint64_t q = k * 64 + static_cast<unsigned>(std::countr_zero(w));
            w &= w - 1;
            if (e >= holes || q < e) return IndexError::format(outside);
            const std::uint64_t high = q - e;
            // A value of n or more, caught before the shift can overflow.
            if (n == 0 || high > ((n - 1) >> width)) return IndexError::format(outside);
            std::uint64_t v = high << width;
            if (width > 0) v |= packed_field(hole_low.data(), e, width);
            if (v >= n) return IndexError::format(outside);
            if (!hole_values.empty() && v < hole_values.back()) {
                return IndexError::format("mphf: a remap's entries run backwards");
            }
            hole_values.push_back(v);
            ++e;
        }
    }
    if (e < holes) return IndexError::format(outside);
    std::vector<std::uint64_t> values(extension_count);
    std::uint64_t next_hole = 0;
    std::uint64_t current = 0;
    for (std::uint64_t j = 0; j < extension_count; ++j) {
        if ((occupancy[j >> 6] >> (j & 63)) & 1) {
            if (next_hole >= holes) return IndexError::format(disagree);
            current = hole_values[next_hole++];
        }
        values[j] = current;
    }
    if (next_hole != holes) return IndexError::format(disagree);
    return encode(values, n);
}

}  // namespace quembrel
