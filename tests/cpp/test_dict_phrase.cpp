/*
 * Tests the phrase layer of the dictionary: the serialized phrase section, the trie rows used to
 * find phrases, the cheapest-price parse of a text, its memoized form, the settling of a symbol
 * split and table, and the packed-alphabet check. Dict::of builds a section that write_to emits
 * and Dict::read parses back. Trie::of lays phrases out in rows that are walked by base plus byte
 * and confirmed by check. parse prices a text with an fsst encoder, the trie rows and Limits,
 * leaving suffix costs and tokens in a Scratch that read_out turns into spans. Plain models
 * (model_costs, model_rows) restate each rule so the fast code can be compared against them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dict/fsst.hpp"
#include "dict/phrase.hpp"
#include "phrase_testing.hpp"

namespace phrase = quembrel::phrase;
namespace fsst = quembrel::fsst;
using phrase::Dict;
using phrase::Limits;
using phrase::Row;
using phrase::Scratch;
using phrase::Trie;
using phrase_testing::ByteView;
using phrase_testing::view;
using phrase_testing::views;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Serializes the dictionary into a fresh buffer so tests can compare the exact section bytes.
Bytes section_of(const Dict& d) {
    Bytes out;
    d.write_to(out);
    return out;
}

// Packs each symbol string little-endian into a 64-bit word, so byte i lands in bits 8i to 8i+7;
// "ab" becomes 0x6261 with length 2.
fsst::Table table_of(const std::vector<std::string>& symbols) {
    fsst::Table t;
    for (const auto& s : symbols) {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < s.size(); ++i) w |= std::uint64_t(std::uint8_t(s[i])) << (8 * i);
        t.symbols.push_back(w);
        t.lengths.push_back(static_cast<std::uint8_t>(s.size()));
    }
    return t;
}

// Inverse of the packing in table_of: takes the lowest lengths[code] bytes of the symbol word,
// lowest byte first.
std::string symbol_bytes(const fsst::Table& t, std::uint32_t code) {
    std::string s;
    for (unsigned i = 0; i < t.lengths[code]; ++i) s.push_back(static_cast<char>(t.symbols[code] >> (8 * i)));
    return s;
}

// The text a read-out parse stands for, token by token.
std::string decoded(const std::vector<phrase::Span>& spans, std::string_view text, const fsst::Table& table,
                    const Dict& dict) {
    // Rebuilds the text from the spans, so a wrong code, length or position shows up as a mismatch
    // with the original.
    std::string out;
    for (const auto& s : spans) {
        switch (s.kind) {
        case phrase::SYMBOL:
            EXPECT_EQ(symbol_bytes(table, s.code).size(), s.len);
            out += symbol_bytes(table, s.code);
            break;
        case phrase::ESCAPE:
            EXPECT_EQ(s.len, 1u);
            out.push_back(text[s.pos]);  // an escape carries its literal byte
            break;
        case phrase::PHRASE:
            EXPECT_LT(s.code, dict.count);
            out += dict.phrase(s.code);
            break;
        }
    }
    return out;
}

// Restates the price model: 8 bits per symbol, 16 per escape, and 16 or 24 per phrase. With
// two_byte 1, phrase 0 costs 16 and phrase 1 costs 24.
std::uint32_t price_of(const std::vector<phrase::Span>& spans, Limits limits) {
    std::uint32_t bits = 0;
    for (const auto& s : spans) {
        if (s.kind == phrase::SYMBOL) bits += 8;
        if (s.kind == phrase::ESCAPE) bits += 16;
        if (s.kind == phrase::PHRASE) bits += s.code >= limits.two_byte ? 24 : 16;
    }
    return bits;
}

// A plain model of the cheapest parse: phrases looked up by their bytes in a
// map (the later id of equal phrases), shorter phrases tried first.
std::vector<std::uint32_t> model_costs(std::string_view text, const fsst::Encoder& enc,
                                       const std::vector<std::string>& phrases, Limits limits) {
    // Assignment overwrites, so when a phrase repeats, the map keeps its later id.
    std::map<std::string, std::uint32_t, std::less<>> ids;
    for (std::uint32_t i = 0; i < phrases.size(); ++i) ids[phrases[i]] = i;
    const std::size_t n = text.size();
    // cost[n] stays 0, and cost[p] is the cheapest price of the suffix starting at p. It is filled
    // from the end because each entry reads later ones.
    std::vector<std::uint32_t> cost(n + 1, 0);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), n);
    // Counts p down from n-1 to 0; testing before decrementing keeps the unsigned index from
    // wrapping.
    for (std::size_t p = n; p-- > 0;) {
        const auto c = enc.at(bytes, p);
        // The model treats encoder code 255 as an escape: 16 bits, advancing one byte. Otherwise
        // the symbol costs 8 bits and covers its length.
        std::uint32_t best = c.code == 255 ? 16 + cost[p + 1] : 8 + cost[p + c.length];
        if (limits.phrases) {
            // Tries every phrase length up to 32 at p. Ids at or past usable are skipped, and ids
            // at or past two_byte cost 24 bits instead of 16.
            for (std::size_t len = 1; len <= 32 && p + len <= n; ++len) {
                auto it = ids.find(text.substr(p, len));
                if (it == ids.end() || it->second >= limits.usable) continue;
                best = std::min(best, (it->second >= limits.two_byte ? 24u : 16u) + cost[p + len]);
            }
        }
        cost[p] = best;
    }
    return cost;
}

// Draws random substrings of at most 32 bytes from the texts. About one draw in eight also adds a
// run of one repeated letter that may never occur.
std::vector<std::string> mined_like(const std::vector<std::string>& texts, std::size_t count, std::uint64_t seed) {
    // Substrings of the texts, as mining would find them, plus a few strays.
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    while (out.size() < count) {
        const std::string& t = texts[rng() % texts.size()];
        if (t.empty()) continue;
        const std::size_t at = rng() % t.size();
        const std::size_t len = 1 + rng() % std::min<std::size_t>(32, t.size() - at);
        out.push_back(t.substr(at, len));
        if (rng() % 8 == 0) out.push_back(std::string(1 + rng() % 32, static_cast<char>('a' + rng() % 26)));
    }
    // A stray can push the list one past count; resize trims the surplus.
    out.resize(count);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- Dict

TEST(PhraseDict, EmptySetWritesFourZeroBytesAndReadsBack) {
    // A default Dict is the empty set; its section is only the four-byte count, which is zero.
    const Dict empty;
    EXPECT_EQ(section_of(empty), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(empty.section_len(), 4u);
    EXPECT_EQ(Dict::of({}), empty);
    const auto read = Dict::read(Bytes{0, 0, 0, 0});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->groups(), 0u);
    EXPECT_EQ(read->byte_length, 0u);
    // Even an empty read keeps 32 zero bytes of padding beyond byte_length, which is also why
    // later tests see 5 + 32 and 3 + 32.
    EXPECT_EQ(read->bytes, Bytes(32, 0));
    EXPECT_EQ(*read, empty);
    EXPECT_EQ(quembrel::dict_index::Phrases::none().dict, empty);
    EXPECT_EQ(quembrel::dict_index::Phrases::none().trie.rows, Trie().rows);
}

TEST(PhraseDict, SectionBytesArePinned) {
    const std::vector<std::string> list = {"abc", "de"};
    const Dict d = Dict::of(list);
    // Layout: a four-byte count (2), a four-byte group base (0), then the group's 257 two-byte
    // offsets (0, 3, 5, ...). Phrase i spans offsets i to i+1 from the base.
    Bytes expected = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 5, 0};
    expected.resize(4 + 4 + 514, 0);  // the other 254 offsets of the group are zero
    expected.insert(expected.end(), {'a', 'b', 'c', 'd', 'e'});
    EXPECT_EQ(section_of(d), expected);
    EXPECT_EQ(d.section_len(), expected.size());
    EXPECT_EQ(d.phrase(0), "abc");
    EXPECT_EQ(d.phrase(1), "de");
    EXPECT_EQ(d.bytes.size(), 5u + 32u);
}

// 257 phrases need a second group, since one group's 257 offsets hold 256 phrases.
TEST(PhraseDict, TwoHundredFiftySevenPhrasesMakeTwoGroups) {
    std::vector<std::string> list;
    for (int i = 0; i < 257; ++i) list.push_back(std::string(1 + i % 32, static_cast<char>('a' + i % 26)));
    const Dict d = Dict::of(list);
    ASSERT_EQ(d.groups(), 2u);
    std::uint64_t bytes = 0;
    for (const auto& p : list) bytes += p.size();
    // Each group adds a four-byte base and 514 offset bytes: 4 + 2*4 + 2*514 plus the phrase
    // bytes.
    EXPECT_EQ(d.section_len(), 4 + 8 + 1028 + bytes);
    // The second group starts after the bytes of the first 256 phrases, that is, the total less
    // phrase 256's length.
    EXPECT_EQ(d.group_bases[1], bytes - list[256].size());
    // Offsets run 257 per group, so index 257 is the second group's first offset (relative 0) and
    // 258 ends phrase 256.
    EXPECT_EQ(d.offsets[257], 0);
    EXPECT_EQ(d.offsets[258], list[256].size());
    for (int j = 259; j < 514; ++j) EXPECT_EQ(d.offsets[j], 0) << j;
    const Bytes s = section_of(d);
    ASSERT_EQ(s.size(), d.section_len());
    const auto back = Dict::read(s);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    for (std::uint32_t i = 0; i < list.size(); ++i) EXPECT_EQ(back->phrase(i), list[i]);
}

// With count zero, any bytes after the count are still taken as the phrase bytes and padded by 32.
TEST(PhraseDict, CountZeroWithTrailingBytesReadsAsThoseBytes) {
    const auto d = Dict::read(Bytes{0, 0, 0, 0, 7, 8, 9});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->byte_length, 3u);
    EXPECT_EQ(Bytes(d->bytes.begin(), d->bytes.begin() + 3), (Bytes{7, 8, 9}));
    EXPECT_EQ(d->bytes.size(), 35u);
}

TEST(PhraseDict, RefusesHostileSections) {
    const Dict good = Dict::of(std::vector<std::string>{"abc", "de"});
    const Bytes base = section_of(good);
    // Patches offset j in place: offsets start at byte 8, after the count and the first group
    // base, two bytes each, low byte first.
    auto with_offset = [&](std::size_t j, std::uint16_t v) {
        Bytes b = base;
        b[8 + 2 * j] = static_cast<std::uint8_t>(v);
        b[9 + 2 * j] = static_cast<std::uint8_t>(v >> 8);
        return b;
    };
    // One 32-byte phrase whose end offset (byte 10) is raised to 33, with one more byte appended.
    // The bytes exist, but a 33-byte phrase must be refused.
    Bytes thirty_three = section_of(Dict::of(std::vector<std::string>{std::string(32, 'x')}));
    thirty_three[10] = 33;
    thirty_three.push_back('x');
    Bytes far_base = base;
    // Byte 4 is the low byte of the first group's base.
    far_base[4] = 1;  // the group starts one byte later, so its last phrase ends past the bytes
    // Offset 1 equal to offset 0 makes an empty phrase; offset 2 at 2 ends below its start of 3;
    // offset 2 at 6 runs past the 5 phrase bytes.
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"empty", {}},
        {"short count", {1, 0, 0}},
        {"count without groups", {1, 0, 0, 0}},
        {"huge count", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"equal offsets", with_offset(1, 0)},
        {"end below start", with_offset(2, 2)},
        {"33 bytes", thirty_three},
        {"past the bytes", with_offset(2, 6)},
        {"base past the bytes", far_base},
    };
    for (const auto& [what, bytes] : refused) EXPECT_FALSE(Dict::read(bytes)) << what;
    EXPECT_TRUE(Dict::read(base));
    // The unused offsets of a last group are not checked.
    EXPECT_TRUE(Dict::read(with_offset(100, 9)));
}

// Every proper prefix of a valid section must be refused, down to zero bytes, including a cut
// inside the empty set's count.
TEST(PhraseDict, TruncationAtEveryLengthIsRefused) {
    for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{"abc", "de"},
                             phrase_testing::urls(300, 4)}) {
        std::vector<std::string> phrases;
        // Phrases are cut to 32 bytes, the most a section accepts.
        for (const auto& u : list) phrases.push_back(u.substr(0, 32));
        const Bytes s = section_of(Dict::of(phrases));
        ASSERT_TRUE(Dict::read(s));
        for (std::size_t len = 0; len < s.size(); ++len) {
            EXPECT_FALSE(Dict::read(ByteView(s.data(), len))) << len << " of " << s.size();
        }
    }
}

// Whatever read accepts after random corruption must still give phrases of 1 to 32 bytes that lie
// inside byte_length.
TEST(PhraseDict, FlippedBytesNeverReadOutOfBounds) {
    const auto list = phrase_testing::urls(600, 5);
    std::vector<std::string> phrases;
    for (const auto& u : list) phrases.push_back(u.substr(8, 1 + u.size() % 32));
    const Bytes s = section_of(Dict::of(phrases));
    std::mt19937_64 rng(11);
    for (int round = 0; round < 2000; ++round) {
        Bytes b = s;
        const int flips = 1 + static_cast<int>(rng() % 4);
        // XOR with 1 to 255 always changes the chosen byte.
        for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        const auto d = Dict::read(b);
        if (!d) continue;
        for (std::uint32_t i = 0; i < d->count; ++i) {
            const auto p = d->phrase(i);
            ASSERT_GE(p.size(), 1u);
            ASSERT_LE(p.size(), 32u);
            ASSERT_LE(d->start(i) + p.size(), d->byte_length);
        }
    }
}

// ---------------------------------------------------------------- Trie

TEST(PhraseTrie, EmptyTrieIsTwoHundredFiftySixFreeRows) {
    // Row fields are base, check and value; an empty trie is 256 rows with check FREE.
    const Trie t = Trie::of({});
    ASSERT_EQ(t.rows.size(), 256u);
    for (const Row& r : t.rows) EXPECT_EQ(r, (Row{0, Row::FREE, 0}));
    EXPECT_EQ(t.rows, Trie().rows);
}

TEST(PhraseTrie, RowsOfAHandCaseArePinned) {
    // Root children 'a', 'b' go to rows 256, 257 (base 256 - 0x61); the child
    // 'b' of "a" to the first free row 258 (base 258 - 0x62).
    const Trie t = Trie::of(std::vector<std::string>{"ab", "a", "b"});
    // The rows hold the largest base (160) plus 256, so base plus any byte stays inside the
    // vector. Row 0's base 159 puts 'a' (0x61) at row 256.
    ASSERT_EQ(t.rows.size(), 160u + 256u);
    EXPECT_EQ(t.rows[0], (Row{159, Row::FREE, 0}));
    // Values are phrase id plus one: "a" is id 1, so row 256 has value 2, and 0 is left to mean
    // "no phrase ends here".
    EXPECT_EQ(t.rows[256], (Row{160, 0, 2}));
    EXPECT_EQ(t.rows[257], (Row{0, 0, 3}));
    EXPECT_EQ(t.rows[258], (Row{0, 256, 1}));
    for (std::size_t r = 1; r < t.rows.size(); ++r) {
        if (r < 256 || r > 258) {
            EXPECT_EQ(t.rows[r], (Row{0, Row::FREE, 0})) << r;
        }
    }
}

// The row placement rule read plainly: children in a std::map, occupancy in a
// vector<bool>, every candidate row tried in turn from g.
static std::vector<Row> model_rows(const std::vector<std::string>& phrases) {
    // Builds an ordinary pointer trie first; value holds id + 1, and a later repeat overwrites an
    // earlier id.
    struct Node {
        std::map<std::uint8_t, std::size_t> children;
        std::uint32_t value = 0;
    };
    std::vector<Node> nodes(1);
    for (std::uint32_t i = 0; i < phrases.size(); ++i) {
        std::size_t at = 0;
        for (unsigned char b : phrases[i]) {
            auto it = nodes[at].children.find(b);
            if (it == nodes[at].children.end()) {
                nodes.emplace_back();
                it = nodes[at].children.emplace(b, nodes.size() - 1).first;
            }
            at = it->second;
        }
        nodes[at].value = i + 1;
    }
    // Row 0 is the root and is marked used so no child can land on it.
    std::vector<Row> rows(1, Row{});
    std::vector<bool> used(1, true);
    auto is_used = [&](std::size_t r) { return r < used.size() && used[r]; };
    // g is the lowest row that may still be free. Starting it at 256 keeps rows 1 to 255 unused,
    // which the walk test checks.
    std::size_t g = 256, largest = 0;
    // Nodes are placed breadth-first: each queue entry pairs a trie node with the row it was
    // given.
    std::vector<std::pair<std::size_t, std::size_t>> queue = {{0, 0}};
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const auto [node, row] = queue[q];
        const auto& kids = nodes[node].children;
        if (kids.empty()) continue;
        // The smallest child byte b1 goes to candidate row p, so base = p - b1 and child b goes to
        // base + b.
        const std::size_t b1 = kids.begin()->first;
        std::size_t p = g;
        auto fits = [&](std::size_t cand) {
            for (const auto& [b, child] : kids) {
                if (is_used(cand + b - b1)) return false;
            }
            return true;
        };
        while (!fits(p)) ++p;
        const std::size_t base = p - b1;
        rows[row].base = static_cast<std::uint32_t>(base);
        largest = std::max(largest, base);
        for (const auto& [b, child] : kids) {
            const std::size_t r = base + b;
            if (r >= rows.size()) rows.resize(r + 1), used.resize(r + 1, false);
            used[r] = true;
            rows[r].check = static_cast<std::uint32_t>(row);
            rows[r].value = nodes[child].value;
            queue.emplace_back(child, r);
        }
        while (is_used(g)) ++g;
    }
    // Pads to the largest base plus 256, so base + byte is in range for every row during a walk.
    rows.resize(largest + 256);
    return rows;
}

TEST(PhraseTrie, RowsFollowThePlacementRule) {
    std::mt19937_64 rng(91);
    // Alphabets of 256, 40 and 4 byte values give wide, medium and deep, narrow tries.
    for (int round = 0; round < 12; ++round) {
        // Wide fan-outs over every byte value as well as narrow alphabets.
        const unsigned alphabet = round % 3 == 0 ? 256 : round % 3 == 1 ? 40 : 4;
        std::vector<std::string> phrases(1 + rng() % 3000);
        for (auto& p : phrases) {
            p.resize(1 + rng() % 32);
            for (char& c : p) c = static_cast<char>(rng() % alphabet);
        }
        EXPECT_EQ(Trie::of(phrases).rows, model_rows(phrases)) << round;
    }
    const auto urls = phrase_testing::urls(2000, 92);
    // Calls mined_like twice with the same seed, so both sides build from the same list.
    EXPECT_EQ(Trie::of(mined_like(urls, 5000, 93)).rows, model_rows(mined_like(urls, 5000, 93)));
}

TEST(PhraseTrie, WalksFindExactlyThePhrasesWithTheLaterIdOfRepeats) {
    for (std::uint64_t seed : {1, 2, 3}) {
        const auto texts = phrase_testing::random_bytes(400, seed, 20);
        auto phrases = mined_like(texts, 1500, seed);
        // phrases[3] is appended again, so its model value becomes the new last id plus one.
        phrases.push_back(phrases[3]);  // a repeat: the later id wins
        const Trie t = Trie::of(phrases);
        std::map<std::string, std::uint32_t> model;
        for (std::uint32_t i = 0; i < phrases.size(); ++i) model[phrases[i]] = i + 1;
        for (std::size_t r = 1; r < 256; ++r) ASSERT_EQ(t.rows[r].check, Row::FREE);
        std::uint32_t largest = 0;
        for (const Row& r : t.rows) largest = std::max(largest, r.base);
        EXPECT_EQ(t.rows.size(), largest + 256u);
        auto walk = [&](std::string_view s) -> std::uint32_t {
            std::uint32_t node = 0;
            for (unsigned char b : s) {
                const std::uint32_t next = t.rows[node].base + b;
                // A check that differs from the parent row means the byte has no child there, and
                // the walk reports 0.
                if (t.rows[next].check != node) return 0;
                node = next;
            }
            return t.rows[node].value;
        };
        for (const auto& [bytes, value] : model) EXPECT_EQ(walk(bytes), value);
        // Walks every prefix of every text, so misses must return 0 as well as hits returning
        // their id plus one.
        for (const auto& text : texts) {
            for (std::size_t len = 1; len <= text.size(); ++len) {
                const auto it = model.find(text.substr(0, len));
                EXPECT_EQ(walk(text.substr(0, len)), it == model.end() ? 0u : it->second);
            }
        }
    }
}

// ---------------------------------------------------------------- parse

TEST(PhraseParse, EmptyTextCostsNothingAndPhrasesOffPriceTheCodingRule) {
    const auto texts = phrase_testing::words(300, 3);
    const fsst::Table table = fsst::Table::train_to(views(texts), 255);
    const fsst::Encoder enc = table.encoder();
    const Trie trie = Trie::of(std::vector<std::string>{"con", "tion"});
    Scratch s;
    // An empty text has nothing to price.
    EXPECT_EQ(phrase::parse({}, enc, trie.rows, Limits::mining(), s), 0u);
    for (const auto& text : phrase_testing::non_ascii(50, 4)) {
        std::vector<std::uint8_t> codes;
        enc.encode(view(text), codes);
        // With phrases off, the price is exactly 8 bits per code the encoder emits.
        EXPECT_EQ(phrase::parse(view(text), enc, trie.rows, Limits::off(), s), 8 * codes.size());
    }
    // With the empty table every byte is escaped.
    const fsst::Encoder none = fsst::Table{}.encoder();
    // Five escapes at 16 bits each make 80.
    EXPECT_EQ(phrase::parse(view(std::string("hello")), none, Trie().rows, Limits::mining(), s), 80u);
}

TEST(PhraseParse, TokensDecodeBackToTheTextAtTheLeastPrice) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"urls", phrase_testing::suffixes(phrase_testing::urls(800, 7))},
        {"paths", phrase_testing::suffixes(phrase_testing::paths(800, 8))},
        {"words", phrase_testing::words(800, 9)},
        {"non-ascii", phrase_testing::non_ascii(500, 10)},
        {"random", phrase_testing::random_bytes(500, 11, 70)},
    };
    for (const auto& c : cases) {
        const fsst::Table table = fsst::Table::train_to(views(c.texts), 255);
        const fsst::Encoder enc = table.encoder();
        const auto phrases = mined_like(c.texts, 700, 12);
        const Dict dict = Dict::of(phrases);
        const Trie trie = Trie::of(phrases);
        Scratch s;
        // Limits{true, 100, 400} sets two_byte to 100 and usable to 400: ids below 100 cost 16
        // bits, ids 100 to 399 cost 24, and higher ids are never taken.
        for (const Limits limits : {Limits::off(), Limits::mining(), Limits::tiered(191, 1), Limits::tiered(254, 1),
                                    Limits{true, 100, 400}}) {
            for (const auto& text : c.texts) {
                const std::uint32_t price = phrase::parse(view(text), enc, trie.rows, limits, s);
                const auto model = model_costs(text, enc, phrases, limits);
                ASSERT_EQ(price, model[0]) << c.name << " " << text;
                // Every suffix cost left in the scratch must match the model, not only the total.
                for (std::size_t p = 0; p <= text.size(); ++p) ASSERT_EQ(s.costs[p], model[p]);
                // read_out turns the tokens parse left in the scratch into spans, so it must
                // follow parse on the same scratch.
                phrase::read_out(text.size(), s);
                ASSERT_EQ(decoded(s.spans, text, table, dict), text) << c.name;
                ASSERT_EQ(price_of(s.spans, limits), price);
                for (const auto& span : s.spans) {
                    if (span.kind != phrase::PHRASE) continue;
                    ASSERT_TRUE(limits.phrases);
                    ASSERT_LT(span.code, limits.usable);
                }
            }
        }
    }
}

TEST(PhraseParse, TieBreaksAndIdBoundsFollowThePriceModel) {
    Scratch s;
    // A phrase that costs what the symbols cost is not taken.
    {
        // "ab" as two symbols costs 8 + 8 = 16, the same as the phrase, so the symbol path is
        // kept.
        const fsst::Table t = table_of({"a", "b"});
        const Trie trie = Trie::of(std::vector<std::string>{"ab"});
        EXPECT_EQ(phrase::parse(view(std::string("ab")), t.encoder(), trie.rows, Limits::mining(), s), 16u);
        EXPECT_EQ(phrase::token_kind(s.tokens[0]), phrase::SYMBOL);
        EXPECT_EQ(s.tokens[0], phrase::symbol_token(0, 1));
    }
    // Two phrases at the same price: the shorter wins ("ab" + symbol "c" at
    // 16 + 8 bits against "abc" at 24 bits, its id being at the bound T).
    {
        const fsst::Table t = table_of({"c"});
        const Trie trie = Trie::of(std::vector<std::string>{"ab", "abc"});
        const Limits limits{true, 1, 2};
        EXPECT_EQ(phrase::parse(view(std::string("abc")), t.encoder(), trie.rows, limits, s), 24u);
        EXPECT_EQ(s.tokens[0], phrase::phrase_token(0, 2));
        // Under the miner's limits every phrase costs 16: the long one wins.
        EXPECT_EQ(phrase::parse(view(std::string("abc")), t.encoder(), trie.rows, Limits::mining(), s), 16u);
        EXPECT_EQ(s.tokens[0], phrase::phrase_token(1, 3));
        // An id at the usable bound U is never used.
        EXPECT_EQ(phrase::parse(view(std::string("abc")), t.encoder(), trie.rows, Limits{true, 0, 1}, s), 32u);
        EXPECT_EQ(s.tokens[0], phrase::phrase_token(0, 2));
    }
    // Token words and tier bounds pinned by value, so that a change of layout
    // is never silent.
    EXPECT_EQ(phrase::ESCAPE_TOKEN, 5u);
    EXPECT_EQ(phrase::symbol_token(7, 3), 7u * 256 + 12);
    EXPECT_EQ(phrase::phrase_token(300, 32), 300u * 256 + 128 + 2);
    // tiered(254, 1) puts the two-byte bound at 0, so every usable phrase id costs 24 bits.
    EXPECT_EQ(Limits::tiered(254, 1).two_byte, 0u);
    EXPECT_EQ(Limits::tiered(254, 1).usable, 65536u);
    // With tiered(127, 0), two_byte equals usable, so no usable phrase ever costs 24 bits.
    EXPECT_EQ(Limits::tiered(127, 0).two_byte, 128u * 256);
    EXPECT_EQ(Limits::tiered(127, 0).usable, 128u * 256);
}

TEST(PhraseMemo, PricesEqualParseUnderEveryLimit) {
    const auto texts = phrase_testing::suffixes(phrase_testing::urls(600, 21));
    const fsst::Table table = fsst::Table::train_to(views(texts), 255);
    const auto phrases = mined_like(texts, 2000, 22);
    const Trie trie = Trie::of(phrases);
    // Heads of 127, 191 and 10 symbols give the memo encoders of different sizes to price against.
    std::vector<fsst::Table> heads = {table, table.head(127), table.head(191), table.head(10)};
    std::vector<fsst::Encoder> encs;
    for (const auto& h : heads) encs.push_back(h.encoder());
    // Pointers are taken only after encs is fully built, so no later growth can move the encoders
    // they point to.
    std::vector<const fsst::Encoder*> ptrs;
    for (const auto& e : encs) ptrs.push_back(&e);
    phrase::Memo memo;
    Scratch s1, s2;
    for (const auto& text : texts) {
        // One build per text serves every encoder and every limit; each memo price must equal a
        // fresh parse.
        memo.build(view(text), ptrs, trie.rows);
        for (std::size_t k = 0; k < encs.size(); ++k) {
            for (const Limits limits : {Limits::off(), Limits::mining(), Limits::tiered(127, 1), Limits{true, 300, 900}}) {
                ASSERT_EQ(memo.price(k, limits, s1), phrase::parse(view(text), encs[k], trie.rows, limits, s2));
            }
        }
    }
}

// ---------------------------------------------------------------- settle

TEST(PhraseSettle, SplitsFollowThePhraseCount) {
    using phrase::Split;
    // Up to 256 phrases need no long leads, so the five splits differ only in symbol count.
    const std::vector<Split> five = {{127, 0}, {191, 0}, {223, 0}, {239, 0}, {254, 0}};
    EXPECT_EQ(phrase::splits_for(1), five);
    EXPECT_EQ(phrase::splits_for(256), five);
    const auto at_100k = phrase::splits_for(100000);
    EXPECT_EQ(at_100k.size(), 10u);
    EXPECT_EQ(at_100k.back(), (Split{254, 1}));
    EXPECT_EQ(at_100k[1], (Split{127, 2}));  // 127 x 256 + 65,536 falls short of 100,000
    EXPECT_EQ(phrase::Limits::tiered(254, 1).usable, 65536u);
    // 257 phrases: only c = 254 (256 two-byte ids) needs a long lead.
    const auto at_257 = phrase::splits_for(257);
    EXPECT_EQ(at_257.size(), 6u);
    EXPECT_EQ(at_257.back(), (Split{254, 1}));
}

// No proposal comes from zero phrases, from no samples, or from samples that are all empty.
TEST(PhraseSettle, NoPhrasesNoSamplesOrEmptySamplesGiveNoProposal) {
    const fsst::Table table = table_of({"a"});
    const Trie trie = Trie::of(std::vector<std::string>{"abc"});
    Scratch s;
    const std::vector<std::string> empties(5);
    const std::vector<std::string> some = {"abcabc", "abc"};
    EXPECT_FALSE(phrase::settle(views(some), table, Trie().rows, 0, s));
    EXPECT_FALSE(phrase::settle({}, table, trie.rows, 1, s));
    EXPECT_FALSE(phrase::settle(views(empties), table, trie.rows, 1, s));
}

// The exact-cost rule of settling, restated over parse: the least total of
// the splits (earliest on ties) must beat the baseline, and the retrained
// table is taken only when it is strictly cheaper than the head.
TEST(PhraseSettle, ChoosesTheCheapestSplitAndTableByExactCost) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::size_t phrases;
    };
    const std::vector<Case> cases = {
        {"urls", phrase_testing::suffixes(phrase_testing::urls(3000, 31)), 600},
        {"paths", phrase_testing::suffixes(phrase_testing::paths(3000, 32)), 70000},
        {"words", phrase_testing::words(2000, 33), 40},
        {"random", phrase_testing::random_bytes(800, 34), 300},
    };
    for (const auto& c : cases) {
        const fsst::Table table = fsst::Table::train_to(views(c.texts), 255);
        std::vector<std::string> phrases;
        // Phrases shorter than 3 bytes are dropped before the trie is built.
        for (const auto& p : mined_like(c.texts, c.phrases, 35)) {
            if (p.size() >= 3) phrases.push_back(p);
        }
        const Trie trie = Trie::of(phrases);
        const auto count = static_cast<std::uint32_t>(phrases.size());
        const auto samples = views(c.texts);
        Scratch s;
        auto total = [&](const fsst::Table& t, Limits limits) {
            const fsst::Encoder e = t.encoder();
            std::uint64_t sum = 0;
            // Parse prices are whole multiples of 8 bits, so dividing by 8 gives each sample's
            // exact byte count.
            for (auto v : samples) sum += phrase::parse(v, e, trie.rows, limits, s) / 8;
            return sum;
        };
        const std::uint64_t baseline = total(table, Limits::off());
        std::uint64_t best_total = ~0ull;
        phrase::Split best{};
        for (const auto split : phrase::splits_for(count)) {
            const std::uint64_t t = total(table.head(split.symbols), Limits::tiered(split.symbols, split.long_leads));
            // Strict less-than keeps the earliest split when totals tie.
            if (t < best_total) {
                best_total = t;
                best = split;
            }
        }
        const auto got = phrase::settle(samples, table, trie.rows, count, s);
        // A best split that does not beat the all-symbol baseline must yield no proposal.
        if (best_total >= baseline) {
            EXPECT_FALSE(got) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->symbols, best.symbols) << c.name;
        EXPECT_EQ(got->long_leads, best.long_leads) << c.name;
        EXPECT_LE(got->table.count(), got->symbols);
        const Limits limits = Limits::tiered(best.symbols, best.long_leads);
        const std::uint64_t priced = total(got->table, limits);
        // A table equal to the head must reproduce the split's total exactly; any other table must
        // be strictly cheaper.
        if (got->table == table.head(best.symbols)) {
            EXPECT_EQ(priced, best_total);
        } else {
            EXPECT_LT(priced, best_total) << c.name;
        }
    }
}

TEST(PhraseSettle, HandCasesSettleAsTheirBytesSay) {
    Scratch s;
    const std::vector<std::string> abc = {"abc"};
    const Trie trie = Trie::of(abc);
    // Empty table: 6 bytes of escapes against one 2-byte reference under every
    // split; the first split wins the tie, and with nothing left over to train
    // on the head (the empty table) stays.
    {
        const std::vector<std::string> samples = {"abc"};
        const auto got = phrase::settle(views(samples), fsst::Table{}, trie.rows, 1, s);
        ASSERT_TRUE(got);
        // Every split prices "abc" at one 2-byte reference, so the first split, 127 symbols with
        // no long leads, wins.
        EXPECT_EQ(got->symbols, 127);
        EXPECT_EQ(got->long_leads, 0);
        EXPECT_EQ(got->table, fsst::Table{});
    }
    // 200 one-byte symbols (code i for byte 0x20 + i); the sample's last byte
    // has code 150, which the head of 127 symbols escapes: (127, 0) totals
    // 2 + 2 bytes, (191, 0) and later 2 + 1, the baseline 4 symbols.
    {
        std::vector<std::string> symbols;
        for (int i = 0; i < 200; ++i) symbols.push_back(std::string(1, static_cast<char>(0x20 + i)));
        const fsst::Table table = table_of(symbols);
        std::string sample = "abc";
        sample.push_back(static_cast<char>(0x20 + 150));
        const std::vector<std::string> samples = {sample};
        const auto got = phrase::settle(views(samples), table, trie.rows, 1, s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->symbols, 191);
        EXPECT_EQ(got->long_leads, 0);
        EXPECT_EQ(got->table, table.head(191));  // a retrained table cannot go below 3 bytes
    }
    // What the phrase leaves over ("xy" twice) trains a table that codes it in
    // one byte instead of two escapes: 6 bytes against the head's 12.
    {
        const std::vector<std::string> samples = {"abcxy", "abcxy"};
        const auto got = phrase::settle(views(samples), fsst::Table{}, trie.rows, 1, s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->symbols, 127);
        const std::vector<std::string> gaps = {"xy", "xy"};
        EXPECT_EQ(got->table, fsst::Table::train_to(views(gaps), 127));
        // 24 bits: the 16-bit reference for "abc" plus one 8-bit symbol for "xy".
        EXPECT_EQ(phrase::parse(view(samples[0]), got->table.encoder(), trie.rows, Limits::tiered(127, 0), s), 24u);
    }
    // Phrase id 299 of 300: (254, 0) cannot reach it (U = 256), (254, 1)
    // prices it at 3 bytes; every other split at 2 and the first one wins.
    {
        std::vector<std::string> many;
        // The other 299 phrases are wrapped in 'q', so none occurs in "abc" and only id 299
        // matches.
        for (int i = 0; i < 299; ++i) {
            std::string q = "q";
            q += std::to_string(i);
            q += 'q';
            many.push_back(std::move(q));
        }
        many.push_back("abc");
        const Trie big = Trie::of(many);
        EXPECT_EQ(phrase::splits_for(300).back(), (phrase::Split{254, 1}));
        const std::vector<std::string> samples = {"abc"};
        const auto got = phrase::settle(views(samples), fsst::Table{}, big.rows, 300, s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->symbols, 127);
        // Without long leads the phrase is out of reach, so "abc" costs three 16-bit escapes, 48
        // bits; with one long lead, a single 24-bit reference.
        EXPECT_EQ(phrase::parse(view(samples[0]), fsst::Table{}.encoder(), big.rows, Limits::tiered(254, 0), s), 48u);
        EXPECT_EQ(phrase::parse(view(samples[0]), fsst::Table{}.encoder(), big.rows, Limits::tiered(254, 1), s), 24u);
    }
}

TEST(PhraseSettle, PhrasesThatFitTheSamplesPay) {
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back("https://www.example.com/" + std::to_string(i));
    const fsst::Table table = fsst::Table::train_to(views(texts), 255);
    const std::vector<std::string> phrases = {"https://www.example.com/"};
    const Trie trie = Trie::of(phrases);
    Scratch s;
    // Every sample begins with the 24-byte phrase, so a reference beats coding it with symbols.
    const auto got = phrase::settle(views(texts), table, trie.rows, 1, s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->long_leads, 0);
    // Phrases that never occur leave the shard its table.
    const std::vector<std::string> strays = {"zzzq", "qqqz"};
    const Trie stray_trie = Trie::of(strays);
    // Phrases that never occur save nothing, so no split beats the baseline.
    EXPECT_FALSE(phrase::settle(views(texts), table, stray_trie.rows, 2, s));
}

// ---------------------------------------------------------------- packed_only

TEST(PhrasePackedOnly, PrefersThePackedAlphabetOnlyWhereEveryCheckedShardDoes) {
    const std::vector<std::string> digits = {"0123", "4567", "89", "1234567"};
    const std::vector<std::string> prose = phrase_testing::urls(200, 41);
    const fsst::Table trained = fsst::Table::train_to(views(prose), 255);
    const fsst::Table empty;
    using Lists = std::vector<std::vector<ByteView>>;
    // No shards, or shards with no strings, never choose the packed alphabet.
    EXPECT_FALSE(phrase::packed_only(Lists{}, std::vector<fsst::Table>{}));
    EXPECT_FALSE(phrase::packed_only(Lists{{}, {}}, std::vector<fsst::Table>{empty, empty}));
    const std::vector<std::string> empties(3);
    EXPECT_FALSE(phrase::packed_only(Lists{views(empties)}, std::vector<fsst::Table>{empty}));
    // Ten digits escaped at two bytes each against four-bit fields.
    EXPECT_TRUE(phrase::packed_only(Lists{views(digits)}, std::vector<fsst::Table>{empty}));
    EXPECT_TRUE(phrase::packed_only(Lists{{}, views(digits)}, std::vector<fsst::Table>{empty, empty}));
    // Prose under its trained table is cheaper than packed fields, so packed_only is false.
    EXPECT_FALSE(phrase::packed_only(Lists{views(prose)}, std::vector<fsst::Table>{trained}));
    // One checked shard that prefers its table is enough to keep packed_only false.
    EXPECT_FALSE(phrase::packed_only(Lists{views(digits), views(prose)}, std::vector<fsst::Table>{empty, trained}));
    // Of four shards only 0 and 2 are checked (step 2): shard 1 does not count.
    EXPECT_TRUE(phrase::packed_only(Lists{views(digits), views(prose), views(digits), {}},
                                    std::vector<fsst::Table>{empty, trained, empty, empty}));
}
