/*
 * Tests the double-array key index. Indexes built from key lists are compared byte for byte with
 * headers and sections assembled by hand in Crafted. Every lookup (id, contains, the batch ids_of,
 * common_prefix, longest_prefix and occurrences) is checked against a brute-force Oracle over the
 * sorted distinct keys, using keys from seeded generators, so each run sees the same data. The
 * plain and AVX2 placers are compared with a naive first fit over random tries, and the loader is
 * fed blobs broken one field at a time, with the exact error text compared.
 */
#include "storage/utf8.hpp"
#include "trie/double_array.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quembrel {
namespace {

using namespace double_array;
using Bytes = std::vector<std::uint8_t>;
using Keys = std::vector<std::string>;

// ---- helpers ----------------------------------------------------------------------

std::string utf8(std::uint32_t c) {
    // Encodes one code point as UTF-8 with the storage encoder; every caller here passes a code
    // point outside the surrogate range.
    std::string s;
    quembrel::utf8::append(s, static_cast<char32_t>(c));
    return s;
}

// The characters of valid UTF-8, each as its own string.
std::vector<std::string> chars_of(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0
        // three, else four. For "é" (C3 A9) the lead 0xC3 gives 2. Continuation bytes are never
        // examined, which is why the input must be valid UTF-8.
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// The views point into the caller's strings. A refused build records a non-fatal failure with the
// error text, so the test goes on and reports further mismatches.
DoubleArrayIndex build(const Keys& keys, Placement placement = Placement::Auto) {
    std::vector<std::string_view> views(keys.begin(), keys.end());
    auto r = DoubleArrayIndex::build(std::move(views), placement);
    if (!r.ok()) ADD_FAILURE() << r.error().text();
    return std::move(r).value();
}

template <class T>
std::string error_text(Result<T>&& r) {
    // Turns a result into text for exact comparison: "(ok)" on success, otherwise the error's full
    // text, which the loader tests match whole.
    if (r.ok()) return "(ok)";
    return std::move(r).error().text();
}

Bytes blob_of(const DoubleArrayIndex& index) { return index.to_bytes(); }

// A header with the given fields and sections, both checksums correct.
struct Crafted {
    // Header fields as stored: n keys, the empty key's id (NO_EMPTY_KEY when absent), S slots, C
    // code-table entries, P supplementary pairs and L the largest label. bytes() writes them as
    // given and never derives them from the vectors, so a test can make the header disagree with
    // the sections.
    std::uint64_t n = 0, empty_id = NO_EMPTY_KEY, S = 0;
    std::uint32_t C = 0, P = 0, L = 0;
    // As the hex checks below show, a slot word holds a 16-bit label in bits 0 to 15, final at bit
    // 16, leaf at bit 17, a base from bit 18 and an id from bit 41.
    std::vector<std::uint64_t> slots;
    // Indexed by code point up to U+FFFF; an entry of 0 means the character has no label.
    std::vector<std::uint16_t> code;
    // Pairs of a code point past U+FFFF and its label, each written as two u32 values.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> supplementary;

    Bytes bytes() const {
        // Magic at offset 0, n at 4, the empty id at 12, S at 20, and C, P and L at 28, 32 and 36.
        // reseal puts the payload hash at 40; the rest of the 64 bytes starts as zero.
        Bytes b(HEADER_LEN, 0);
        std::memcpy(b.data(), "BDA1", 4);
        blob::put_u64(b.data() + 4, n);
        blob::put_u64(b.data() + 12, empty_id);
        blob::put_u64(b.data() + 20, S);
        blob::put_u32(b.data() + 28, C);
        blob::put_u32(b.data() + 32, P);
        blob::put_u32(b.data() + 36, L);
        // Sections follow the header in a fixed order (slots, code table, supplementary pairs)
        // with nothing between them.
        for (const std::uint64_t w : slots) blob::push_u64(b, w);
        for (const std::uint16_t c : code) blob::push_u16(b, c);
        for (const auto& [c, l] : supplementary) {
            blob::push_u32(b, c);
            blob::push_u32(b, l);
        }
        reseal(b);
        return b;
    }
    // Hashes everything after the header, stores the hash at offset 40, and only then seals the
    // header, so the seal is taken over the new hash. A test that edits a header byte and calls
    // this again leaves both checksums right, so only the check it aims at can fire.
    static void reseal(Bytes& b) {
        blob::put_u64(b.data() + 40, blob::hash_block(b.data() + HEADER_LEN, b.size() - HEADER_LEN));
        blob::seal_header(b.data(), HEADER_CHECKED);
    }
};

// Loads from a private copy of the bytes, with or without payload verification, and returns "(ok)"
// or the error text.
std::string load_text(const Bytes& b, bool verify = true) {
    return error_text(DoubleArrayIndex::from_shared(SharedBytes::copy_of(b), verify));
}

// A valid small index: keys "a" (id 0) and "ab" (id 1), as the build lays it out.
Crafted worked_example() {
    // Slot 0 stays a zero word and the root's children sit at their labels, so 'a' (label 1) is in
    // slot 1. Slot 1 has base 1, so 'b' (label 2) lands in slot 3, a leaf holding id 1, and slot 2
    // stays empty. C is 'b' + 1 = 99, so both letters index the table.
    Crafted c;
    c.n = 2;
    c.S = 4;
    c.C = 'b' + 1;
    c.L = 2;
    c.slots = {0, slot_word(1, true, 0, false, 1), 0, slot_word(2, true, 1, true, 0)};
    c.code.assign(c.C, 0);
    c.code['a'] = 1;
    c.code['b'] = 2;
    return c;
}

// ---- the worked examples, byte for byte ----------------------------------------------------

TEST(DoubleArrayBlob, WorkedExampleBytes) {
    // The keys are given out of order, yet ids still follow byte order: "a" gets 0 and "ab" gets
    // 1.
    const DoubleArrayIndex index = build({"ab", "a"});
    const Bytes built = blob_of(index);
    const Crafted expected = worked_example();
    EXPECT_EQ(expected.slots[1], 0x50001u);         // label 1, final, base 1, id 0
    EXPECT_EQ(expected.slots[3], 0x20000030002u);   // label 2, final, leaf, id 1
    EXPECT_EQ(built, expected.bytes());
    // 64 header bytes, 4 slots of 8 bytes and 99 code entries of 2 bytes make 294 bytes; there are
    // no supplementary bytes.
    EXPECT_EQ(built.size(), 64u + 8 * 4 + 2 * 99);
    EXPECT_EQ(index.slot_count(), 4u);
    EXPECT_EQ(index.id("a"), 0u);
    EXPECT_EQ(index.id("ab"), 1u);
    EXPECT_EQ(index.id("b"), std::nullopt);
}

TEST(DoubleArrayBlob, SectionsSumToTheBlobAndAgreeWithTheHeader) {
    // The emoji lies past U+FFFF, so it takes one supplementary pair of 8 bytes.
    const DoubleArrayIndex index = build({"ab", "a", "😀"});
    const Bytes b = blob_of(index);
    const auto parts = index.sections();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], (blob::SectionSize{"header", 64}));
    EXPECT_EQ(parts[1], (blob::SectionSize{"slots", 8 * index.slot_count()}));
    EXPECT_EQ(parts[2], (blob::SectionSize{"code_table", 2 * index.code_len()}));
    EXPECT_EQ(parts[3], (blob::SectionSize{"supplementary", 8u}));
    const auto view = BDA1.view(b);
    ASSERT_TRUE(view.has_value() && view->checksum_ok());
    // The header alone yields three section lengths (slots, code table and supplementary), and
    // each must equal the size the index reports.
    const auto from_header = blob::sections_from_header(BDA1, *view, b.size());
    ASSERT_EQ(from_header.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(from_header[i].second, parts[i + 1].bytes);
    EXPECT_EQ(64 + parts[1].bytes + parts[2].bytes + parts[3].bytes, b.size());
}

TEST(DoubleArrayBlob, EmptyAndEmptyKeyOnlyBlobs) {
    for (const bool with_empty_key : {false, true}) {
        // Two copies of the empty key collapse to one, so n is 1 and the empty key gets id 0.
        // Neither blob has slots, code or supplementary bytes, so S, C, P and L stay zero.
        const DoubleArrayIndex index = with_empty_key ? build({"", ""}) : build({});
        Crafted c;
        c.n = with_empty_key ? 1 : 0;
        c.empty_id = with_empty_key ? 0 : NO_EMPTY_KEY;
        const Bytes built = blob_of(index);
        ASSERT_EQ(built.size(), 64u);
        EXPECT_EQ(built, c.bytes());
        EXPECT_EQ(index.len(), c.n);
        EXPECT_EQ(index.contains(""), with_empty_key);
        EXPECT_FALSE(index.contains("a"));
        // The empty key is a prefix of every query, so when present it is the one prefix returned.
        EXPECT_EQ(index.common_prefix("x").size(), with_empty_key ? 1u : 0u);
        EXPECT_TRUE(index.occurrences("xyz").empty());
        // The same bytes crafted by hand load to the same answers.
        auto loaded = DoubleArrayIndex::from_bytes(c.bytes());
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded.value().contains(""), with_empty_key);
    }
}

