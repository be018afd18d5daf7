// A hash for in-memory tables whose keys come from outside: SipHash-1-3 keyed
// with 16 bytes of system randomness drawn once per process. Unlike the stored
// hashes (hash_pair, the blob checksums), nobody outside the process can
// predict its values, so a caller cannot feed a table many keys of one hash.
// Its values are never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quembrel::keyed_hash {

struct Key {
    std::uint64_t k0;
    std::uint64_t k1;
};

// The process's key: read from the system's randomness on first use (getrandom,
// else /dev/urandom; failing both is an internal failure), then fixed.
const Key& process_key();

// SipHash-1-3 of the bytes under `key`.
std::uint64_t siphash13(const Key& key, const void* data, std::size_t n) noexcept;

inline std::uint64_t hash(std::string_view bytes) { return siphash13(process_key(), bytes.data(), bytes.size()); }

}  // namespace quembrel::keyed_hash
