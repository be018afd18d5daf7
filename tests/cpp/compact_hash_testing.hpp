// Builds of the compact index that its test files share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash_index_testing.hpp"
#include "hashing/compact_hash.hpp"

namespace compact_testing {

// A failed build is reported as a non-fatal expectation carrying its error text; the test keeps
// running and the value is still taken.
inline quembrel::CompactHashIndex build(std::vector<quembrel::compact_hash::KeyPair> pairs, std::uint32_t w) {
    auto r = quembrel::CompactHashIndex::build_from_pairs(std::move(pairs), w);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return std::move(r).value();
}

// Passing nullptr makes pairs_of use the default hash_pair for every key.
inline quembrel::CompactHashIndex build_keys(const std::vector<std::string>& ks, std::uint32_t w) {
    return build(hash_testing::pairs_of(ks, nullptr), w);
}

}  // namespace compact_testing
