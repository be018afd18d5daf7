/*
 * Computes SipHash-1-3 under a per-process key drawn from system randomness, trying getrandom
 * first and /dev/urandom second. process_key draws the key once and caches it for every later
 * call. siphash13 absorbs the input as 8-byte words with one round each, then one padded final
 * word, then three finishing rounds.
 */
#include "storage/keyed_hash.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include "storage/blob.hpp"
#include "storage/index_error.hpp"

namespace quembrel::keyed_hash {
namespace {

// Loops because getrandom may return fewer bytes than asked; EINTR retries, and any other failure
// returns false so draw_key falls back to /dev/urandom. Off Linux it always returns false.
bool fill_from_getrandom(std::uint8_t* out, std::size_t n) {
#if defined(__linux__)
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
#else
    (void)out;
    (void)n;
    return false;
#endif
}

bool fill_from_urandom(std::uint8_t* out, std::size_t n) {
    blob::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd.get(), out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // A zero-byte read also counts as failure, since retrying at end of file would loop
        // forever.
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

Key draw_key() {
    std::uint8_t bytes[16];
    if (!fill_from_getrandom(bytes, sizeof bytes) && !fill_from_urandom(bytes, sizeof bytes)) {
        internal_failure("the system gave no randomness to key in-memory hash tables");
    }
    return Key{blob::get_u64(bytes), blob::get_u64(bytes + 8)};
}

inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

const Key& process_key() {
    // A function-local static: drawn once, safely, by whichever thread asks first.
    static const Key key = draw_key();
    return key;
}

std::uint64_t siphash13(const Key& key, const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
            key.k1 ^ 0x7465646279746573ULL};
    // For n = 11, whole is 8: one full word is absorbed, and last carries bytes 8 to 10 in its low
    // three bytes and the length in its top byte (only the low 8 bits of n survive the shift).
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(blob::get_u64(p + i));
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
    s.absorb(last);
    // Marks the start of the three finishing rounds.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quembrel::keyed_hash