TEST(DoubleArrayBuild, LabelsByFrequencyThenCodePoint) {
    // c occurs three times, then a and b twice each: c 1, a 2, b 3; 🙂 once, past the table.
    const DoubleArrayIndex index = build({"ca", "cb", "cab", "🙂"});
    EXPECT_EQ(index.label_of('c'), 1);
    EXPECT_EQ(index.label_of('a'), 2);
    EXPECT_EQ(index.label_of('b'), 3);
    EXPECT_EQ(index.label_of(0x1F642), 4);
    EXPECT_EQ(index.label_of('z'), 0);
    // The code table ends at the largest character up to U+FFFF in any key, 'c', so it has 'c' + 1
    // = 100 entries.
    EXPECT_EQ(index.code_len(), 'c' + 1u);
    ASSERT_EQ(index.supplementary().size(), 1u);
    EXPECT_EQ(index.supplementary()[0], (Supplementary{0x1F642, 4}));

    // Only a character past U+FFFF: no code table at all.
    const DoubleArrayIndex astral = build({"😀😀", "😀"});
    // With no character at or below U+FFFF the table is empty. "😀" gets id 0 and "😀😀" id 1 by byte
    // order.
    EXPECT_EQ(astral.code_len(), 0u);
    EXPECT_EQ(astral.supplementary().size(), 1u);
    EXPECT_EQ(astral.id("😀😀"), 1u);
    EXPECT_EQ(astral.id("a"), std::nullopt);
}

