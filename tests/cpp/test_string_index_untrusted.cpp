// StringIndex's untrusted load: every valid blob loads, every damaged or
// crafted one ends in an error value, never an internal failure or a read
// outside the bytes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "string_index/string_index.hpp"
#include "transducer_testing.hpp"

namespace {

using namespace transducer_testing;
using quembrel::FstError;
using quembrel::IndexError;
using quembrel::StringIndex;
namespace string_index = quembrel::string_index;

Bytes blob_of(const Bytes& transducer) {
    Bytes b = {'B', 'I', 'X', '4'};
    quembrel::blob::push_bytes(b, transducer.data(), transducer.size());
    return b;
}

void reseal(Bytes& blob) {
    const std::size_t n = blob.size();
    quembrel::blob::put_u32(blob.data() + n - 4, v::mask_checksum(v::crc32c({blob.data() + 4, n - 8})));
}

std::string untrusted_text(const Bytes& blob) {
    auto r = StringIndex::from_shared_untrusted(exact_shared(blob));
    return r.ok() ? "loaded" : r.error().text();
}

std::string format_text(const char* message) { return std::string("format error: ") + message; }

std::vector<std::vector<std::string>> corpora() {
    std::vector<std::vector<std::string>> out = {{}, {""}, {"", "a"}, {"a", "ab", "abc"}};
    std::vector<std::string> wide;  // nodes of 33, 64 and 256 transitions
    for (int b = 1; b < 128; ++b) wide.push_back(std::string(1, static_cast<char>(b)) + "x");
    for (int b = 0; b < 64; ++b) wide.push_back(std::string{'m', static_cast<char>(b)});
    for (int b = 0; b < 33; ++b) wide.push_back(std::string{'q', static_cast<char>(b), 'z'});
    out.push_back(wide);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) out.push_back(word_keys(seed * 250, seed, seed % 2 == 0));
    return out;
}

TEST(StringIndexUntrusted, EveryValidBlobLoads) {
    for (const auto& keys : corpora()) {
        const StringIndex built = StringIndex::build(keys).value();
        const Bytes blob = built.to_bytes();
        auto loaded = StringIndex::from_untrusted_bytes(blob);
        ASSERT_TRUE(loaded.ok()) << loaded.error().text();
        EXPECT_EQ(loaded->to_bytes(), blob);
        EXPECT_EQ(loaded->len(), built.len());
        for (std::size_t i = 0; i < keys.size(); i += 7) EXPECT_EQ(loaded->id(keys[i]), built.id(keys[i]));
    }
}

TEST(StringIndexUntrusted, FilesLoadReadAndMapped) {
    const StringIndex built = StringIndex::build(word_keys(300, 9, true)).value();
    const std::string path = ::testing::TempDir() + "untrusted.bix";
    ASSERT_TRUE(built.save(path).ok());
    for (auto load : {&StringIndex::load_untrusted, &StringIndex::load_mmap_untrusted}) {
        auto r = load(path);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->to_bytes(), built.to_bytes());
    }
    std::remove(path.c_str());
}

// A flipped byte, with the checksum resealed, either leaves a graph whose
// outputs are still the ranks of UTF-8 keys, or is refused with a structural
// message; without the reseal it is always refused.
TEST(StringIndexUntrusted, SingleByteFlipsNeverPassAsAnotherIndex) {
    for (const auto& keys : {std::vector<std::string>{"", "a", "ab", "b", "é", "€uro", "😀"}, word_keys(60, 3, true)}) {
        const Bytes blob = StringIndex::build(keys).value().to_bytes();
        for (std::size_t at = 4; at < blob.size(); ++at) {
            for (const std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
                Bytes damaged = blob;
                damaged[at] ^= mask;
                EXPECT_NE(untrusted_text(damaged), "loaded") << at;
                reseal(damaged);
                auto r = StringIndex::from_shared_untrusted(exact_shared(damaged));
                if (!r.ok()) {
                    EXPECT_NE(r.error().text(), format_text(string_index::DECODER_FAILED)) << at;
                    continue;
                }
                // Still a valid index: its stream spells UTF-8 keys valued by rank.
                std::uint64_t rank = 0;
                for (const auto& [key, value] : all_pairs(r->transducer())) {
                    EXPECT_TRUE(quembrel::extsort::is_utf8(key)) << at;
                    EXPECT_EQ(value, rank++) << at;
                }
                EXPECT_EQ(rank, r->len()) << at;
            }
        }
    }
}

