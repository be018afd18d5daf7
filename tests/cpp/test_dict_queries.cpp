// Every query of a dictionary against a sorted std::vector of its keys, over
// random and real-shaped key sets, at the block sizes that change the layout
// (one key per block, a microblock per block, a prime block whose microblock
// is the whole block, the named sizes), with and without a character code,
// phrases, a tie tree and the microblock route words.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dict/dict_index.hpp"
#include "dict_test_inputs.hpp"
#include "storage/utf8.hpp"

using namespace quembrel;
using dict_index::KeyId;
using dict_index::Lookup;
using dict_test::Shape;

namespace {

bool valid(const std::string& s) { return utf8::is_valid(s); }

// ---- key sets -----------------------------------------------------------------------

enum class Set { Words, Urls, Cjk, Emoji, Random, Mixed, Stems, Zeros, Deep, Chain, Long, Tiny, Empty };

const char* set_name(Set s) {
    switch (s) {
        case Set::Words: return "words";
        case Set::Urls: return "urls";
        case Set::Cjk: return "cjk";
        case Set::Emoji: return "emoji";
        case Set::Random: return "random";
        case Set::Mixed: return "mixed";
        case Set::Stems: return "stems";
        case Set::Zeros: return "zeros";
        case Set::Deep: return "deep";
        case Set::Chain: return "chain";
        case Set::Long: return "long";
        case Set::Tiny: return "tiny";
        case Set::Empty: return "empty";
    }
    return "?";
}

// Blocks of keys that share long stems, so many consecutive heads agree in
// the 8 bytes after the head prefix.
std::vector<std::string> stem_keys(std::size_t n) {
    std::vector<std::string> keys;
    std::mt19937_64 rng(11);
    const std::size_t stems[] = {7, 8, 9, 20, 41};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = stems[i % 5];
        std::string k(1, static_cast<char>('a' + i % 5));
        k += std::string(s, 'x');
        if (rng() % 3 == 0) k += std::string(rng() % 12, 'y');
        k += std::to_string(rng() % 100000);
        keys.push_back(std::move(k));
    }
    return keys;
}

// Short strings over a few letters and characters of every UTF-8 length, so
// keys are often prefixes and close neighbours of one another.
std::vector<std::string> random_keys(std::size_t n) {
    std::vector<std::string> keys;
    std::mt19937_64 rng(17);
    const std::uint32_t alphabet[] = {'a', 'b', 'c', 0, 0x7F, 0xE9, 0x800, 0xFFFD, 0x10000, 0x10FFFF};
    for (std::size_t i = 0; i < n; ++i) {
        std::string k;
        const std::size_t len = rng() % 12;
        for (std::size_t c = 0; c < len; ++c) dict_test::append_utf8(k, alphabet[rng() % 10]);
        keys.push_back(std::move(k));
    }
    return keys;
}

// Keys that differ only in trailing zero bytes, beside longer relatives.
std::vector<std::string> zero_keys() {
    std::vector<std::string> keys;
    for (int z = 0; z < 24; ++z) {
        keys.push_back("zzzzzzzzzz" + std::string(static_cast<std::size_t>(z), '\0'));
        keys.push_back("zzzzzzzzzz" + std::string(static_cast<std::size_t>(z), '\0') + "\x01");
        keys.push_back("zzzz" + std::string(static_cast<std::size_t>(z), '\0') + "q");
    }
    keys.push_back("");
    keys.push_back("a");
    return keys;
}

// Heads nested one 8-byte window deeper per level, past the tree's depth.
std::vector<std::string> deep_keys() {
    std::vector<std::string> keys;
    for (std::size_t level = 0; level < 44; ++level) {
        for (char c : {'1', '2', '3'}) keys.push_back(std::string(8 * level, 'x') + "a" + c);
    }
    return keys;
}