TEST(DoubleArrayBuild, OrderAndRepeatsDoNotChangeTheBlob) {
    // The blob depends only on the set of distinct keys: repeats and input order leave every byte
    // unchanged.
    EXPECT_EQ(blob_of(build({"b", "a", "b"})), blob_of(build({"a", "b"})));
    const DoubleArrayIndex index = build({"b", "a", "b"});
    EXPECT_EQ(index.id("a"), 0u);
    EXPECT_EQ(index.id("b"), 1u);
}

// ---- queries against brute force -------------------------------------------------------------

// Keys over a small alphabet that mixes ASCII, two- and three-byte characters
// and characters past U+FFFF, so prefixes overlap often.
Keys random_keys(std::size_t count, std::uint64_t seed, std::size_t max_chars = 8) {
    // The seed fixes the sequence, so each call with the same arguments gives the same keys.
    std::mt19937_64 rng(seed);
    static const std::uint32_t alphabet[] = {'a', 'b', 'c', 'd', 'e', 0xE9, 0x3B1, 0x65E5, 0xFFFF, 0x10000, 0x1F642,
                                             0x10FFFF};
    Keys out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string k;
        // Lengths run from 0 to max_chars characters, so empty keys and duplicates both occur.
        const std::size_t len = rng() % (max_chars + 1);
        for (std::size_t j = 0; j < len; ++j) {
            // Skewed towards the first letters, as text is.
            const std::size_t pick = std::min(rng() % std::size(alphabet), rng() % std::size(alphabet));
            k += utf8(alphabet[pick]);
        }
        out.push_back(std::move(k));
    }
    return out;
}

// Words from syllables, like a language's vocabulary: shared stems, many suffixes.
Keys word_keys(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // A word is one to four onset-vowel-coda syllables plus a suffix. The empty entries let parts
    // drop out, repeated empties make that likelier, and letters such as ž, ł, ß and the umlauts
    // put two-byte characters inside stems.
    static const char* const onsets[] = {"", "b", "br", "c", "ch", "d", "f", "g", "gr", "h", "k", "l", "m", "n", "p",
                                         "pr", "qu", "r", "s", "sch", "st", "t", "tr", "v", "w", "z", "ž", "ł"};
    static const char* const vowels[] = {"a", "e", "i", "o", "u", "ei", "ou", "é", "ä", "ö", "ü", "ø"};
    static const char* const codas[] = {"", "", "n", "r", "s", "t", "ng", "ck", "ß", "x"};
    static const char* const suffixes[] = {"", "", "", "s", "ed", "ing", "er", "ung", "heit", "lich", "est"};
    Keys out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string w;
        const std::size_t syllables = 1 + rng() % 4;
        for (std::size_t s = 0; s < syllables; ++s) {
            w += onsets[rng() % std::size(onsets)];
            w += vowels[rng() % std::size(vowels)];
            w += codas[rng() % std::size(codas)];
        }
        w += suffixes[rng() % std::size(suffixes)];
        out.push_back(std::move(w));
    }
    return out;
}

struct Oracle {
    std::map<std::string, std::uint64_t> ids;  // key -> rank in byte order
    // Takes the keys by value so it can sort and deduplicate its own copy. Ids are ranks of the
    // distinct keys in byte order, the numbering the index must reproduce.
    explicit Oracle(Keys keys) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (std::size_t i = 0; i < keys.size(); ++i) ids.emplace(keys[i], i);
    }
    std::optional<std::uint64_t> id(const std::string& k) const {
        const auto it = ids.find(k);
        return it == ids.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    // Tests only character boundaries, starting with the empty prefix, so every Prefix is a view
    // into q that ends on a character. For keys a, ab and abc with q "abcd" it yields a, ab and
    // abc.
    std::vector<DoubleArrayIndex::Prefix> common_prefix(const std::string& q) const {
        std::vector<DoubleArrayIndex::Prefix> out;
        const std::vector<std::string> cs = chars_of(q);
        std::string prefix;
        if (auto found = id(prefix)) out.push_back({std::string_view(q).substr(0, 0), *found});
        for (const std::string& c : cs) {
            prefix += c;
            if (auto found = id(prefix)) out.push_back({std::string_view(q).substr(0, prefix.size()), *found});
        }
        return out;
    }
    // Positions are character indices with an exclusive end, not byte offsets: in "éab" the key
    // "ab" is {1, 3}. Results are ordered by start, then by end. The empty key never appears,
    // since every piece has at least one character.
    std::vector<DoubleArrayIndex::Occurrence> occurrences(const std::string& text) const {
        std::vector<DoubleArrayIndex::Occurrence> out;
        const std::vector<std::string> cs = chars_of(text);
        for (std::size_t s = 0; s < cs.size(); ++s) {
            std::string piece;
            for (std::size_t e = s; e < cs.size(); ++e) {
                piece += cs[e];
                if (auto found = id(piece)) out.push_back({s, e + 1, *found});
            }
        }
        return out;
    }
};

