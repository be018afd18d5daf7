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

#include "dict/block.hpp"
#include "dict/dict_index.hpp"
#include "dict/varint.hpp"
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
            // One lookup per character: long probes only now and then.
            if (p.size() > 48 && x % 16 != 0) continue;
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
            if (loaded->micro_blocks_of(i) >= 2) { EXPECT_NE(routed[i * d.micro_per_block], ~std::uint64_t{0}) << i; }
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
        if (block != 32 && block != 256) continue;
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

// A blob damaged after its header loads without the layout check (as a
// memory map does); its queries give some answer and never read outside the
// bytes (the sanitizer build is the judge).
TEST(DictQueries, DamagedBlocksGiveAnswersNotFaults) {
    const std::pair<Set, std::uint64_t> shapes[] = {
        {Set::Urls, 256}, {Set::Cjk, 32}, {Set::Chain, 37}, {Set::Stems, 2}, {Set::Mixed, 1024}};
    std::mt19937_64 rng(3);
    for (const auto& [set, block] : shapes) {
        const auto keys = keys_for(set, set == Set::Cjk ? 3000 : 1500);
        const auto blob = DictIndex::build_with_block(keys, block).value().to_blob().value();
        const auto probes = probes_for(keys, 10);
        int loaded = 0;
        for (int trial = 0; trial < 60; ++trial) {
            auto damaged = blob;
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips; ++f) {
                const std::size_t at = dict_index::HEADER_BYTES + rng() % (damaged.size() - dict_index::HEADER_BYTES);
                damaged[at] = static_cast<std::uint8_t>(rng());
            }
            Result<DictIndex> r = DictIndex::from_shared(SharedBytes::copy_of(damaged), false);
            if (!r.ok()) continue;
            ++loaded;
            const DictIndex& d = r.value();
            const std::uint64_t n = d.len();
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& p : probes) {
                    EXPECT_LE(d.locate_query(p).position, n);
                    const auto [a, b] = d.prefix_id_range(p);
                    EXPECT_LE(a, b);
                    EXPECT_LE(d.prefix(p, 4).size(), 4u);
                    (void)d.predecessor(p);
                    if (p.size() < 24) (void)d.common_prefix(p);
                }
                std::vector<std::uint64_t> ids;
                for (std::uint64_t i = 0; i < n; i += 1 + n / 64) ids.push_back(i);
                EXPECT_EQ(d.keys_of(ids).size(), ids.size());
                for (const std::uint64_t i : ids) (void)d.key(i);
                DictWalk w = d.iter_from(rng() % (n + 1));
                for (int step = 0; step < 300 && w.next(); ++step) {
                }
                d.route_microblocks();
            }
        }
        EXPECT_GT(loaded, 0) << set_name(set);
    }
}

// ---- single runs ----------------------------------------------------------------------