// Every key extends the one before it, so a run's shared lengths only grow
// and reaching a late entry passes the climb's 32-entry stack.
std::vector<std::string> chain_keys() {
    std::vector<std::string> keys;
    std::string k;
    for (int i = 0; i < 120; ++i) {
        k += static_cast<char>('a' + (i * 7) % 26);
        keys.push_back(k);
    }
    return keys;
}

// Keys longer than the character code's stack probe.
std::vector<std::string> long_keys(std::size_t n) {
    std::vector<std::string> keys;
    std::mt19937_64 rng(5);
    for (std::size_t i = 0; i < n; ++i) {
        std::string k;
        const std::size_t chars = 30 + rng() % 40;
        for (std::size_t c = 0; c < chars; ++c) dict_test::append_utf8(k, 0x3042 + static_cast<std::uint32_t>(rng() % 40));
        keys.push_back(std::move(k));
    }
    return keys;
}

std::vector<std::string> keys_for(Set s, std::size_t n) {
    std::vector<std::string> keys;
    switch (s) {
        case Set::Words: keys = dict_test::keys_of(Shape::Words, n, 1); break;
        case Set::Urls: keys = dict_test::keys_of(Shape::Urls, n, 2); break;
        case Set::Cjk: keys = dict_test::keys_of(Shape::Cjk, n, 3); break;
        case Set::Emoji: keys = dict_test::keys_of(Shape::Emoji, n, 4); break;
        case Set::Random: keys = random_keys(n); break;
        case Set::Mixed: keys = dict_test::keys_of(Shape::Mixed, n, 6); break;
        case Set::Stems: keys = stem_keys(n); break;
        case Set::Zeros: keys = zero_keys(); break;
        case Set::Deep: keys = deep_keys(); break;
        case Set::Chain: keys = chain_keys(); break;
        case Set::Long: keys = long_keys(n); break;
        case Set::Tiny: keys = {"", "b", "ba", "bb"}; break;
        case Set::Empty: break;
    }
    if (s != Set::Empty && s != Set::Tiny) keys.push_back("");  // the empty key, where it sorts first
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// ---- the oracle -----------------------------------------------------------------------

struct Oracle {
    const std::vector<std::string>& keys;

    std::uint64_t lower(const std::string& q) const {
        return static_cast<std::uint64_t>(std::lower_bound(keys.begin(), keys.end(), q) - keys.begin());
    }
    Lookup locate(const std::string& q) const {
        const std::uint64_t p = lower(q);
        return {p, p < keys.size() && keys[p] == q};
    }
    std::optional<KeyId> pair(std::uint64_t id) const {
        if (id >= keys.size() || !valid(keys[id])) return std::nullopt;
        return KeyId{keys[id], id};
    }
    // The walk's text: ill-formed bytes replaced.
    KeyId walked(std::uint64_t id) const {
        const std::string& k = keys[id];
        return {utf8::to_text_lossy(dict_index::as_bytes(k)), id};
    }
    std::vector<KeyId> walk_while(std::uint64_t from, const std::function<bool(const std::string&)>& keep,
                                  std::optional<std::uint64_t> limit) const {
        std::vector<KeyId> out;
        for (std::uint64_t i = from; i < keys.size() && (!limit || out.size() < *limit); ++i) {
            KeyId p = walked(i);
            if (!keep(p.first)) break;
            out.push_back(std::move(p));
        }
        return out;
    }
    // Keys that are prefixes of q ending on one of q's character boundaries.
    std::vector<KeyId> common(const std::string& q) const {
        std::vector<KeyId> out;
        for (std::size_t len = 0; len <= q.size(); ++len) {
            if (len < q.size() && (static_cast<unsigned char>(q[len]) & 0xC0) == 0x80) continue;
            const std::string p = q.substr(0, len);
            const Lookup l = locate(p);
            if (l.found) out.emplace_back(p, l.position);
        }
        return out;
    }
};

// Probes: members, their neighbours, prefixes and extensions, strings that
// sort between and outside the keys, and long ones.
std::vector<std::string> probes_for(const std::vector<std::string>& keys, std::size_t count) {
    std::vector<std::string> out = {"", std::string(1, '\0'), "\x7f", "\xc3\xa9", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
                                    std::string(300, 'z'), std::string(129, 'x'), "\xe4\xb8\x80"};
    std::mt19937_64 rng(99);
    for (std::size_t i = 0; i < count && !keys.empty(); ++i) {
        const std::string& k = keys[rng() % keys.size()];
        out.push_back(k);
        out.push_back(k + std::string(1, '\0'));
        out.push_back(k + "a");
        out.push_back(k + "\xe4\xb8\x80");
        if (!k.empty()) {
            out.push_back(k.substr(0, k.size() - 1));
            out.push_back(k.substr(0, rng() % k.size()));
            std::string up = k, down = k;
            up.back() = static_cast<char>(static_cast<unsigned char>(up.back()) + 1);
            down.back() = static_cast<char>(static_cast<unsigned char>(down.back()) - 1);
            out.push_back(up);
            out.push_back(down);
        }
        std::string longer = k;
        while (longer.size() <= 140) longer += k.empty() ? std::string("\xe3\x81\x82") : k;
        out.push_back(longer);
        out.push_back(longer.substr(0, 128));
        out.push_back(longer.substr(0, 129));
    }
    return out;
}

// Every query of d against the oracle; `tag` names the pass in failures.
void check_queries(const DictIndex& d, const std::vector<std::string>& keys, const std::string& tag) {
    SCOPED_TRACE(tag);
    const Oracle o{keys};
    const std::uint64_t n = keys.size();
    ASSERT_EQ(d.len(), n);

    // Every key decodes and finds itself.
    std::vector<std::uint8_t> buf;
    for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(d.key_bytes_into(i, buf)) << i;
        ASSERT_EQ(d.key(i), valid(keys[i]) ? std::optional<std::string>(keys[i]) : std::nullopt) << i;
        ASSERT_EQ(d.id(keys[i]), std::optional<std::uint64_t>(i)) << i;
    }
    EXPECT_FALSE(d.key(n).has_value());
    EXPECT_FALSE(d.key(n + 1000).has_value());

    // The whole walk, and walks from inside microblocks and blocks.
    {
        DictWalk w = d.iter_from(0);
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(w.next(), std::optional<KeyId>(o.walked(i))) << i;
        EXPECT_FALSE(w.next().has_value());
        EXPECT_FALSE(w.next().has_value());
    }
    std::mt19937_64 rng(n * 31 + d.block);
    for (int t = 0; t < 12 && n > 0; ++t) {
        const std::uint64_t start = rng() % n;
        DictWalk w = d.iter_from(start);
        for (std::uint64_t i = start; i < std::min(n, start + 2 * d.block + 3); ++i) {
            ASSERT_EQ(w.next(), std::optional<KeyId>(o.walked(i))) << start << " " << i;
        }
    }
    EXPECT_FALSE(d.iter_from(n).next().has_value());

    // keys_of: ascending runs, repeats, descents, ids past the end.
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(n, 200); ++i) ids.push_back(i);
    for (int t = 0; t < 200 && n > 0; ++t) ids.push_back(rng() % (n + 3));
    for (std::uint64_t i = n; i-- > 0 && i + 40 > n;) ids.push_back(i);
    ids.push_back(n);
    if (n > 0) ids.insert(ids.end(), {n - 1, n - 1, 0, 0});
    const auto got = d.keys_of(ids);
    ASSERT_EQ(got.size(), ids.size());
    for (std::size_t x = 0; x < ids.size(); ++x) {
        const auto want = o.pair(ids[x]);
        ASSERT_EQ(got[x], want ? std::optional<std::string>(want->first) : std::nullopt) << x << " id " << ids[x];
    }

    // Probes.
    const auto probes = probes_for(keys, 150);
    for (std::size_t x = 0; x < probes.size(); ++x) {
        const std::string& p = probes[x];
        // A character-coded dictionary takes its queries as text.
        if (d.char_code && !valid(p)) continue;
        SCOPED_TRACE(::testing::Message() << "probe " << x << " of length " << p.size());
        const Lookup want = o.locate(p);
        ASSERT_EQ(d.locate_query(p), want);
        EXPECT_EQ(d.lower_bound(p), want.position);
        EXPECT_EQ(d.id(p), want.found ? std::optional<std::uint64_t>(want.position) : std::nullopt);
        EXPECT_EQ(d.successor(p), o.pair(want.position));
        EXPECT_EQ(d.predecessor(p), want.found ? o.pair(want.position)
                                               : want.position == 0 ? std::nullopt : o.pair(want.position - 1));
        const std::string& hi = probes[(x * 7 + 3) % probes.size()];
        if (!d.char_code || valid(hi)) {
            const std::uint64_t a = o.lower(p), b = o.lower(hi);
            EXPECT_EQ(d.range_count(p, hi), b > a ? b - a : 0);
            EXPECT_EQ(d.range(p, hi, 7),
                      o.walk_while(a, [&](const std::string& k) { return k < hi; }, 7));
        }
        const std::uint64_t lo = o.lower(p);
        std::uint64_t end = lo;
        while (end < n && keys[end].starts_with(p)) ++end;
        EXPECT_EQ(d.prefix_id_range(p), std::make_pair(lo, end));
        EXPECT_EQ(d.prefix_count(p), end - lo);
        if (valid(p)) {
            EXPECT_EQ(d.prefix(p, 5), o.walk_while(lo, [&](const std::string& k) { return k.starts_with(p); }, 5));
            const auto common = o.common(p);
            EXPECT_EQ(d.common_prefix(p), common);
            EXPECT_EQ(d.longest_prefix(p), common.empty() ? std::nullopt : std::optional<KeyId>(common.back()));
        }
    }
    // Limits: none walks the whole range, 0 takes nothing.
    EXPECT_EQ(d.prefix("", std::nullopt).size(), n);
    EXPECT_TRUE(d.prefix("", 0).empty());
    EXPECT_EQ(d.prefix_id_range(""), std::make_pair(std::uint64_t{0}, n));
    if (n > 1) {
        EXPECT_TRUE(d.range(keys[1], keys[0], std::nullopt).empty());
        EXPECT_EQ(d.range_count(keys[1], keys[0]), 0u);
    }
}