// Probes: every key, each with a character added and one taken off, and strangers.
Keys probes_for(const Keys& keys, std::uint64_t seed) {
    // Starts from the keys themselves, so every key is probed for its exact id.
    Keys probes = keys;
    for (const std::string& k : keys) {
        probes.push_back(k + "a");
        probes.push_back(k + utf8(0x1F642));
        probes.push_back(k + utf8(0x10001));  // past U+FFFF and in no key
        const auto cs = chars_of(k);
        // Drops the last whole character rather than the last byte, so the probe stays valid
        // UTF-8.
        if (!cs.empty()) probes.push_back(k.substr(0, k.size() - cs.back().size()));
    }
    // Strangers come from seed + 1 and may run to 10 characters, so they differ from a random_keys
    // call with seed and can be longer than the keys.
    for (const std::string& s : random_keys(300, seed + 1, 10)) probes.push_back(s);
    probes.push_back(utf8(0xFFFE));  // at or below U+FFFF, past the code table
    probes.push_back("");
    return probes;
}

// keys must not be empty, since texts pick keys with rng() % keys.size(). Single lookups and the
// batch must agree with the oracle, and longest_prefix must be the last of the oracle's prefixes.
void check_against_oracle(const Keys& keys, std::uint64_t seed) {
    const DoubleArrayIndex index = build(keys);
    const Oracle oracle(keys);
    ASSERT_EQ(index.len(), oracle.ids.size());
    const Keys probes = probes_for(keys, seed);
    std::vector<std::string_view> views(probes.begin(), probes.end());
    // Each batch answer is compared with the probe at the same position, so ids_of must keep input
    // order.
    const auto batch = index.ids_of(views);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const std::string& q = probes[i];
        const auto expected = oracle.id(q);
        ASSERT_EQ(index.id(q), expected) << q;
        ASSERT_EQ(batch[i], expected) << q;
        ASSERT_EQ(index.contains(q), expected.has_value()) << q;
        const auto prefixes = oracle.common_prefix(q);
        ASSERT_EQ(index.common_prefix(q), prefixes) << q;
        const auto longest = index.longest_prefix(q);
        if (prefixes.empty()) {
            ASSERT_FALSE(longest.has_value()) << q;
        } else {
            ASSERT_EQ(longest, prefixes.back()) << q;
        }
    }
    // Texts: keys run together with strangers between them, past 256 bytes too.
    std::mt19937_64 rng(seed);
    for (int t = 0; t < 40; ++t) {
        std::string text;
        // The first 20 texts join up to 8 parts and the rest up to 60.
        const std::size_t parts = 1 + rng() % (t < 20 ? 8 : 60);
        for (std::size_t p = 0; p < parts; ++p) {
            // One part in three is a probe, which may be a stranger or the empty string. One part
            // in four is followed by U+3000, which no generated key contains.
            text += rng() % 3 == 0 ? probes[rng() % probes.size()] : keys[rng() % keys.size()];
            if (rng() % 4 == 0) text += utf8(0x3000);
        }
        ASSERT_EQ(index.occurrences(text), oracle.occurrences(text)) << text;
    }
}

TEST(DoubleArrayQueries, RandomKeysAgainstBruteForce) {
    // Key counts grow as 50, 200 and 450.
    for (const std::uint64_t seed : {1, 2, 3}) {
        check_against_oracle(random_keys(50 * seed * seed, seed), seed);
    }
    // 2000 keys of at most 4 characters over 12 letters force heavy prefix sharing and many
    // duplicates.
    check_against_oracle(random_keys(2000, 9, 4), 9);
}

TEST(DoubleArrayQueries, WordsAgainstBruteForce) {
    check_against_oracle(word_keys(3000, 5), 5);
    Keys with_empty = word_keys(200, 6);
    with_empty.push_back("");
    // The empty key sorts first, so it takes id 0 and shows up in every common_prefix answer.
    check_against_oracle(with_empty, 6);
}

TEST(DoubleArrayQueries, WorkedCases) {
    using P = DoubleArrayIndex::Prefix;
    using O = DoubleArrayIndex::Occurrence;
    const DoubleArrayIndex abc = build({"a", "ab", "abc"});
    const std::string q = "abcd";
    EXPECT_EQ(abc.common_prefix(q), (std::vector<P>{{"a", 0}, {"ab", 1}, {"abc", 2}}));
    EXPECT_EQ(abc.longest_prefix(q), (P{"abc", 2}));
    EXPECT_EQ(abc.id("abcd"), std::nullopt);
    EXPECT_EQ(abc.id("ab"), 1u);

    const DoubleArrayIndex with_empty = build({"", "a", "ab", "abc"});
    EXPECT_EQ(with_empty.common_prefix("x"), (std::vector<P>{{"", 0}}));
    EXPECT_EQ(with_empty.longest_prefix(""), (P{"", 0}));
    // The empty key counts as a prefix but never as an occurrence, so only "a" at characters 1 to
    // 2 is found.
    EXPECT_EQ(with_empty.occurrences("xa"), (std::vector<O>{{1, 2, 1}}));

    const DoubleArrayIndex ab_b = build({"ab", "b"});
    // Overlapping matches are all reported, ordered by start: "ab" at 0 and 2, "b" at 1 and 3.
    EXPECT_EQ(ab_b.occurrences("abab"), (std::vector<O>{{0, 2, 0}, {1, 2, 1}, {2, 4, 0}, {3, 4, 1}}));
    // é is one character of two bytes, so the positions shift by one, not two.
    EXPECT_EQ(ab_b.occurrences("éab"), (std::vector<O>{{1, 3, 0}, {2, 3, 1}}));

    // A key continuing past a leaf, and one ending at an inner node that is not final.
    EXPECT_EQ(build({"ab"}).id("abc"), std::nullopt);
    EXPECT_EQ(build({"abc"}).id("ab"), std::nullopt);

    // 256 bytes use the fixed label buffer, 257 the grown one: the same rules.
    for (const std::size_t len : {255, 256, 257, 600}) {
        const std::string text(len, 'b');
        const auto found = ab_b.occurrences(text);
        // Each 'b' matches key "b", so the count equals the length and the last match ends at len.
        ASSERT_EQ(found.size(), len);
        EXPECT_EQ(found.back(), (O{len - 1, len, 1}));
    }
}