TEST(StringIndexUntrusted, CraftedTransducersGiveTheirTexts) {
    struct Case {
        Pairs pairs;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{{"a", 0}, {"b", 0}, {"c", 2}}, string_index::VALUE_NOT_RANK},      // passes the verified load
        {{{"a", 1}}, string_index::VALUE_NOT_RANK},
        {{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}, nullptr},
        {{{"\xed\xa0\x80", 0}}, string_index::NOT_UTF8},                       // a surrogate
        {{{"\xc0\x80", 0}}, string_index::NOT_UTF8},
        {{{"a\xe2\x82", 0}}, string_index::ENDS_INSIDE_CHARACTER},
        {{{"\xe2\x82", 0}, {"\xe2\x82\xac", 1}}, string_index::ENDS_INSIDE_CHARACTER},
    };
    for (const auto& c : cases) {
        const Bytes blob = blob_of(build_pairs(c.pairs));
        EXPECT_EQ(untrusted_text(blob), c.message ? format_text(c.message) : "loaded") << c.pairs[0].first;
    }
    {
        const Bytes blob = blob_of(build_pairs({{"a", 0}, {"b", 0}, {"c", 2}}));
        EXPECT_TRUE(StringIndex::from_shared(exact_shared(blob), true).ok());
    }
    // The header's key count differs from the graph's (checksum resealed).
    Bytes blob = StringIndex::build(std::vector<std::string>{"x", "y"}).value().to_bytes();
    quembrel::blob::put_u64(blob.data() + blob.size() - 20, 3);
    reseal(blob);
    EXPECT_EQ(untrusted_text(blob), format_text(string_index::COUNT_DIFFERS));
    // Older versions pass the structure and then have no checksum.
    for (const std::uint64_t version : {1u, 2u}) {
        Bytes old = StringIndex::build(std::vector<std::string>{"ant", "bee", "cat"}).value().to_bytes();
        quembrel::blob::put_u64(old.data() + 4, version);
        old.resize(old.size() - 4);
        auto r = StringIndex::from_shared_untrusted(exact_shared(old));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(v::fst_cause(r.error()), FstError::Cause::NoChecksum);
    }
}

// The load takes a quick road over the layout the builder writes (nodes side
// by side from the header up to the root); bytes laid out otherwise but still
// sound, here unreachable filler below the lowest node, must load all the same.
TEST(StringIndexUntrusted, SoundBytesInAnotherLayoutLoad) {
    for (const auto& keys : corpora()) {
        const StringIndex built = StringIndex::build(keys).value();
        Bytes blob = built.to_bytes();
        const std::uint64_t root = quembrel::blob::get_u64(blob.data() + blob.size() - 12);
        if (root == 0) continue;
        for (const std::size_t filler : {1, 7, 300}) {
            Bytes moved = blob;
            moved.insert(moved.begin() + 4 + 16, filler, 0xC1);
            quembrel::blob::put_u64(moved.data() + moved.size() - 12, root + filler);
            reseal(moved);
            auto r = StringIndex::from_shared_untrusted(exact_shared(moved));
            ASSERT_TRUE(r.ok()) << r.error().text();
            for (std::size_t i = 0; i < keys.size(); i += 5) EXPECT_EQ(r->id(keys[i]), built.id(keys[i]));
        }
    }
}

TEST(StringIndexUntrusted, TruncationAtEveryLengthIsAnError) {
    const Bytes blob = StringIndex::build(word_keys(80, 5, true)).value().to_bytes();
    for (std::size_t n = 0; n < blob.size(); ++n) {
        Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(untrusted_text(cut), "loaded") << n;
        if (n >= 12) {
            reseal(cut);
            EXPECT_NE(untrusted_text(cut), "loaded") << n;
        }
    }
}

}  // namespace
