// The transducer's bytes: the pinned small transducers, every node kind and
// count encoding, the transition index, the checksum.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transducer/crc32c.hpp"
#include "transducer/format.hpp"
#include "transducer/node.hpp"
#include "transducer_testing.hpp"

namespace {

using namespace transducer_testing;
using quembrel::InternalFailure;

Bytes header_v3() {
    Bytes b;
    quembrel::blob::push_u64(b, 3);
    quembrel::blob::push_u64(b, 0);
    return b;
}

// Header, node bytes, footer: the expected transducer with its checksum given.
Bytes expected(const Bytes& nodes, std::uint64_t count, std::uint64_t root, std::uint32_t masked_crc) {
    Bytes b = header_v3();
    quembrel::blob::push_bytes(b, nodes.data(), nodes.size());
    quembrel::blob::push_u64(b, count);
    quembrel::blob::push_u64(b, root);
    quembrel::blob::push_u32(b, masked_crc);
    return b;
}

TEST(Crc32c, KnownAnswersAndPaths) {
    EXPECT_EQ(v::crc32c(as_span("123456789")), 0xE3069283u);
    EXPECT_EQ(v::crc32c({}), 0u);
    EXPECT_EQ(v::crc32c(header_v3()), 0x5188fa19u);  // the writer's running value after the header
    EXPECT_EQ(v::mask_checksum(0), 0xa282ead8u);
    // The fast path, the tables and any split of the input agree.
    std::mt19937_64 rng(5);
    Bytes data(1000);
    for (auto& x : data) x = static_cast<std::uint8_t>(rng());
    for (std::size_t n : {0, 1, 7, 15, 16, 17, 31, 33, 100, 1000}) {
        const std::uint32_t whole = v::crc32c({data.data(), n});
        EXPECT_EQ(whole, v::crc32c_extend_portable(0, data.data(), n));
        for (std::size_t cut = 0; cut <= n; cut += 1 + n / 5) {
            const std::uint32_t a = v::crc32c_extend(0, data.data(), cut);
            EXPECT_EQ(v::crc32c_extend(a, data.data() + cut, n - cut), whole);
            EXPECT_EQ(v::crc32c_extend_portable(v::crc32c_extend_portable(0, data.data(), cut), data.data() + cut,
                                                n - cut),
                      whole);
        }
    }
}

TEST(TransducerBytes, PinnedSmallTransducers) {
    // No keys: one any-transition node with nothing in it (pack 0, count 0, state 0).
    EXPECT_EQ(build_pairs({}), expected({0x00, 0x00, 0x00}, 0, 18, 0x0f2d6b54));
    // Only the empty key with value 0: no node at all, root 0.
    EXPECT_EQ(build_pairs({{"", 0}}), expected({}, 1, 0, 0x369567c4));
    // Only the empty key with value 5: final output 5, pack osize 1, count byte 0, state final.
    EXPECT_EQ(build_pairs({{"", 5}}), expected({0x05, 0x01, 0x00, 0x40}, 1, 19, 0xbbcc776));
    // "a": one-transition node to address 0: delta 0 in one byte, pack 0x10,
    // 'a' packed as common input 5.
    EXPECT_EQ(build_pairs({{"a", 0}}), expected({0x00, 0x10, 0x85}, 1, 18, 0x2aef1b57));
    // "ab": the node of 'b' (common input 26) as above at 18; the root's only
    // transition leads to the node just written, so it is one byte: 0xC0 | 5.
    EXPECT_EQ(build_pairs({{"ab", 0}}), expected({0x00, 0x10, 0x9a, 0xc5}, 1, 19, 0xbabdc568));
    // "" = 0 and "a" = 1: a final root with one transition is an
    // any-transition node: final output 0, output 1, delta 0, input 'a',
    // pack 0x11, state final | 1.
    EXPECT_EQ(build_pairs({{"", 0}, {"a", 1}}), expected({0x00, 0x01, 0x00, 0x61, 0x11, 0x41}, 2, 21, 0x27494756));
}

TEST(TransducerBytes, CommonInputsAndPackSizes) {
    EXPECT_EQ(v::COMMON_INPUT_INDEX['t'], 1);
    EXPECT_EQ(v::COMMON_INPUT_INDEX['G'], 63);
    EXPECT_EQ(v::COMMON_INPUT_INDEX['W'], 0);
    for (unsigned i = 1; i < 64; ++i) EXPECT_EQ(v::COMMON_INPUT_INDEX[v::COMMON_INPUT_BYTES[i]], i);
    // "W" is stored in the byte below the state byte; "G" is packed as 63.
    const Bytes w = build_pairs({{"W", 0}});
    EXPECT_EQ(Bytes(w.begin() + 16, w.begin() + 20), (Bytes{0x00, 0x10, 'W', 0x80}));
    const Bytes g = build_pairs({{"G", 0}});
    EXPECT_EQ(Bytes(g.begin() + 16, g.begin() + 19), (Bytes{0x00, 0x10, 0xBF}));
    EXPECT_EQ(v::pack_size(0), 1u);
    EXPECT_EQ(v::pack_size(255), 1u);
    EXPECT_EQ(v::pack_size(256), 2u);
    EXPECT_EQ(v::pack_size(0xFFFFFFFFull), 4u);
    EXPECT_EQ(v::pack_size(1ull << 56), 8u);
}

// The root of a transducer whose keys are n single bytes from `first` up,
// each valued by its rank: n transitions, outputs 0 .. n-1, all to address 0.
struct Wide {
    Bytes bytes;
    v::Fst fst;
    v::Node root;
};
Wide wide_root(unsigned n, unsigned first = 0) {
    std::vector<std::string> keys;
    for (unsigned i = 0; i < n; ++i) keys.push_back(std::string(1, static_cast<char>(first + i)));
    Bytes bytes = build_keys(keys);
    v::Fst fst = open(bytes);
    const v::Node root = fst.root();
    return Wide{std::move(bytes), std::move(fst), root};
}

TEST(TransducerBytes, NodeCountsAndTheTransitionIndex) {
    struct Case {
        unsigned n;
        bool index;       // carries the 256-byte transition index
        bool count_byte;  // the count sits in its own byte
    };
    for (const Case c : {Case{32, false, false}, Case{33, true, false}, Case{63, true, false}, Case{64, true, true},
                         Case{256, true, true}}) {
        SCOPED_TRACE(c.n);
        const Wide w = wide_root(c.n);
        const v::Node& root = w.root;
        ASSERT_EQ(root.kind(), v::NodeKind::Any);
        EXPECT_EQ(root.len(), c.n);
        EXPECT_FALSE(root.is_final());
        EXPECT_EQ(root.has_index(), c.index);
        const std::uint8_t state = w.bytes[root.address()];
        EXPECT_EQ(state & 0x3F, c.count_byte ? 0u : c.n);
        if (c.count_byte) {
            EXPECT_EQ(w.bytes[root.address() - 1], c.n == 256 ? 1 : c.n);
        }
        // Outputs fit one byte, deltas are all 0 (targets at address 0): pack 0x11.
        // The node: outputs, deltas, inputs, the index, pack byte, count byte, state byte.
        EXPECT_EQ(root.pack_byte(), 0x11);
        const std::uint64_t size = 2 + (c.count_byte ? 1 : 0) + (c.index ? 256 : 0) + 3 * std::uint64_t{c.n};
        EXPECT_EQ(root.address() - root.base() + 1, size);
        EXPECT_EQ(root.base(), 16u);
        for (unsigned i = 0; i < c.n; ++i) {
            EXPECT_EQ(root.transition(i), (v::Transition{static_cast<std::uint8_t>(i), i, 0}));
            EXPECT_EQ(root.find_input(static_cast<std::uint8_t>(i)), i);
        }
        for (unsigned b = c.n; b < 256; ++b) EXPECT_FALSE(root.find_input(static_cast<std::uint8_t>(b)));
        if (c.n == 256) {
            // Byte b of the index holds b.
            const std::uint64_t index_at = root.address() - 2 - 256;
            for (unsigned b = 0; b < 256; ++b) EXPECT_EQ(w.bytes[index_at + b], b);
        }
        EXPECT_EQ(all_pairs(w.fst).size(), c.n);
    }
}

TEST(TransducerBytes, FortyTransitionsAreFoundThroughTheIndex) {
    Wide w = wide_root(40, 'A');
    ASSERT_TRUE(w.root.has_index());
    const std::uint64_t index_at = w.root.address() - 1 - 256;
    for (unsigned b = 0; b < 256; ++b) {
        const bool present = b >= 'A' && b < 'A' + 40;
        EXPECT_EQ(w.bytes[index_at + b], present ? b - 'A' : 255) << b;
    }
    // The lookup reads the index, not the inputs: an entry redirected in a
    // copy of the bytes changes the answer, and an entry at or above the
    // count means no transition.
    Bytes changed = w.bytes;
    changed[index_at + 'C'] = 7;
    changed[index_at + 'D'] = 40;
    const v::Fst f = open(changed);
    const v::Node root = f.root();
    EXPECT_EQ(root.find_input('C'), 7u);
    EXPECT_FALSE(root.find_input('D'));
    EXPECT_EQ(root.find_input('E'), 4u);
    // A version 1 reader scans the inputs and has no index to read: the same
    // keys written without the index answer the same.
    Bytes v1 = w.bytes;
    quembrel::blob::put_u64(v1.data(), 1);
    const std::uint64_t root_at = w.root.address();
    // Rebuild the node without its index: the input array moves up by 256.
    Bytes node_v1(w.bytes.begin() + 16, w.bytes.begin() + static_cast<std::ptrdiff_t>(index_at));
    node_v1.push_back(w.bytes[root_at - 1]);  // pack byte
    node_v1.push_back(w.bytes[root_at]);      // state byte
    Bytes t1;
    quembrel::blob::push_u64(t1, 1);
    quembrel::blob::push_u64(t1, 0);
    t1.insert(t1.end(), node_v1.begin(), node_v1.end());
    quembrel::blob::push_u64(t1, 40);
    quembrel::blob::push_u64(t1, t1.size() - 1 - 8);
    const v::Fst old = open(t1);
    EXPECT_EQ(old.version(), 1u);
    EXPECT_FALSE(old.checksum());
    EXPECT_FALSE(old.root().has_index());
    EXPECT_EQ(all_pairs(old), all_pairs(w.fst));
    for (unsigned b = 0; b < 256; ++b) EXPECT_EQ(old.root().find_input(b), w.root.find_input(b)) << b;
}

TEST(TransducerBytes, DeltaWidths) {
    // Keys "ax" and "b" followed by L times "e": the node of 'x' sits at 18;
    // the chain below 'b' takes 3 + (L - 1) bytes (one one-transition node to
    // address 0, then one-byte nodes to the node just below), so the root's
    // base is 21 + L and its delta to the 'x' node is L + 3.
    for (const std::uint64_t delta : {255u, 256u}) {
        SCOPED_TRACE(delta);
        const std::string chain = std::string("b").append(delta - 3, 'e');
        const Pairs pairs = ranked({"ax", chain});
        const Bytes b = build_pairs(pairs);
        const v::Fst f = open(b);
        const v::Node root = f.root();
        ASSERT_EQ(root.kind(), v::NodeKind::Any);
        EXPECT_EQ(root.target(0), 18u);
        EXPECT_EQ(root.base() - root.target(0), delta);
        EXPECT_EQ(root.delta_width(), delta == 255 ? 1u : 2u);
        EXPECT_EQ(all_pairs(f), pairs);
    }
}

}  // namespace
