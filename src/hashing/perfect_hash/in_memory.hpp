// The in-memory build of a perfect-hash index, with its worker count as a
// parameter so that tests can run it on any number of workers and hold every
// result against a plain single-threaded model. The bytes never depend on the
// count: work is split into contiguous ranges joined in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/arena.hpp"
#include "storage/index_error.hpp"
#include "hashing/mphf/mphf.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"

namespace quembrel::perfect_hash {

// What an in-memory build hands to the index.
struct Parts {
    StringArena arena;
    std::vector<SideEntry> side;
    std::optional<Mphf> mphf;  // absent for an index of no keys
    std::uint64_t n = 0;
};

// The workers of a build over this many keys: one per processor, fewer for
// builds too small to repay starting threads.
std::size_t build_threads(std::size_t keys) noexcept;

// The build behind PerfectHashIndex::build_views on `threads` workers (0
// counts as 1).
Result<Parts> build_parts(std::vector<std::string_view> keys, bool fingerprints, std::size_t threads);

}  // namespace quembrel::perfect_hash