// ---- placement: plain, AVX2 and a naive first fit ----------------------------------------------------

// A random trie in breadth-first numbering, children in ascending label order.
Trie random_trie(std::size_t max_nodes, std::uint32_t L, std::uint64_t seed) {
    // Children are appended as their parent is visited, so the loop over v grows the node list and
    // walks it in breadth-first order, and first_child[v] is where v's children start. Once
    // max_nodes is reached, the remaining nodes get no children but still get a first_child entry.
    std::mt19937_64 rng(seed);
    Trie t;
    t.labels.push_back(0);
    t.ids.push_back(Trie::NO_ID);
    for (std::size_t v = 0; v < t.labels.size(); ++v) {
        t.first_child.push_back(static_cast<std::uint32_t>(t.labels.size()));
        if (t.labels.size() >= max_nodes) continue;
        const std::uint64_t r = rng() % 100;
        // The root gets 5 to 24 children, capped at L. Any other node has none 40% of the time,
        // one 35%, two to four 15%, and five to 34 the last 10%.
        const std::size_t k = v == 0 ? std::min<std::size_t>(L, 5 + rng() % 20)
                              : r < 40 ? 0 : r < 75 ? 1 : r < 90 ? 2 + rng() % 3 : 5 + rng() % 30;
        std::set<std::uint16_t> labels;
        // The set yields distinct labels in 1..L in ascending order. Capping the count at L keeps
        // the loop finite, since only L labels exist.
        while (labels.size() < std::min<std::size_t>(k, L)) {
            // Skewed so that rows often share first labels and label sets.
            labels.insert(static_cast<std::uint16_t>(1 + std::min(rng() % L, rng() % L)));
        }
        for (const std::uint16_t l : labels) {
            t.labels.push_back(l);
            t.ids.push_back(Trie::NO_ID);
        }
    }
    // A sentinel entry lets first_child[v + 1] bound the children of the last node.
    t.first_child.push_back(static_cast<std::uint32_t>(t.labels.size()));
    return t;
}

// First fit as plainly as it can be said: the lowest base whose slots are free.
std::vector<std::uint32_t> naive_place(const Trie& t) {
    // Slot 0 and base 0 start out taken. The root keeps base 0, so its children occupy the slots
    // equal to their labels.
    std::vector<bool> slot_taken(1, true), base_taken(1, true);
    // Grows the bit vector before reading it, so a later write to any index that has already been
    // through taken stays in range.
    auto taken = [](std::vector<bool>& v, std::size_t i) {
        if (i >= v.size()) v.resize(i + 1, false);
        return v[i];
    };
    for (std::uint32_t c = t.first_child[0]; c < t.first_child[1]; ++c) {
        taken(slot_taken, t.labels[c]);
        slot_taken[t.labels[c]] = true;
    }
    std::vector<std::uint32_t> rows;
    for (std::uint32_t v = 1; v < t.node_count(); ++v) {
        if (t.child_count(v) > 0) rows.push_back(v);
    }
    // Rows with more children are placed first; stable_sort keeps breadth-first order among rows
    // with equal counts. The plain and AVX2 placers must reproduce exactly this order.
    std::stable_sort(rows.begin(), rows.end(), [&](auto a, auto b) { return t.child_count(a) > t.child_count(b); });
    std::vector<std::uint32_t> bases(t.node_count(), 0);
    for (const std::uint32_t v : rows) {
        // A base fits when no other row holds it and every b + label slot is free. For labels {1,
        // 3} with slots 0, 2 and 4 taken, base 1 hits slot 2, while base 2 needs slots 3 and 5,
        // both free, so base 2 is chosen unless another row already holds it.
        for (std::uint32_t b = 1;; ++b) {
            bool fits = !taken(base_taken, b);
            for (std::uint32_t c = t.first_child[v]; fits && c < t.first_child[v + 1]; ++c) {
                fits = !taken(slot_taken, b + t.labels[c]);
            }
            if (!fits) continue;
            base_taken[b] = true;
            for (std::uint32_t c = t.first_child[v]; c < t.first_child[v + 1]; ++c) slot_taken[b + t.labels[c]] = true;
            bases[v] = b;
            break;
        }
    }
    return bases;
}

