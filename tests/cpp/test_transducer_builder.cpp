// The streaming builder: key order, output pushing, suffix sharing, the file
// form and its I/O failures.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include "storage/blob.hpp"
#include "transducer/builder.hpp"
#include "transducer/fst.hpp"
#include "transducer_testing.hpp"

namespace {

using namespace transducer_testing;
using quembrel::FstError;
using quembrel::IndexError;
using quembrel::Status;
namespace fs = std::filesystem;

TEST(TransducerBuilder, RefusesKeysOutOfOrderOrRepeated) {
    auto b = v::Builder::memory();
    ASSERT_TRUE(b.insert("ab", 0).ok());
    Status repeated = b.insert("ab", 1);
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error().text(), "fst error: FST error");
    EXPECT_EQ(v::fst_cause(repeated.error()), FstError::Cause::KeyRepeated);
    EXPECT_EQ(repeated.error().fst_error().detail, "Error inserting duplicate key: 'ab'.");
    Status out_of_order = b.insert("a", 1);
    ASSERT_FALSE(out_of_order.ok());
    EXPECT_EQ(out_of_order.error().text(), "fst error: FST error");
    EXPECT_EQ(v::fst_cause(out_of_order.error()), FstError::Cause::KeyOutOfOrder);
    EXPECT_EQ(out_of_order.error().fst_error().detail,
              "Error inserting out-of-order key: 'a'. (Previous key was 'ab'.) Keys must be inserted in "
              "lexicographic order.");
    // A refused key changes nothing: the builder goes on.
    ASSERT_TRUE(b.insert("b", 1).ok());
    EXPECT_EQ(b.len(), 2u);
    // Keys that are not UTF-8 are accepted and shown as byte lists.
    ASSERT_TRUE(b.insert(std::string("c\xff", 2), 2).ok());
    Status bad = b.insert(std::string("c\xfe", 2), 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().fst_error().detail,
              "Error inserting out-of-order key: '[99, 254]'. (Previous key was '[99, 255]'.) Keys must be inserted "
              "in lexicographic order.");
    const v::Fst f = open(std::move(b).into_inner().value());
    EXPECT_EQ(all_pairs(f), (Pairs{{"ab", 0}, {"b", 1}, {std::string("c\xff", 2), 2}}));
    EXPECT_EQ(f.len(), 3u);
    // The empty key after another key is out of order too; a proper prefix first is fine.
    auto c = v::Builder::memory();
    ASSERT_TRUE(c.insert("a", 0).ok());
    EXPECT_EQ(v::fst_cause(c.insert("", 1).error()), FstError::Cause::KeyOutOfOrder);
    EXPECT_TRUE(c.insert(std::string("a\0", 2), 1).ok());
}

TEST(TransducerBuilder, PushesOutputsTowardTheRoot) {
    {
        // "a" = 0, "ab" = 1: the final node reached by "a" carries 'b' with output 1.
        const v::Fst f = open(build_pairs({{"a", 0}, {"ab", 1}}));
        EXPECT_EQ(f.len(), 2u);
        const v::Node root = f.root();
        ASSERT_EQ(root.len(), 1u);
        const v::Node a = f.node(root.target(0));
        EXPECT_TRUE(a.is_final());
        ASSERT_EQ(a.len(), 1u);
        EXPECT_EQ(a.input(0), 'b');
        EXPECT_EQ(a.output(0), 1u);
    }
    {
        // "ab" = 5, "ac" = 7: 5 on 'a', then 0 and 2 on 'b' and 'c'.
        const v::Fst f = open(build_pairs({{"ab", 5}, {"ac", 7}}));
        const v::Node root = f.root();
        EXPECT_EQ(root.transition(0).input, 'a');
        EXPECT_EQ(root.output(0), 5u);
        const v::Node a = f.node(root.target(0));
        EXPECT_EQ(a.transition(0).input, 'b');
        EXPECT_EQ(a.output(0), 0u);
        EXPECT_EQ(a.transition(1).input, 'c');
        EXPECT_EQ(a.output(1), 2u);
        EXPECT_EQ(f.get("ab"), 5u);
        EXPECT_EQ(f.get("ac"), 7u);
        EXPECT_FALSE(f.get("a"));
    }
    {
        // Later keys with smaller values push the difference down again;
        // values up to 2^64 - 1 survive.
        const Pairs pairs = {{"a", 100}, {"ab", 3}, {"abc", ~std::uint64_t{0}}, {"abd", 0}, {"b", 1ull << 40}};
        const v::Fst f = open(build_pairs(pairs));
        EXPECT_EQ(all_pairs(f), pairs);
        for (const auto& [k, value] : pairs) EXPECT_EQ(f.get(k), value) << k;
    }
}

