// The dictionary's batched lookups against a sorted vector: every key of a
// batch gets the rank the vector gives it, whatever group it falls in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dict/batch_lookup.hpp"
#include "dict/dict_index.hpp"
#include "dict_test_inputs.hpp"
#include "storage/utf8.hpp"

namespace {

using quembrel::DictIndex;
using quembrel::dict_index::ABSENT;
using dict_test::Shape;

// Keys whose heads agree far past their first 8 bytes, so that long runs of
// blocks share one head word (the tie tree's case), with a few others around.
std::vector<std::string> tied_keys(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Besides the stemmed keys there is the empty key, a one-byte key and a key that sorts after
    // every stem, so the tied runs have other blocks before and after them.
    std::vector<std::string> keys = {"", "a", "zz"};
    const std::string stems[] = {"common/stem/shared/by/many/", "common/stem/shared/by/most/", "common/stem/"};
    for (std::size_t i = 0; i < n; ++i) {
        // Each key is one of three stems, a number below 100000 and, one time in four, three zero
        // bytes, so some keys differ only after a zero byte. The first two stems agree for 21
        // bytes, well past one head word. Keys can repeat; the test removes repeats after
        // building.
        keys.push_back(stems[rng() % 3] + std::to_string(rng() % 100000) + (rng() % 4 == 0 ? std::string(3, '\0') : ""));
    }
    return keys;
}

std::vector<std::string> probes_of(const std::vector<std::string>& sorted, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Fixed edge probes: empty, a lone zero byte, high bytes, a 200-byte run, one valid three-byte
    // UTF-8 character, a lead byte followed by a non-continuation byte, and a trailing 0xff.
    std::vector<std::string> out = {"", std::string(1, '\0'), "\xff\xff", std::string(200, 'x'), "\xe4\xb8\x80",
                                    "\xc3\x28", "a\xff"};
    for (int i = 0; i < 600; ++i) {
        std::string k = sorted[rng() % sorted.size()];
        // Each probe starts from a real key and is kept, cut to a random prefix, given one random
        // byte more, has its last byte raised by one, or gets a CJK character appended. This gives
        // hits and near misses around the stored keys.
        switch (rng() % 5) {
            case 0: break;
            case 1: k.resize(rng() % (k.size() + 1)); break;
            case 2: k += static_cast<char>(rng() % 256); break;
            case 3: if (!k.empty()) k.back() = static_cast<char>(k.back() + 1); break;
            default: k += "\xe5\xad\x97"; break;
        }
        out.push_back(k);
    }
    return out;
}

std::uint64_t oracle(const std::vector<std::string>& sorted, const std::string& q) {
    // std::string compares bytes as unsigned values, so lower_bound finds the byte-order rank. For
    // {"", "a", "zz"}, "a" gives 1, and "b" lands on "zz", which is not equal, so the answer is
    // ABSENT.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), q);
    return it != sorted.end() && *it == q ? static_cast<std::uint64_t>(it - sorted.begin()) : ABSENT;
}

// The parameter is (shape, block size); shape -1 selects tied_keys, any other value is a Shape.
class DictBatch : public testing::TestWithParam<std::tuple<int, std::uint64_t>> {};

TEST_P(DictBatch, EveryGroupSizeAgreesWithTheSortedKeys) {
    const auto [shape, block] = GetParam();
    std::vector<std::string> keys =
        shape < 0 ? tied_keys(3000, 7) : dict_test::keys_of(static_cast<Shape>(shape), 3000, 11 + block);
    auto built = DictIndex::build_with_block(keys, block);
    ASSERT_TRUE(built.ok());
    const DictIndex& d = built.value();
    // The index is built from the raw list, repeats included; sorting and deduplicating here gives
    // the rank order that the oracle and key_count rely on.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    ASSERT_EQ(d.key_count(), keys.size());
    if (shape < 0 && block <= 256) { EXPECT_TRUE(d.ties.has_value()) << "the tied keys make a tie tree"; }

    const std::vector<std::string> probes = probes_of(keys, block);
    for (const bool routed : {false, true}) {
        // Routing is switched on once and stays on, so the same probes run through both lookup
        // paths of one index.
        if (routed) d.route_microblocks();
        // The counts sit on both sides of 32, and the last one spans the whole probe list, so a
        // batch can end in a partly filled group or hold none at all.
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                                        std::size_t{33}, probes.size()}) {
            for (const bool any_bytes : {false, true}) {
                // The extra slot past count is preset to 7. It is checked after the loop to show
                // that ids_into writes only count entries.
                std::vector<std::uint64_t> got(count + 1, 7);
                quembrel::dict_index::ids_into(
                    d, count, [&](std::size_t i) { return std::string_view(probes[i]); },
                    std::span<std::uint64_t>(got), any_bytes);
                for (std::size_t i = 0; i < count; ++i) {
                    // With any_bytes set on a dictionary that has a char_code, a probe that is not
                    // valid UTF-8 must come back ABSENT whatever its bytes match. In every other
                    // case the byte oracle decides.
                    const bool refused =
                        any_bytes && d.char_code.has_value() && !quembrel::utf8::is_valid(probes[i]);
                    const std::uint64_t want = refused ? ABSENT : oracle(keys, probes[i]);
                    ASSERT_EQ(got[i], want) << "probe " << i << " of " << count;
                    if (!any_bytes) {
                        const auto single = d.id(std::string_view(probes[i]));
                        ASSERT_EQ(single.value_or(ABSENT), want);
                    }
                }
                EXPECT_EQ(got[count], 7u) << "nothing is written past the batch";
            }
        }
    }
    // ids_of returns optionals; value_or(ABSENT) maps a miss onto the oracle's encoding.
    const std::vector<std::string_view> views(probes.begin(), probes.begin() + 40);
    const auto optional_ids = quembrel::dict_index::ids_of(d, views);
    for (std::size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(optional_ids[i].value_or(ABSENT), oracle(keys, probes[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ShapesAndBlocks, DictBatch,
    testing::Combine(testing::Values(-1, static_cast<int>(Shape::Words), static_cast<int>(Shape::Urls),
                                     static_cast<int>(Shape::Cjk), static_cast<int>(Shape::Emoji),
                                     static_cast<int>(Shape::Mixed)),
                     testing::Values(1, 2, 31, 32, 37, 256, 1024)),
    [](const auto& info) {
        const int shape = std::get<0>(info.param);
        // Test names come out as the shape name (or "tied") and the block size, for example
        // "tied_32".
        return std::string(shape < 0 ? "tied" : dict_test::shape_name(static_cast<Shape>(shape))) + "_" +
               std::to_string(std::get<1>(info.param));
    });

// A blob loaded without its layout check may hold heads out of order, so the
// head words the searches halve over are not sorted and equal words need not
// be adjacent. Whatever the answers then are, a batch gives each key what the
// single lookup gives it. The tampering is done on the loaded fields, as a
// crafted blob would leave them.
TEST(DictBatch, TamperedHeadOrderGivesTheSingleLookupsAnswers) {
    using Tamper = void (*)(DictIndex&, std::mt19937_64&);
    const std::pair<const char*, Tamper> tamperings[] = {
        {"reversed words", [](DictIndex& d, std::mt19937_64&) { std::reverse(d.head_words.begin(), d.head_words.end()); }},
        {"shuffled words", [](DictIndex& d, std::mt19937_64& rng) { std::shuffle(d.head_words.begin(), d.head_words.end(), rng); }},
        {"runs of one word scattered",
         [](DictIndex& d, std::mt19937_64& rng) {
             // The middle word overwrites about one position in three, so equal head words are
             // scattered and no longer adjacent.
             const std::uint64_t w = d.head_words[d.head_words.size() / 2];
             for (std::size_t i = 0; i < d.head_words.size(); ++i) {
                 if (rng() % 3 == 0) d.head_words[i] = w;
             }
         }},
        {"shuffled raw route",
         [](DictIndex& d, std::mt19937_64& rng) {
             // The raw route table exists only on some builds, so it is shuffled only when
             // present; the head words are shuffled either way.
             if (d.raw_route_table) std::shuffle(d.raw_route_table->words.begin(), d.raw_route_table->words.end(), rng);
             std::shuffle(d.head_words.begin(), d.head_words.end(), rng);
         }},
    };
    for (const int shape : {-1, static_cast<int>(Shape::Words), static_cast<int>(Shape::Cjk)}) {
        std::vector<std::string> keys =
            shape < 0 ? tied_keys(3000, 3) : dict_test::keys_of(static_cast<Shape>(shape), 3000, 5);
        std::sort(keys.begin(), keys.end());
        const std::vector<std::string> probes = probes_of(keys, 9);
        const std::vector<std::string_view> views(probes.begin(), probes.end());
        for (const auto& [name, tamper] : tamperings) {
            // Each tampering edits the index in place, so every one starts from a fresh build.
            auto built = DictIndex::build_with_block(keys, 16);
            ASSERT_TRUE(built.ok());
            DictIndex d = std::move(built).value();
            // A fixed seed makes each tampering the same on every run.
            std::mt19937_64 rng(17);
            tamper(d, rng);
            // The tie tree follows the tampered words, as a load derives it.
            d.ties = quembrel::Ties::derive(d.head_words, [&d](std::uint64_t i) { return d.head(i); });
            for (const bool routed : {false, true}) {
                if (routed) d.route_microblocks();
                const auto batch = quembrel::dict_index::ids_of(d, views);
                for (std::size_t i = 0; i < probes.size(); ++i) {
                    // The tampered index may answer wrongly, so the batch is held to the single
                    // lookup rather than to the sorted keys.
                    ASSERT_EQ(batch[i], d.id(views[i])) << name << ", shape " << shape << ", probe " << i;
                }
            }
        }
    }
}

TEST(DictBatch, AnEmptyDictionaryAnswersAbsentToEveryKey) {
    auto d = DictIndex::build_with_block(std::vector<std::string>{}, 256);
    ASSERT_TRUE(d.ok());
    const std::vector<std::string_view> probes = {"", "a", "\xff"};
    std::vector<std::uint64_t> got(3, 0);
    // The empty index must overwrite all three preset zeros with ABSENT, including the answer for
    // the invalid "\xff" under any_bytes.
    quembrel::dict_index::ids_into(d.value(), 3, [&](std::size_t i) { return probes[i]; }, std::span(got), true);
    EXPECT_EQ(got, std::vector<std::uint64_t>(3, ABSENT));
}

}  // namespace