TEST(DoubleArrayPlacement, PlainAndAvx2MatchNaiveFirstFit) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        // Seeds cycle through label ranges of 3, 60 and 700; seeds 6 to 12 use tries of up to 5000
        // nodes.
        const std::uint32_t L = seed % 3 == 0 ? 3 : seed % 3 == 1 ? 60 : 700;
        const Trie t = random_trie(seed < 6 ? 300 : 5000, L, seed);
        const std::vector<std::uint32_t> naive = naive_place(t);
        auto plain = place_with(t, L);
        ASSERT_TRUE(plain.ok());
        EXPECT_EQ(plain.value(), naive) << "seed " << seed;
        // AVX2 is compared only where the processor supports it.
        if (has_avx2()) {
            auto avx2 = place_avx2(t, L);
            ASSERT_TRUE(avx2.ok());
            EXPECT_EQ(avx2.value(), naive) << "seed " << seed;
        }
    }
}

TEST(DoubleArrayPlacement, PlainAndAvx2BlobsAreIdentical) {
    if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    for (const Keys& keys : {word_keys(20000, 11), random_keys(3000, 12), Keys{"a", "ab"}, Keys{}}) {
        // Both placers must give byte-identical blobs, including for a single short chain and for
        // no keys at all.
        const Bytes plain = blob_of(build(keys, Placement::Plain));
        const Bytes avx2 = blob_of(build(keys, Placement::Avx2));
        EXPECT_EQ(plain, avx2);
    }
}

TEST(DoubleArrayPlacement, RowsNeverShareABase) {
    const DoubleArrayIndex index = build(word_keys(5000, 13));
    std::set<std::uint64_t> bases;
    for (std::uint64_t i = 0; i < index.slot_count(); ++i) {
        const std::uint64_t w = index.slot(i);
        // Empty slots (label 0) and leaves carry no base. Every other occupied slot heads a row,
        // whose base must be nonzero and used by no other row.
        if (slot_label(w) == 0 || slot_leaf(w)) continue;
        EXPECT_NE(slot_base(w), 0u);
        EXPECT_TRUE(bases.insert(slot_base(w)).second) << "base " << slot_base(w);
    }
}

// ---- the slot check -------------------------------------------------------------------------------

TEST(DoubleArraySlotCheck, PortableAndAvx2AgreeOnEveryWordKind) {
    std::mt19937_64 rng(21);
    // The largest inner base allowed is S - L - 1 = 40 - 7 - 1, and every id must be below n.
    const std::uint64_t n = 10, S = 40;
    const std::uint32_t L = 7;  // max base 32
    // The good words cover each kind: empty, a final leaf with the largest id 9, an inner row at
    // the largest base 32, and a final inner row.
    const std::vector<std::uint64_t> good = {0, slot_word(3, true, 9, true, 0), slot_word(1, false, 0, false, 32),
                                             slot_word(7, true, 0, false, 5)};
    const std::vector<std::uint64_t> bad = {
        slot_word(3, true, 10, true, 0),                  // id equal to n
        slot_word(2, false, 0, false, 4) | (1ull << 41),  // an id without final
        slot_word(2, false, 0, true, 0),                  // a leaf that is not final
        std::uint64_t{1} << 16,                           // label 0, final
        std::uint64_t{1} << 18,                           // label 0 with a base
        std::uint64_t{1} << 17,                           // label 0, leaf
        slot_word(2, true, 1, true, 0) | (std::uint64_t{3} << 18),  // a leaf with a base
        slot_word(2, false, 0, false, 33),                // an inner base past S - L - 1
    };
    // Every count from 0 to 40 is tried. Odd rounds plant one bad word at a random position, so
    // the checker must find it wherever it falls.
    for (std::size_t count = 0; count <= 40; ++count) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::uint64_t> words(count);
            for (auto& w : words) w = good[rng() % good.size()];
            bool expect_bad = false;
            if (count > 0 && round % 2 == 1) {
                words[rng() % count] = bad[rng() % bad.size()];
                expect_bad = true;
            }
            Bytes b;
            for (const std::uint64_t w : words) blob::push_u64(b, w);
            EXPECT_EQ(slots_malformed_portable(b.data(), count, n, L, S), expect_bad);
            if (has_avx2()) {
                EXPECT_EQ(slots_malformed_avx2(b.data(), count, n, L, S), expect_bad);
            }
            // The dispatching slots_malformed must agree with the portable and AVX2 checkers.
            EXPECT_EQ(slots_malformed(b.data(), count, n, L, S), expect_bad);
        }
    }
    // With no keys every final word is bad.
    Bytes one;
    blob::push_u64(one, slot_word(1, true, 0, true, 0));
    // With n 0, L 1 and S 2, the word's id 0 is not below n, so even a well-formed final leaf is
    // refused.
    EXPECT_TRUE(slots_malformed_portable(one.data(), 1, 0, 1, 2));
    if (has_avx2()) {
        EXPECT_TRUE(slots_malformed_avx2(one.data(), 1, 0, 1, 2));
    }
}