TEST(TransducerBuilder, SharesEqualSuffixes) {
    // "abc" and "xbc" end in equal nodes: both root transitions lead to one node.
    const v::Fst shared = open(build_pairs({{"abc", 0}, {"xbc", 0}}));
    const v::Node root = shared.root();
    ASSERT_EQ(root.len(), 2u);
    EXPECT_EQ(root.target(0), root.target(1));
    // Values that differ below the root keep the suffixes apart.
    const v::Fst apart = open(build_pairs({{"abc", 0}, {"abd", 1}, {"xbc", 2}, {"xbd", 4}}));
    EXPECT_NE(apart.root().target(0), apart.root().target(1));
    // A suffix evicted from its bucket is written again, yet every key reads back.
    std::vector<std::string> keys;
    for (int i = 0; i < 30000; ++i) keys.push_back(std::to_string(i * 7919 % 100000) + "-suffix");
    const Pairs pairs = ranked(keys);
    const Bytes bytes = build_pairs(pairs);
    const v::Fst big = open(bytes);
    EXPECT_EQ(all_pairs(big), pairs);
    EXPECT_LT(bytes.size(), pairs.size() * 8);  // the shared "-suffix" tail is stored rarely
}

TEST(TransducerBuilder, OracleOverRandomKeysAndValues) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        std::vector<std::string> keys = random_byte_keys(seed * 20, seed);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::mt19937_64 rng(seed);
        Pairs pairs;
        for (const auto& k : keys) pairs.emplace_back(k, seed % 3 == 0 ? rng() : rng() % 50);
        const Bytes bytes = build_pairs(pairs);
        const v::Fst f = open(bytes);
        EXPECT_TRUE(f.verify().ok());
        EXPECT_EQ(f.len(), pairs.size());
        EXPECT_EQ(all_pairs(f), pairs);
        for (const auto& [k, value] : pairs) EXPECT_EQ(f.get(k), value);
        for (const auto& probe : random_byte_keys(50, seed + 1000)) {
            const auto it = std::lower_bound(pairs.begin(), pairs.end(), std::pair<std::string, std::uint64_t>{probe, 0},
                                             [](const auto& a, const auto& b) { return a.first < b.first; });
            const bool present = it != pairs.end() && it->first == probe;
            EXPECT_EQ(f.get(probe).has_value(), present);
        }
    }
}


TEST(TransducerBuilder, FileFormWritesTheMemoryBytes) {
    TempDir tmp("qm-transducer");
    const Pairs pairs = ranked(word_keys(3000, 7, true));
    const std::string path = tmp.file("words.bix");
    Status st = quembrel::blob::write_atomically_with(path, [&](quembrel::blob::FileWriter& w) -> Status {
        QM_TRY(w.write(std::string_view("BIX4")));
        QM_TRY_ASSIGN(auto b, v::Builder::new_type(w, 0));
        EXPECT_EQ(b.bytes_written(), 16u);  // counted from the transducer's first byte
        for (const auto& [k, value] : pairs) QM_TRY(b.insert(k, value));
        return std::move(b).finish();
    });
    ASSERT_TRUE(st.ok()) << st.error().debug();
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), {});
    Bytes expected = {'B', 'I', 'X', '4'};
    const Bytes memory = build_pairs(pairs);
    expected.insert(expected.end(), memory.begin(), memory.end());
    EXPECT_EQ(file, expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// A sink that takes `room` bytes and then fails.
class FailingWriter final : public quembrel::blob::Writer {
public:
    explicit FailingWriter(std::size_t room) : room_(room) {}
    Status flush() override { return quembrel::ok_status(); }

protected:
    Status write_bytes(const std::uint8_t*, std::size_t n) override {
        if (n > room_) return IndexError::io_errno(ENOSPC);
        room_ -= n;
        return quembrel::ok_status();
    }

private:
    std::size_t room_;
};

TEST(TransducerBuilder, SinkFailuresAreTheTransducersIoError) {
    auto expect_io = [](const IndexError& e) {
        EXPECT_EQ(e.variant(), IndexError::Variant::Fst);
        EXPECT_EQ(e.text(), "fst error: I/O error");
        EXPECT_EQ(v::fst_cause(e), FstError::Cause::Io);
    };
    {
        FailingWriter w(8);
        auto made = v::Builder::new_type(w, 0);
        ASSERT_FALSE(made.ok());
        expect_io(made.error());
    }
    for (const std::size_t room : {16u, 30u, 60u}) {
        FailingWriter w(room);
        auto b = v::Builder::new_type(w, 0).value();
        Status st;
        for (int i = 0; i < 100 && st.ok(); ++i) st = b.insert(std::to_string(1000 + i), i);
        if (st.ok()) st = std::move(b).finish();
        ASSERT_FALSE(st.ok());
        expect_io(st.error());
    }
}

}  // namespace