// Sorted distinct keys over a pool of bytes, each often sharing a prefix with
// the one before it.
std::vector<std::string> keys_over(const std::string& pool, std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> keys;
    std::string k;
    for (std::size_t i = 0; i < n; ++i) {
        k.resize(rng() % (k.size() + 1));
        const std::size_t add = rng() % 6;
        for (std::size_t c = 0; c < add; ++c) k += pool[rng() % pool.size()];
        keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::string byte_range(int from, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(from + i);
    return s;
}

// One entry run of the keys (its first key the run's start key) written
// under a codec and a header code, then scanned, climbed and walked: every
// key comes back, and every scan agrees with the sorted keys.
void check_run(const std::vector<std::string>& keys, const dict_index::Codec& codec, const paircode::Code& code,
               const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_GE(keys.size(), 2u);
    const auto views = dict_test::views_of(keys);
    const fsst::Table& table = codec.table;
    dict_index::Collected col;
    dict_index::collect_block(col, views, keys.size(), table.encoder());
    std::vector<paircode::Pair> pairs;
    col.pairs(codec, pairs);
    std::vector<std::uint8_t> run;
    dict_index::RunScratch scratch;
    const std::uint64_t entries = keys.size() - 1;
    dict_index::write_run(dict_index::HeaderCode(code), codec, col, pairs, entries, 0, run, scratch);

    const DictIndex plain;  // no phrases: only the decoders' phrase area is read
    const dict_index::BlockRun block_run{&codec, &code, run, keys.size()};
    dict_index::ClimbStack stack;
    std::vector<std::uint8_t> buf;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        buf.assign(keys[0].begin(), keys[0].end());
        ASSERT_TRUE(plain.climb(block_run, k, buf, stack)) << k;
        ASSERT_EQ(std::string(buf.begin(), buf.end()), keys[k]) << k;
    }
    auto cursor = dict_index::open_run(run, code, codec, entries);
    ASSERT_EQ(cursor.entries, entries);
    buf.assign(keys[0].begin(), keys[0].end());
    for (std::size_t k = 1; k < keys.size(); ++k) {
        ASSERT_TRUE(plain.advance(codec, cursor, buf)) << k;
        ASSERT_EQ(std::string(buf.begin(), buf.end()), keys[k]) << k;
    }
    EXPECT_FALSE(plain.advance(codec, cursor, buf));

    // Queries above the start key: members, extensions, neighbours.
    std::vector<std::string> queries;
    for (const std::string& k : keys) {
        queries.insert(queries.end(), {k, k + std::string(1, '\0'), k + "\xff", k + k});
        if (!k.empty()) queries.push_back(k.substr(0, k.size() - 1) + static_cast<char>(k.back() + 1));
    }
    cursor = dict_index::open_run(run, code, codec, entries);
    for (const std::string& q : queries) {
        if (q <= keys[0]) continue;
        const auto qv = dict_index::as_bytes(q);
        const auto s = plain.scan_run(codec, cursor, keys.size(), qv,
                                      dict_index::common_prefix(qv, dict_index::as_bytes(keys[0])));
        const std::uint64_t at_or_below =
            static_cast<std::uint64_t>(std::upper_bound(keys.begin() + 1, keys.end(), q) - keys.begin() - 1);
        ASSERT_EQ(s.index, at_or_below) << q;
        ASSERT_EQ(s.found, keys[at_or_below] == q && at_or_below > 0) << q;
        const std::uint64_t matched =
            s.found ? q.size() : dict_index::common_prefix(qv, dict_index::as_bytes(keys[at_or_below]));
        ASSERT_EQ(s.matched, matched) << q;
    }
    // A count that is not the run's own answers (0, matched, false).
    const auto wrong = plain.scan_run(codec, cursor, keys.size() + 1, dict_index::as_bytes(keys.back()), 0);
    EXPECT_EQ(wrong.index, 0u);
    EXPECT_FALSE(wrong.found);
}

// Header codes for a run: the cheaper of fit and table for its pairs, a
// table of no pairs and a fit of width 0 (every entry escaped), and a narrow
// fit that escapes only some entries.
std::vector<std::pair<paircode::Code, std::string>> codes_for(const std::vector<std::string>& keys,
                                                              const dict_index::Codec& codec) {
    dict_index::Collected col;
    dict_index::collect_block(col, dict_test::views_of(keys), keys.size(), codec.table.encoder());
    std::vector<paircode::Pair> pairs;
    col.pairs(codec, pairs);
    const std::span<const paircode::Pair> run(pairs);
    std::vector<std::pair<paircode::Code, std::string>> out;
    out.emplace_back(paircode::Code::choose_cost(std::span<const std::span<const paircode::Pair>>(&run, 1)).first,
                     "chosen");
    paircode::Code none;
    none.kind = paircode::Code::Kind::Table;
    none.bits = 1;
    out.emplace_back(none, "table of no pairs");
    out.emplace_back(paircode::Code{}, "fit of width 0");
    paircode::Code narrow;
    narrow.ws0 = 1;
    narrow.wl0 = 2;
    out.emplace_back(narrow, "narrow fit");
    return out;
}

TEST(DictRuns, PackedWidthsExtrasAndRawBytes) {
    for (unsigned w = 1; w <= 8; ++w) {
        const int size = 1 << w;
        // Without extras: every byte of the keys is in the alphabet.
        const std::string alphabet = byte_range('A', std::min(size, 60));
        auto a = packed::Alphabet::from_parts(w, dict_index::as_bytes(alphabet.substr(0, std::min(size, 60))), {});
        ASSERT_TRUE(a.has_value()) << w;
        const auto plain_keys = keys_over(alphabet.substr(0, std::min<std::size_t>(alphabet.size(), 12)), 90, w);
        const auto packed_codec = dict_index::Codec::of_packed(*a);
        for (const auto& [code, name] : codes_for(plain_keys, packed_codec)) {
            check_run(plain_keys, packed_codec, code, "width " + std::to_string(w) + ", " + name);
        }
        // With extras: 2^w - 1 alphabet bytes, a few extras, other bytes raw.
        const std::string full = byte_range(1, size - 1);
        const std::string extras = w == 8 ? std::string(1, '\0') : byte_range(size, std::min(size - 1, 3));
        auto b = packed::Alphabet::from_parts(w, dict_index::as_bytes(full), dict_index::as_bytes(extras));
        ASSERT_TRUE(b.has_value()) << w;
        std::string pool = full.substr(0, std::min<std::size_t>(full.size(), 6)) + extras;
        if (w < 8) pool += "\xf0\x7f";
        const auto escaped_keys = keys_over(pool, 90, 100 + w);
        const auto extras_codec = dict_index::Codec::of_packed(*b);
        for (const auto& [code, name] : codes_for(escaped_keys, extras_codec)) {
            check_run(escaped_keys, extras_codec, code, "width " + std::to_string(w) + " with extras, " + name);
        }
    }
}

TEST(DictRuns, SymbolsAndEscapedBytes) {
    const auto table = dict_test::table_of({"http", "://", "www.", "exam", "ple.", "com/", "abcdefgh", "a", "b", "/"});
    const auto codec = dict_index::Codec::of_symbols(table);
    std::vector<std::string> keys = {"a"};
    for (const auto& k : dict_test::keys_of(Shape::Urls, 200, 4)) keys.push_back(k);
    keys.push_back("abcdefg");   // the 8-byte symbol against a key that ends inside it
    keys.push_back("abcdefgh");
    keys.push_back("abcdefghi");
    keys.push_back("\xff\xfe");  // literal bytes only
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& [code, name] : codes_for(keys, codec)) check_run(keys, codec, code, name);
}