TEST(DoubleArrayLoad, EachBadSlotKindIsRefused) {
    const std::string slot_message =
        "format error: double-array: a slot names a row past the array or an id past the end, or holds bits no "
        "build sets";
    const Crafted base = worked_example();  // n 2, S 4, L 2: max base 1
    const std::vector<std::uint64_t> bad = {
        std::uint64_t{1} << 16 | std::uint64_t{1} << 17 | std::uint64_t{1} << 41,  // label 0 and bits
        slot_word(2, false, 0, true, 0),                                            // leaf, not final
        slot_word(2, true, 2, true, 0),                                             // id equal to n
        slot_word(2, false, 0, false, 2),                                           // base S - L
        slot_word(2, false, 0, false, 1) | std::uint64_t{1} << 41,                  // id, not final
        slot_word(2, true, 1, true, 0) | std::uint64_t{1} << 18,                    // a leaf with a base
    };
    for (const std::uint64_t w : bad) {
        Crafted c = base;
        // Slot 2 is the empty slot of the worked example, so the planted word is the blob's only
        // fault.
        c.slots[2] = w;
        EXPECT_EQ(load_text(c.bytes()), slot_message) << std::hex << w;
        // The slot check runs with and without verify and gives the same message either way.
        EXPECT_EQ(load_text(c.bytes(), false), slot_message) << std::hex << w;
    }
    Crafted fine = base;
    fine.slots[2] = slot_word(2, false, 0, false, 1);  // base S - L - 1
    EXPECT_EQ(load_text(fine.bytes()), "(ok)");
}

// ---- the loader's checks in order ---------------------------------------------------------------

TEST(DoubleArrayLoad, EveryMessageInOrder) {
    const Crafted good = worked_example();
    ASSERT_EQ(load_text(good.bytes()), "(ok)");
    auto with = [&](auto&& change) {
        Crafted c = good;
        change(c);
        return c.bytes();
    };
    struct Case {
        const char* what;
        Bytes blob;
        const char* message;
    };
    const Bytes whole = good.bytes();
    Bytes magic = whole;
    magic[3] = '2';
    Bytes checksum = good.bytes();
    // Byte 5 lies in the n field and is changed without resealing, so the header checksum no
    // longer matches.
    checksum[5] ^= 1;
    Bytes reserved = good.bytes();
    // Byte 50 lies past the fields and the hash at 40. Resealing after the change leaves the
    // reserved-bytes check as the only fault.
    reserved[50] = 1;
    Crafted::reseal(reserved);
    Bytes payload = good.bytes();
    payload[64 + 8 * 4 + 2 * 'a'] ^= 1;  // a's label 1 becomes 0: still a valid table
    // Several cases break more than one check at once; a huge S, C, P or L also throws the section
    // lengths off. Each expected message therefore shows that counts and ranges are checked before
    // section lengths.
    const std::vector<Case> cases = {
        {"63 bytes", Bytes(whole.begin(), whole.begin() + 63), "bad magic or truncated header"},
        {"magic", magic, "bad magic or truncated header"},
        {"header checksum", checksum, "header checksum mismatch"},
        {"reserved", reserved, "double-array: reserved header bytes set"},
        {"keys", with([](Crafted& c) { c.n = MAX_KEYS + 1; }), "double-array: more keys than ids can name"},
        {"empty id", with([](Crafted& c) { c.empty_id = 2; }), "double-array: the empty key's id is past the end"},
        {"slots", with([](Crafted& c) { c.S = MAX_SLOTS + 1; }), "double-array: more slots than bases can name"},
        {"code", with([](Crafted& c) { c.C = MAX_CODE_ENTRIES + 1; }), "double-array: code table length out of range"},
        {"supplementary count", with([](Crafted& c) { c.P = MAX_SUPPLEMENTARY + 1; }),
         "double-array: code table length out of range"},
        {"L over", with([](Crafted& c) { c.L = MAX_LABEL + 1; }), "double-array: label range out of range"},
        {"S 0, L 1", with([](Crafted& c) { c.S = 0; c.L = 1; }), "double-array: label range out of range"},
        {"S 4, L 0", with([](Crafted& c) { c.L = 0; }), "double-array: label range out of range"},
        {"S 4, L 4", with([](Crafted& c) { c.L = 4; }), "double-array: label range out of range"},
        {"length +1", with([](Crafted& c) { c.code.push_back(0); }), "double-array: section lengths do not meet the blob's"},
        {"length -1", with([](Crafted& c) { c.C += 1; }), "double-array: section lengths do not meet the blob's"},
        {"payload", payload, "payload checksum mismatch"},
        {"code label", with([](Crafted& c) { c.code['c' - 1] = 3; }),
         "double-array: a code-table label past the largest"},
        {"U+FFFF", with([](Crafted& c) { c.P = 1; c.supplementary = {{0xFFFF, 1}}; }),
         "double-array: supplementary characters out of range or order"},
        {"U+110000", with([](Crafted& c) { c.P = 1; c.supplementary = {{0x110000, 1}}; }),
         "double-array: supplementary characters out of range or order"},
        {"repeat", with([](Crafted& c) { c.P = 2; c.supplementary = {{0x10000, 1}, {0x10000, 2}}; }),
         "double-array: supplementary characters out of range or order"},
        {"label 0", with([](Crafted& c) { c.P = 1; c.supplementary = {{0x10000, 0}}; }),
         "double-array: a supplementary label out of range"},
        {"label past L", with([](Crafted& c) { c.P = 1; c.supplementary = {{0x10000, 3}}; }),
         "double-array: a supplementary label out of range"},
        // A range fault is reported before a label fault of the same entry, and order before label.
        {"range first", with([](Crafted& c) { c.P = 1; c.supplementary = {{0x110000, 0}}; }),
         "double-array: supplementary characters out of range or order"},
        {"order first", with([](Crafted& c) { c.P = 2; c.supplementary = {{0x10001, 1}, {0x10000, 0}}; }),
         "double-array: supplementary characters out of range or order"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_text(c.blob), std::string("format error: ") + c.message) << c.what;
    }
    // An empty-key id of all ones means no empty key, whatever n is; S 5 with L 4 passes the label check.
    EXPECT_EQ(load_text(with([](Crafted& c) { c.n = 0; c.slots = {0, 0, 0, 0}; })), "(ok)");
    // L must be at least 1 and below S: S 4 with L 4 fails while S 5 with L 4 passes. The empty
    // blob with S 0 and L 0 still loads, as the empty-blob test shows.
    Crafted five = good;
    five.S = 5;
    five.L = 4;
    five.slots = {0, 0, 0, 0, 0};
    EXPECT_EQ(load_text(five.bytes()), "(ok)");
    // Without verify the flipped code byte still passes the structural checks.
    EXPECT_EQ(load_text(payload, false), "(ok)");
    Bytes over = good.bytes();
    over[64 + 8 * 4 + 2 * 'b'] = 9;  // the code entry of b past L
    // Index 'b' is the last of the 99 entries, and 9 exceeds L 2. This content check runs without
    // verify, while the payload checksum does not.
    EXPECT_EQ(load_text(over, false), "format error: double-array: a code-table label past the largest");
}