// The lookups of a copy without one of its aids agree with the original.
void check_without_aids(const DictIndex& d, const std::vector<std::string>& keys) {
    DictIndex bare = d;
    bare.ties.reset();
    bare.raw_route_table.reset();
    for (const std::string& p : probes_for(keys, 120)) {
        if (d.char_code && !valid(p)) continue;
        ASSERT_EQ(bare.locate_query(p), d.locate_query(p)) << p.size();
    }
}

struct Case {
    Set set;
    std::size_t n;
    std::uint64_t block;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(set_name(info.param.set)) + "_n" + std::to_string(info.param.n) + "_b" +
           std::to_string(info.param.block);
}

class DictQueries : public ::testing::TestWithParam<Case> {};

TEST_P(DictQueries, MatchTheSortedKeys) {
    const Case c = GetParam();
    const auto keys = keys_for(c.set, c.n);
    Result<DictIndex> built = DictIndex::build_with_block(keys, c.block);
    ASSERT_TRUE(built.ok());
    const DictIndex& d = built.value();
    check_queries(d, keys, "built");
    check_without_aids(d, keys);

    // Loaded, verified and unverified, the same answers; the aids are derived again.
    const auto blob = d.to_blob().value();
    for (const bool verify : {true, false}) {
        Result<DictIndex> loaded = DictIndex::from_shared(SharedBytes::copy_of(blob), verify);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded->ties, d.ties);
        EXPECT_EQ(loaded->raw_route_table, d.raw_route_table);
        if (!verify) continue;
        const auto routed = loaded->route_microblocks();
        const std::uint64_t expected = d.micro_per_block == 1 ? 0 : d.blocks() * d.micro_per_block;
        EXPECT_EQ(routed.size(), expected);
        EXPECT_EQ(loaded->route_microblocks().data(), routed.data());  // derived once
        EXPECT_EQ(loaded->route_words().size(), expected);
        // Sorted keys route every block that has two microblocks or more.
        for (std::uint64_t i = 0; i < loaded->blocks(); ++i) {
            if (loaded->micro_blocks_of(i) >= 2) EXPECT_NE(routed[i * d.micro_per_block], ~std::uint64_t{0}) << i;
        }
        check_queries(loaded.value(), keys, "routed");
    }
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Set s : {Set::Words, Set::Urls, Set::Cjk, Set::Emoji, Set::Random, Set::Mixed, Set::Long}) {
        // CJK keys take a character code from about 3,000 keys on.
        const std::size_t n = s == Set::Cjk ? 3000 : 1500;
        for (const std::uint64_t block : {1, 2, 31, 32, 37, 256, 1024}) out.push_back({s, n, block});
    }
    for (const std::uint64_t block : {1, 2, 16, 32, 37}) {
        out.push_back({Set::Stems, 3000, block});
        out.push_back({Set::Zeros, 0, block});
        out.push_back({Set::Deep, 0, block});
    }
    for (const std::uint64_t block : {37, 64, 1024}) out.push_back({Set::Chain, 0, block});
    for (const std::uint64_t block : {1, 256}) {
        out.push_back({Set::Tiny, 0, block});
        out.push_back({Set::Empty, 0, block});
    }
    // Enough keys for phrases to be mined.
    out.push_back({Set::Urls, 20000, 256});
    out.push_back({Set::Mixed, 20000, 32});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sets, DictQueries, ::testing::ValuesIn(cases()), case_name);