TEST(DictRuns, EscapedPairsAndVarints) {
    struct VarintCase {
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint64_t> value;
    };
    const std::vector<VarintCase> varints = {
        {{0x7F}, 127},
        {{0x80, 0x01}, 128},
        {{0x80, 0x00}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~std::uint64_t{0}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, std::nullopt},
        {{0x80}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : varints) {
        const auto got = dict_index::get_varint(c.bytes);
        EXPECT_EQ(got ? std::optional<std::uint64_t>(got->first) : std::nullopt, c.value) << c.bytes.size();
    }
    // escaped: the pair starts at the next byte boundary; the position after it is in bits.
    const std::vector<std::uint8_t> stream = {0xAA, 0x05, 0x80, 0x01, 0x07};
    using Pair3 = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
    EXPECT_EQ(dict_index::escaped(stream, 1), std::optional<Pair3>(Pair3{5, 128, 32}));
    EXPECT_EQ(dict_index::escaped(stream, 8), std::optional<Pair3>(Pair3{5, 128, 32}));
    EXPECT_EQ(dict_index::escaped(stream, 16), std::optional<Pair3>(Pair3{128, 7, 40}));
    EXPECT_EQ(dict_index::escaped(stream, 25), std::nullopt);  // the second varint runs off
    EXPECT_EQ(dict_index::escaped(stream, 40), std::nullopt);
    EXPECT_EQ(dict_index::escaped(stream, 48), std::nullopt);
}

}  // namespace