TEST(DoubleArrayLoad, TruncationAtEveryLength) {
    // Every prefix of a real blob is tried, the empty one included.
    const Bytes full = blob_of(build(word_keys(300, 31)));
    for (std::size_t len = 0; len < full.size(); ++len) {
        const Bytes cut(full.begin(), full.begin() + len);
        // Under 64 bytes the header itself is short. From 64 bytes on the header is whole but the
        // sections are cut, and the length mismatch is reported ahead of the payload checksum,
        // with or without verify.
        const std::string expected = len < 64 ? "format error: bad magic or truncated header"
                                              : "format error: double-array: section lengths do not meet the blob's";
        ASSERT_EQ(load_text(cut), expected) << len;
        ASSERT_EQ(load_text(cut, false), expected) << len;
    }
    EXPECT_EQ(load_text(full), "(ok)");
}

TEST(DoubleArrayLoad, FileAndBuiltIndexesAgree) {
    const Keys keys = word_keys(2000, 41);
    const DoubleArrayIndex built = build(keys);
    // mkdtemp replaces the XXXXXX in place, so dir_template afterwards holds the name of the
    // created directory.
    char dir_template[] = "/tmp/qm-da-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/words.bda";
    ASSERT_TRUE(built.save(path).ok());
    auto read = blob::read_file(path);
    ASSERT_TRUE(read.ok());
    auto mapped = blob::map_file(path);
    ASSERT_TRUE(mapped.ok());
    // The read copy is loaded with verify and the mapping without, and both must give back the
    // built bytes.
    auto loaded = DoubleArrayIndex::from_shared(std::move(read).value(), true);
    auto mapped_index = DoubleArrayIndex::from_shared(std::move(mapped).value(), false);
    ASSERT_TRUE(loaded.ok() && mapped_index.ok());
    EXPECT_EQ(loaded.value().to_bytes(), built.to_bytes());
    EXPECT_EQ(mapped_index.value().to_bytes(), built.to_bytes());
    for (const std::string& k : keys) ASSERT_EQ(mapped_index.value().id(k), built.id(k));
    std::remove(path.c_str());
    rmdir(dir_template);
}

// ---- limits -----------------------------------------------------------------------------------------

TEST(DoubleArrayLimits, DistinctCharacters) {
    // 65,535 distinct characters (one key each, skipping the surrogates) pass; one more fails.
    Keys keys;
    // Counting from U+0001 and skipping the 2048 surrogates, 65,535 keys reach U+107FF, so the
    // characters span both the code table and the supplementary pairs.
    for (std::uint32_t c = 1; keys.size() < MAX_LABEL; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;
        keys.push_back(utf8(c));
    }
    const DoubleArrayIndex index = build(keys);
    EXPECT_EQ(index.len(), MAX_LABEL);
    // UTF-8 byte order matches code point order, so the key with the largest code point comes last
    // and gets the last id.
    EXPECT_EQ(index.id(keys.back()), MAX_LABEL - 1);
    // U+10FFFF is a new character, making 65,536 distinct characters, one more than the labels can
    // name.
    keys.push_back(utf8(0x10FFFF));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    EXPECT_EQ(error_text(DoubleArrayIndex::build(views)),
              "format error: double-array: more than 65 535 distinct characters; labels are 16 bits");
}

TEST(DoubleArrayLimits, KeyCountIsCheckedBeforeAnyWork) {
    // The keys need not even be ordered: the count is refused first.
    std::vector<std::string_view> views(MAX_KEYS + 1, std::string_view("same"));
    EXPECT_EQ(error_text(DoubleArrayIndex::build_ranked(views)),
              "format error: double-array: more than 8 388 608 keys; ids are 23 bits");
}

}  // namespace
}  // namespace quembrel