// The key sets above reach the paths they are meant for.
TEST(DictQueries, KeySetsReachEveryCodePath) {
    auto build = [](Set s, std::size_t n, std::uint64_t block) {
        return DictIndex::build_with_block(keys_for(s, n), block).value();
    };
    EXPECT_TRUE(build(Set::Cjk, 3000, 256).char_code.has_value());
    EXPECT_TRUE(build(Set::Cjk, 3000, 32).raw_route_table.has_value());
    EXPECT_TRUE(build(Set::Long, 1500, 32).char_code.has_value());
    EXPECT_FALSE(build(Set::Words, 1500, 256).char_code.has_value());
    for (const std::uint64_t block : {1, 2}) {
        const DictIndex stems = build(Set::Stems, 3000, block);
        ASSERT_TRUE(stems.ties.has_value());
        EXPECT_GT(stems.ties->run_starts.size(), 1u);
        const DictIndex deep = build(Set::Deep, 0, block);
        ASSERT_TRUE(deep.ties.has_value());
        EXPECT_TRUE(std::find(deep.ties->child_next.begin(), deep.ties->child_next.end(), ties::UNSPLIT) !=
                    deep.ties->child_next.end());
        EXPECT_TRUE(build(Set::Zeros, 0, block).ties.has_value());
    }
    std::set<dict_index::Codec::Kind> kinds;
    bool fit = false, table = false;
    for (const auto& [set, n, block] : cases()) {
        const DictIndex d = build(set, n, block);
        for (const auto& c : d.tables) kinds.insert(c.kind);
        for (const auto& [e, r] : d.header_codes) {
            fit = fit || !e.is_table() || !r.is_table();
            table = table || e.is_table() || r.is_table();
        }
    }
    EXPECT_EQ(kinds.size(), 3u);
    EXPECT_TRUE(fit);
    EXPECT_TRUE(table);
}

}  // namespace
