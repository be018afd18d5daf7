// The keyed hash of in-memory tables: SipHash-1-3 pinned by known answers
// (the values CPython's own SipHash-1-3 gives under an all-zero key), and the
// process key drawn once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "storage/keyed_hash.hpp"

namespace quembrel {
namespace {

TEST(KeyedHash, SipHash13KnownAnswers) {
    const keyed_hash::Key zero{0, 0};
    auto h = [&](std::string_view s) { return keyed_hash::siphash13(zero, s.data(), s.size()); };
    EXPECT_EQ(h("a"), 4644417185603328019ULL);
    EXPECT_EQ(h("abcdefg"), 7904145750247929094ULL);
    EXPECT_EQ(h("abcdefgh"), 4574395652268504554ULL);
    EXPECT_EQ(h("hello, overlay! 0123456789"), 12280865521206244636ULL);
}

TEST(KeyedHash, TheProcessKeyIsDrawnOnceAndKeysTheHash) {
    const keyed_hash::Key& key = keyed_hash::process_key();
    EXPECT_EQ(&key, &keyed_hash::process_key());
    EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
    EXPECT_EQ(keyed_hash::hash("overlay"), keyed_hash::siphash13(key, "overlay", 7));
    EXPECT_NE(keyed_hash::hash("overlay"), keyed_hash::siphash13({key.k0 ^ 1, key.k1}, "overlay", 7));
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 20000; ++i) seen.insert(keyed_hash::hash(std::to_string(i)));
    EXPECT_EQ(seen.size(), 20000u);
}

}  // namespace
}  // namespace quembrel
