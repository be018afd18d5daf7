/*
 * Tests a block encoder for sorted key dictionaries by decoding its output with an independent
 * model of the payload format. Keys are sorted and deduplicated, grouped into shards of block *
 * bps keys that each get their own trained table, and encoded by encode_range into a Part.
 * ModelReader then walks that Part block by block: a restart run chains the first keys of the
 * microblocks from the block's head, and one entry run per microblock chains that microblock's
 * remaining keys. Other tests pin codec serial forms and refusals, phrase reference lengths,
 * price-based codec choice, split_run byte accounting, and that encoding consecutive shard ranges
 * joins into the whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dict/block.hpp"
#include "dict/codec.hpp"
#include "dict/varint.hpp"
#include "dict_test_inputs.hpp"

using namespace quembrel;
using dict_index::as_bytes;
using dict_index::BitReader;
using dict_index::ByteView;
using dict_index::Codec;
using dict_index::Phrases;
using paircode::Code;
using Bytes = std::vector<std::uint8_t>;
using dict_test::table_of;

namespace {

// Returns exactly the bytes write_to appends to an empty buffer, so codecs can be compared by
// their serial form.
Bytes serialised(const Codec& c) {
    Bytes out;
    c.write_to(out);
    return out;
}

// Builds the phrase dict and trie from the same list.
Phrases phrases_of(const std::vector<std::string>& list) {
    Phrases p;
    p.dict = phrase::Dict::of(list);
    p.trie = phrase::Trie::of(list);
    return p;
}

// A plain reader of the block payload format, written from the format alone:
// it decodes every key of a Part again.
struct ModelReader {
    // Held by reference, so the Part and phrase dict must outlive the reader.
    const dict_index::Part& part;
    const phrase::Dict& phrases;
    // block and micro are keys per block and per microblock, blocks_per_shard maps a block to its
    // codec, and n is the total key count that all() expects.
    std::uint64_t block, micro, blocks_per_shard, n;
    // Counts escaped entries over every run read, so it can be checked against split_run's wide
    // count.
    std::uint64_t wide_seen = 0;

    // Decodes `units` code units of one suffix; false when malformed.
    bool suffix(const Codec& codec, ByteView region, std::uint64_t& bit, std::uint64_t units, Bytes& out) {
        // Packed suffixes are bit fields: `units` symbols of alphabet.width bits each, starting at
        // `bit`.
        if (codec.kind == Codec::Kind::Packed) {
            BitReader r(region, bit);
            // For example, 3 units of width 4 starting at bit 8 must end exactly at bit 20.
            const std::uint64_t end = bit + units * codec.alphabet.width;
            while (r.position() < end) {
                auto b = codec.alphabet.get(r);
                if (!b) return false;
                out.push_back(*b);
            }
            // bit advances even on failure; the equality check refuses a symbol whose read ran
            // past end.
            bit = r.position();
            return r.position() == end;
        }
        // In the byte kinds bit stays a multiple of 8, so this division is exact, and units counts
        // code bytes rather than decoded bytes.
        std::uint64_t at = bit / 8;
        const std::uint64_t end = at + units;
        if (end > region.size()) return false;
        while (at < end) {
            const std::uint8_t c = region[at++];
            const bool tiered = codec.kind == Codec::Kind::Tiered;
            // For Tiered codecs, bytes from `symbols` up to 254 are phrase lead bytes; for the
            // other byte kinds, every byte below 255 is a table symbol.
            const unsigned limit = tiered ? codec.symbols : 255;
            // 255 is the escape: the next byte is copied literally, so an escape needs two code
            // bytes within the suffix.
            if (c == 255) {
                if (at >= end) return false;
                out.push_back(region[at++]);
            } else if (c < limit) {
                if (c >= codec.table.count()) return false;
                // Symbol c expands to lengths[c] bytes taken from symbols[c], lowest byte first.
                for (unsigned b = 0; b < codec.table.lengths[c]; ++b) out.push_back(static_cast<std::uint8_t>(codec.table.symbols[c] >> (8 * b)));
            } else {
                if (!tiered) return false;
                // Lead bytes in [symbols, symbols + j) start two-byte references and the leads
                // above them start three-byte ones.
                const std::uint32_t j = codec.short_leads();
                std::uint32_t id;
                if (c < codec.symbols + j) {
                    if (at + 1 > end) return false;
                    // Two-byte id: with symbols 100, lead 252 and next byte 255 give (152 * 256) +
                    // 255 = 39167.
                    id = (c - codec.symbols) * 256u + region[at++];
                } else {
                    if (at + 2 > end) return false;
                    // Three-byte ids continue after the j * 256 two-byte ids: with symbols 100 and
                    // j 153, bytes 254, 1, 2 give 39168 + 65536 + 258.
                    id = j * 256 + (c - codec.symbols - j) * 65536u + region[at] * 256u + region[at + 1];
                    at += 2;
                }
                // An id at or past the phrase count is malformed rather than an out-of-range read.
                if (id >= phrases.count) return false;
                const auto p = phrases.phrase(id);
                out.insert(out.end(), p.begin(), p.end());
            }
        }
        // Leaves bit at the byte after this suffix's code bytes, where the next suffix or varint
        // begins.
        bit = end * 8;
        return true;
    }

    // Decodes a run of `count` entries, each written against the key before
    // it (the first against `first`): both run kinds chain this way.
    bool run(const Code& code, const Codec& codec, ByteView bytes, std::uint64_t count, const Bytes& first,
             std::vector<Bytes>& keys) {
        keys.clear();
        // A run with no entries must occupy no bytes; blocks of one key have two such runs.
        if (count == 0) return bytes.empty();
        BitReader h(bytes);
        std::uint64_t sb = 0, lb = 0;
        unsigned lw = 0, width;
        // A table code has only fixed-width indices into code.pairs and no fields in front of
        // them.
        if (code.is_table()) {
            width = code.bits;
        } else {
            // A fit code first stores four fields: the shared and unit bases added to their
            // constants, then the two widths whose sum is each entry header's width.
            sb = code.sb0 + h.get(code.m);
            lb = code.lb0 + h.get(code.l);
            const unsigned sw = code.ws0 + static_cast<unsigned>(h.get(code.x));
            lw = code.wl0 + static_cast<unsigned>(h.get(code.y));
            // Caps each width at 15, so an entry header is at most 30 bits and the shifts below
            // stay in range.
            if (sw > 15 || lw > 15) return false;
            width = sw + lw;
        }
        // The headers are one bit stream padded to a byte; for example 5 field bits plus 3 entries
        // of 6 bits is 23 bits, or 3 bytes, before the code region.
        const std::uint64_t header_bytes = (h.position() + count * width + 7) / 8;
        if (header_bytes > bytes.size()) return false;
        const ByteView region = bytes.subspan(header_bytes);
        std::uint64_t bit = 0;
        for (std::uint64_t e = 0; e < count; ++e) {
            const std::uint64_t hd = h.get(width);
            std::uint64_t shared, units;
            // An escape is an index past the pairs table, or an all-ones fit header, such as 7 at
            // width 3.
            const bool escaped = code.is_table() ? hd >= code.pairs.size() : hd == (1ull << width) - 1;
            if (escaped) {
                ++wide_seen;
                // Escaped lengths are two varints at the next byte boundary, so in a Packed run
                // the region mixes bit fields and byte-aligned varints.
                bit = (bit + 7) / 8 * 8;
                if (bit / 8 > region.size()) return false;
                auto s = dict_index::get_varint(region.subspan(bit / 8));
                if (!s) return false;
                auto u = dict_index::get_varint(s->second);
                if (!u) return false;
                shared = s->first, units = u->first;
                // The bytes consumed so far are region size less what the second varint left
                // unread.
                bit = (region.size() - u->second.size()) * 8;
            } else if (code.is_table()) {
                // A table pair packs shared in its high bits and units in its low 8 bits: 6 << 8 |
                // 2 gives shared 6 and units 2.
                shared = code.pairs[hd] >> 8, units = code.pairs[hd] & 0xFF;
            } else {
                // The high bits above lw add to sb and the low lw bits add to lb: with lw 2,
                // header 0b1011 gives shared sb + 2 and units lb + 3.
                shared = sb + (hd >> lw), units = lb + (hd & ((1ull << lw) - 1));
            }
            // Each key copies its prefix from the key decoded just before it, so an error
            // propagates down the run.
            const Bytes& ref = e == 0 ? first : keys[e - 1];
            if (shared > ref.size()) return false;
            Bytes key(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(shared));
            if (!suffix(codec, region, bit, units, key)) return false;
            keys.push_back(std::move(key));
        }
        // Padding bits in the last byte are allowed, but a whole unread byte or a shortfall fails.
        return (bit + 7) / 8 == region.size();
    }

    // Appends every key of the Part in order and returns false at the first malformed run or
    // mismatched offset table.
    bool all(std::vector<Bytes>& out) {
        // Blocks are ceil(n / block): 1500 keys in blocks of 7 make 215 blocks, the last holding
        // 2.
        const std::uint64_t blocks = (n + block - 1) / block;
        if (part.head_ends.size() != blocks || part.block_offsets.size() != blocks) return false;
        const ByteView payload(part.payload);
        std::size_t micro_at = 0;
        for (std::uint64_t j = 0; j < blocks; ++j) {
            const std::uint64_t keys_in = std::min(block, n - j * block);
            // m is the microblock count of this block; a short last block still rounds up.
            const std::uint64_t m = (keys_in + micro - 1) / micro;
            // Codecs and header codes are per shard, so a block's shard is its index over
            // blocks_per_shard.
            const std::uint64_t shard = j / blocks_per_shard;
            const Codec& codec = part.codecs[shard];
            const auto& [entry_code, restart_code] = part.header_codes[shard];
            const std::uint64_t start = part.block_offsets[j];
            // A block's bytes run to the next block's offset, or to the payload end for the last
            // block.
            const std::uint64_t end = j + 1 < blocks ? part.block_offsets[j + 1] : part.payload.size();
            // micro_offsets is one flat list for all blocks, so micro_at tracks how many earlier
            // blocks used.
            std::vector<std::uint64_t> starts(part.micro_offsets.begin() + static_cast<std::ptrdiff_t>(micro_at),
                                              part.micro_offsets.begin() + static_cast<std::ptrdiff_t>(micro_at + m));
            micro_at += m;
            // Appending the block end lets starts[i + 1] bound entry run i, including the last
            // one.
            starts.push_back(end);
            // head_ends are cumulative: heads "abc" with head_ends {1, 2, 3} give the heads "a",
            // "b" and "c".
            const std::uint64_t head_start = j == 0 ? 0 : part.head_ends[j - 1];
            const Bytes head(part.heads.begin() + static_cast<std::ptrdiff_t>(head_start),
                             part.heads.begin() + static_cast<std::ptrdiff_t>(part.head_ends[j]));
            std::vector<Bytes> firsts;
            // The restart run lies between the block start and the first micro offset and holds m
            // - 1 entries chained from the head.
            if (!run(restart_code, codec, payload.subspan(start, starts[0] - start), m - 1, head, firsts)) return false;
            // The head itself is the first key of microblock 0, so firsts[i] becomes the first key
            // of microblock i.
            firsts.insert(firsts.begin(), head);
            for (std::uint64_t i = 0; i < m; ++i) {
                out.push_back(firsts[i]);
                // in_micro keys of which the first is already known leave in_micro - 1 entries in
                // the run.
                const std::uint64_t in_micro = std::min(micro, keys_in - i * micro);
                std::vector<Bytes> got;
                if (!run(entry_code, codec, payload.subspan(starts[i], starts[i + 1] - starts[i]), in_micro - 1,
                         firsts[i], got))
                    return false;
                out.insert(out.end(), got.begin(), got.end());
            }
        }
        // Every micro offset must have been used by some block, with none left over.
        return micro_at == part.micro_offsets.size();
    }
};

}  // namespace

namespace {

std::vector<std::string> sorted_distinct(std::vector<std::string> keys) {
    // Orders by unsigned byte value, so keys with bytes above 127 sort after ASCII; unique then
    // drops adjacent duplicates.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Bundles the sorted keys, views of them, the per-shard tables and the encoded Part, so a test can
// re-collect shards with the same inputs.
struct Encoded {
    std::vector<std::string> keys;
    std::vector<ByteView> views;
    std::vector<fsst::Table> tables;
    dict_index::Part part;
};

Encoded encode(std::vector<std::string> keys, std::uint64_t block, std::uint64_t micro, std::uint64_t bps,
               const Phrases& phrases, bool train = true) {
    Encoded e;
    e.keys = sorted_distinct(std::move(keys));
    e.views = dict_test::views_of(e.keys);
    // One table per shard, trained on its keys: enough for the encoder, whose
    // sampling belongs to the build.
    const std::uint64_t per_shard = block * bps;
    // The s == 0 clause gives an empty key list one table; 100 keys with per_shard 28 give four
    // tables, the last trained on 16 keys.
    for (std::size_t s = 0; s == 0 || s * per_shard < e.views.size(); ++s) {
        const std::size_t from = std::min<std::size_t>(s * per_shard, e.views.size());
        const std::size_t to = std::min<std::size_t>(from + per_shard, e.views.size());
        // With train false every shard gets an empty table, which forces escapes or a packed or
        // tiered codec.
        e.tables.push_back(train ? fsst::Table::train_to(std::span(e.views).subspan(from, to - from), 255) : fsst::Table{});
    }
    // The final 0 is the starting block index this range takes; the range test passes 3 * bps for
    // its second half.
    e.part = dict_index::encode_range(e.views, block, micro, e.tables, phrases, bps, 0);
    return e;
}

// Decodes the Part with the model reader and checks every key and the byte
// split of every run.
void expect_round_trip(const Encoded& e, std::uint64_t block, std::uint64_t micro, std::uint64_t bps,
                       const Phrases& phrases, const std::string& what, std::uint64_t* wide = nullptr) {
    ModelReader reader{e.part, phrases.dict, block, micro, bps, e.keys.size()};
    std::vector<Bytes> got;
    ASSERT_TRUE(reader.all(got)) << what;
    ASSERT_EQ(got.size(), e.keys.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(std::string(got[i].begin(), got[i].end()), e.keys[i]) << what << " key " << i;

    // split_run accounts for every byte of every run.
    const auto& part = e.part;
    const std::uint64_t blocks = part.block_offsets.size();
    std::uint64_t bytes = 0, entries = 0, wide_runs = 0;
    std::size_t micro_at = 0;
    for (std::uint64_t j = 0; j < blocks; ++j) {
        const std::uint64_t keys_in = std::min<std::uint64_t>(block, e.keys.size() - j * block);
        const std::uint64_t m = (keys_in + micro - 1) / micro;
        const auto& codec = part.codecs[j / bps];
        const auto& codes = part.header_codes[j / bps];
        const std::uint64_t end = j + 1 < blocks ? part.block_offsets[j + 1] : part.payload.size();
        // Unlike all(), starts begins with the block start, so run 0 is the restart run and runs 1
        // to m are entry runs.
        std::vector<std::uint64_t> starts = {part.block_offsets[j]};
        for (std::uint64_t i = 0; i < m; ++i) starts.push_back(part.micro_offsets[micro_at++]);
        starts.push_back(end);
        for (std::uint64_t r = 0; r <= m; ++r) {
            const ByteView run(part.payload.data() + starts[r], starts[r + 1] - starts[r]);
            // The restart run covers the m microblock first keys, so it has m - 1 entries; entry
            // runs hold their microblock's keys.
            const std::uint64_t run_keys = r == 0 ? m : std::min(micro, keys_in - (r - 1) * micro);
            // The restart run uses the second header code and entry runs the first, matching
            // ModelReader's structured binding.
            const auto split = dict_index::split_run(r == 0 ? codes.second : codes.first, codec.kind,
                                                     codec.alphabet.width, run, run_keys);
            // Each run's header, escape and code bytes must sum to its size, so no byte is
            // unaccounted for.
            ASSERT_EQ(split.entries, run_keys - 1) << what;
            ASSERT_EQ(split.header_bytes + split.wide_bytes + split.code_bytes, run.size()) << what;
            bytes += run.size();
            entries += split.entries;
            wide_runs += split.wide;
        }
    }
    EXPECT_EQ(bytes, part.payload.size()) << what;
    // Each block contributes keys_in - 1 entries: a block of 7 with micro 3 has 2 restart entries
    // plus 2, 2 and 0 entry-run entries, or 6.
    EXPECT_EQ(entries + blocks, e.keys.size()) << what;
    // split_run and the model reader must agree on how many entries were escaped.
    EXPECT_EQ(wide_runs, reader.wide_seen) << what;
    if (wide) *wide += wide_runs;
}

// Phrase list for the Tiered tests: URL pieces plus short syllables.
std::vector<std::string> url_fragments() {
    return {"index.html?id=", "/index.html", "example.com/", "shop.example.org/", "news.site.net/", "ber", "cor",
            "gen", "hor", "man", "pre", "sta", "ver"};
}

}  // namespace

TEST(ShardCodec, SerialisedFormsAndTheirLengths) {
    // An empty table gives the smallest codec, checked here as a one-codec section.
    const Codec empty = Codec::of_symbols(fsst::Table{});
    Bytes section;
    dict_index::write_codecs(std::vector<Codec>{empty}, section);
    EXPECT_EQ(section, (Bytes{2, 0, 0, 0, 0, 0}));

    const Codec sym = Codec::of_symbols(table_of({"ab", "c"}));
    EXPECT_EQ(serialised(sym), (Bytes{0, 2, 2, 1, 'a', 'b', 'c'}));
    auto alphabet = packed::Alphabet::from_parts(2, Bytes{'a', 'b', 'c'}, Bytes{'x'});
    const Codec pk = Codec::of_packed(*alphabet);
    EXPECT_EQ(serialised(pk), (Bytes{1, 2, 2, 1, 'a', 'b', 'c', 'x'}));
    const Codec tr = Codec::of_tiered(table_of({"ab"}), 200, 5);
    EXPECT_EQ(serialised(tr), (Bytes{2, 200, 5, 1, 2, 'a', 'b'}));
    const std::vector<Codec> all = {sym, pk, tr};
    section.clear();
    dict_index::write_codecs(all, section);
    // codecs_len must predict the section size without writing it.
    EXPECT_EQ(section.size(), dict_index::codecs_len(all));
    for (const Codec& c : all) {
        const Bytes b = serialised(c);
        EXPECT_EQ(b.size(), c.byte_len());
        auto back = Codec::read(b);
        ASSERT_TRUE(back);
        EXPECT_EQ(serialised(*back), b);
        // Every proper prefix of a valid codec must be refused, so reading never accepts truncated
        // input.
        for (std::size_t len = 0; len < b.size(); ++len) EXPECT_FALSE(Codec::read(ByteView(b.data(), len))) << len;
    }
}

TEST(ShardCodec, ReadRefusesHostileBytes) {
    const Bytes refused[] = {
        {},
        {3, 0},                              // tag
        {0, 0, 0},                           // trailing byte after a table
        {1, 2, 2, 0, 'a', 'b'},              // packed: one byte short
        {1, 2, 2, 0, 'a', 'b', 'c', 'd'},    // packed: one byte over
        {1, 0, 0, 0, 'a'},                   // width 0
        {1, 9, 0, 0, 'a'},                   // width 9
        {1, 1, 2, 0, 'a', 'b', 'c'},         // 3 bytes in a 1-bit alphabet
        {1, 2, 1, 1, 'a', 'b', 'x'},         // extras beside 2 of 3
        {1, 2, 2, 1, 'a', 'b', 'c', 'a'},    // a byte in alphabet and extras
        {1, 2, 1, 0, 'a', 'a'},              // a byte twice
        {2, 0, 0, 0},                        // c = 0
        {2, 255, 0, 0},                      // c = 255
        {2, 200, 56, 0},                     // c + e = 256
        {2, 1, 0, 2, 1, 1, 'a', 'b'},        // 2 symbols above c = 1
        {2, 1, 0, 0, 0},                     // trailing byte
        {2, 1},                              // cut
    };
    // Each entry above is refused; its comment names what is wrong with it.
    for (const Bytes& b : refused) EXPECT_FALSE(Codec::read(b)) << b.size();
    // The accepted boundary cases sit just inside the refused limits above.
    EXPECT_TRUE(Codec::read(Bytes{2, 1, 254, 1, 1, 'a'}));  // c + e = 255, one symbol
    EXPECT_TRUE(Codec::read(Bytes{1, 2, 3, 0, 'a', 'b', 'c', 'd'}));  // size 2^w, all ones ordinary
    EXPECT_TRUE(Codec::read(Bytes{1, 1, 0, 1, 'a', 'b'}));  // 1-bit alphabet of one byte and one extra
}

TEST(ShardCodec, PhraseReferencesTakeTwoOrThreeBytes) {
    Bytes out;
    const Codec both = Codec::of_tiered({}, 100, 2);  // J = 153: ids below 39,168 take two bytes
    // With symbols 100 and J 153, leads 100 to 252 are two-byte and 253 and 254 are three-byte; id
    // 0 is 100, 0 and id 39167 is 252, 255.
    both.put_phrase(out, 0);
    both.put_phrase(out, 39167);
    // 39168 is the first three-byte id: lead 253 followed by 0, 0.
    both.put_phrase(out, 39168);
    both.put_phrase(out, 39168 + 65536 + 258);
    EXPECT_EQ(out, (Bytes{100, 0, 252, 255, 253, 0, 0, 254, 1, 2}));
    out.clear();
    const Codec no_short = Codec::of_tiered({}, 250, 5);  // c + e = 255: J = 0, ids start three-byte at c
    no_short.put_phrase(out, 0);
    // 65536 * 4 + 1 takes the fifth three-byte lead, 254, followed by 0, 1.
    no_short.put_phrase(out, 65536 * 4 + 1);
    EXPECT_EQ(out, (Bytes{250, 0, 0, 254, 0, 1}));
    out.clear();
    const Codec no_long = Codec::of_tiered({}, 254, 0);  // e = 0: one lead byte of two-byte references
    // Id 255 is the last one a single two-byte lead can hold.
    no_long.put_phrase(out, 255);
    EXPECT_EQ(out, (Bytes{254, 255}));
}

TEST(BlockEncoder, RoundTripsEveryShapeAndGeometry) {
    const Phrases none = Phrases::none();
    struct Geometry {
        std::uint64_t block, micro, bps;
    };
    // Geometries run from blocks of one key to whole-microblock blocks, with shards of one to five
    // blocks.
    const Geometry geometries[] = {{1, 1, 5}, {2, 1, 3}, {7, 3, 4}, {32, 8, 2}, {64, 64, 3}, {256, 16, 1}, {256, 256, 2}};
    std::uint64_t wide = 0;
    for (auto shape : dict_test::ALL_SHAPES) {
        const auto keys = dict_test::keys_of(shape, 1500, 31);
        for (const Geometry& g : geometries) {
            const std::string what = std::string(dict_test::shape_name(shape)) + " block " + std::to_string(g.block) +
                                     " micro " + std::to_string(g.micro);
            const Encoded e = encode(keys, g.block, g.micro, g.bps, none);
            expect_round_trip(e, g.block, g.micro, g.bps, none, what, &wide);
            // Without a trained table every suffix byte is escaped, or packed.
            const Encoded plain = encode(keys, g.block, g.micro, g.bps, none, false);
            expect_round_trip(plain, g.block, g.micro, g.bps, none, what + " untrained", &wide);
        }
    }
    EXPECT_GT(wide, 0u);  // escaped entries were met and read back
}

TEST(BlockEncoder, PackedAndTieredShardsRoundTrip) {
    // Digits only: a 4-bit alphabet beats a table that escapes every byte.
    std::vector<std::string> digits;
    std::mt19937_64 rng(2);
    // Random digit strings use at most ten byte values, which fits a 4-bit packed alphabet.
    for (int i = 0; i < 3000; ++i) digits.push_back(std::to_string(rng() % 100000000));
    const Phrases none = Phrases::none();
    // bps 1000 puts all blocks into a single shard, so exactly one codec is chosen.
    const Encoded d = encode(digits, 32, 8, 1000, none, false);
    ASSERT_EQ(d.part.codecs.size(), 1u);
    EXPECT_EQ(d.part.codecs[0].kind, Codec::Kind::Packed);
    expect_round_trip(d, 32, 8, 1000, none, "digits");

    // URL-like keys with fragments as phrases: phrase references pay.
    const Phrases frags = phrases_of(url_fragments());
    std::vector<std::string> urls = dict_test::keys_of(dict_test::Shape::Urls, 6000, 8);
    // Untrained tables leave phrase references as the only cheap code, so at least one shard
    // should settle on Tiered.
    const Encoded u = encode(urls, 64, 16, 8, frags, false);
    bool tiered = false;
    for (const Codec& c : u.part.codecs) tiered |= c.kind == Codec::Kind::Tiered;
    EXPECT_TRUE(tiered);
    expect_round_trip(u, 64, 16, 8, frags, "urls with phrases");
    const Encoded ut = encode(urls, 64, 16, 8, frags, true);
    expect_round_trip(ut, 64, 16, 8, frags, "urls with phrases, trained");
}

TEST(BlockEncoder, SmallBlocksAndWholeMicroblocks) {
    const Phrases none = Phrases::none();
    // Blocks of one key: two empty runs each, no payload at all.
    const Encoded one = encode({"a", "b", "c"}, 1, 1, 2, none);
    EXPECT_TRUE(one.part.payload.empty());
    // Each one-key block has only empty runs, so every offset is 0; three blocks at two per shard
    // make the two codecs.
    EXPECT_EQ(one.part.block_offsets, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(one.part.micro_offsets, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(one.part.heads, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(one.part.head_ends, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(one.part.codecs.size(), 2u);

    // micro = block: the restart run is empty and the entry run starts the block.
    const Encoded whole = encode(dict_test::keys_of(dict_test::Shape::Words, 300, 1), 16, 16, 100, none);
    // The restart run is empty, so each block's only micro offset equals its block offset.
    EXPECT_EQ(whole.part.micro_offsets, whole.part.block_offsets);

    // A short last block keeps ceil(k / micro) entry runs.
    const Encoded last = encode(dict_test::keys_of(dict_test::Shape::Words, 300, 1), 16, 5, 100, none);
    const std::size_t blocks = last.part.block_offsets.size();
    const std::size_t tail = last.keys.size() - (blocks - 1) * 16;
    // Full blocks have ceil(16 / 5) = 4 entry runs; a tail of 7 keys would add (7 + 4) / 5 = 2.
    EXPECT_EQ(last.part.micro_offsets.size(), (blocks - 1) * 4 + (tail + 4) / 5);
}

TEST(BlockEncoder, SettlesByExactPrices) {
    // Re-collect each shard and check the chosen codec against the prices of
    // the others: Packed only when strictly cheaper than Symbols, Tiered only
    // below 97 % of the best; and a fit-coded byte shard's payload is its price
    // less the codes' stored bytes.
    const Phrases frags = phrases_of(url_fragments());
    std::vector<std::string> keys = dict_test::keys_of(dict_test::Shape::Urls, 3000, 5);
    for (const auto& k : dict_test::keys_of(dict_test::Shape::Binary, 1500, 5)) keys.push_back(k);
    // Multiples of a prime add digit-only keys, so different shards favour different codec kinds.
    for (int i = 0; i < 2000; ++i) keys.push_back(std::to_string(i * 7919));
    const std::uint64_t block = 32, micro = 8, bps = 8;
    const Encoded e = encode(keys, block, micro, bps, frags);
    std::size_t checked = 0;
    // Each shard is re-collected from its blocks with its own table's encoder and settled again;
    // the result must match the stored codec.
    for (std::size_t s = 0; s < e.part.codecs.size(); ++s) {
        dict_index::Collected col;
        const auto enc = e.tables[s].encoder();
        const std::size_t from = s * block * bps, to = std::min(e.views.size(), from + block * bps);
        for (std::size_t b = from; b < to; b += block)
            dict_index::collect_block(col, std::span(e.views).subspan(b, std::min<std::size_t>(block, to - b)), micro, enc);
        std::vector<paircode::Pair> pairs;
        phrase::Scratch ps;
        dict_index::Collected::PriceScratch scratch;
        const auto settled = col.settle(e.tables[s], frags, pairs, ps, scratch);
        EXPECT_EQ(serialised(settled.codec), serialised(e.part.codecs[s]));
        const auto chosen = col.price(settled.codec, scratch);
        const auto symbols = col.price(Codec::of_symbols(e.tables[s]), scratch);
        EXPECT_LE(chosen.price, symbols.price);
        if (settled.codec.kind == Codec::Kind::Packed) {
            EXPECT_LT(chosen.price, symbols.price);
        }
        if (settled.codec.kind == Codec::Kind::Tiered) {
            // Integer form of price below 97 % of the Symbols price.
            EXPECT_LT(chosen.price * 100, symbols.price * 97);
        }
        if (auto a = packed::Alphabet::of(col.histogram); a && settled.codec.kind != Codec::Kind::Packed) {
            const auto pk = col.price(Codec::of_packed(*a), scratch);
            if (settled.codec.kind == Codec::Kind::Symbols) {
                // A Symbols choice must not lose to an available packed alphabet.
                EXPECT_LE(symbols.price, pk.price);
            }
        }
        // Only for byte codecs with fit codes for both runs does the payload equal the price less
        // the stored code bytes.
        if (settled.codec.kind != Codec::Kind::Packed && !chosen.entry_code.is_table() && !chosen.restart_code.is_table()) {
            const std::uint64_t start = e.part.block_offsets[from / block];
            const std::uint64_t end = to == e.views.size() ? e.part.payload.size() : e.part.block_offsets[to / block];
            std::uint64_t code_bytes = 0;
            bool restart_pairs = false, entry_pairs = false;
            // The first run of each block is its restart run; a code is counted only if its run
            // kind had entries.
            for (std::size_t r = 0, run = 0; r < col.runs_per_block.size(); ++r)
                for (std::uint64_t k = 0; k < col.runs_per_block[r]; ++k, ++run)
                    (k == 0 ? restart_pairs : entry_pairs) |= col.entries_per_run[run] > 0;
            if (entry_pairs) code_bytes += chosen.entry_code.byte_len() - 1;
            if (restart_pairs) code_bytes += chosen.restart_code.byte_len() - 1;
            // The shard's payload spans from its first block offset to the next shard's start or
            // the payload end.
            EXPECT_EQ(end - start, chosen.price - code_bytes) << s;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

TEST(BlockEncoder, RangesOfShardsJoinToTheWhole) {
    const Phrases none = Phrases::none();
    const auto keys = sorted_distinct(dict_test::keys_of(dict_test::Shape::Mixed, 2000, 3));
    const auto views = dict_test::views_of(keys);
    const std::uint64_t block = 16, micro = 4, bps = 10;
    std::vector<fsst::Table> tables;
    for (std::size_t s = 0; s * block * bps < views.size(); ++s) {
        const std::size_t from = s * block * bps, to = std::min(views.size(), from + block * bps);
        tables.push_back(fsst::Table::train_to(std::span(views).subspan(from, to - from), 255));
    }
    const auto whole = dict_index::encode_range(views, block, micro, tables, none, bps, 0);
    // The cut falls after three whole shards, so both halves start on a shard boundary.
    const std::size_t cut = 3 * block * bps;
    const auto a = dict_index::encode_range(std::span(views).first(cut), block, micro, tables, none, bps, 0);
    // The second range starts at block 3 * bps, passed so its shard numbering continues from the
    // first half.
    const auto b = dict_index::encode_range(std::span(views).subspan(cut), block, micro, tables, none, bps, 3 * bps);
    Bytes joined = a.payload;
    joined.insert(joined.end(), b.payload.begin(), b.payload.end());
    // Byte-for-byte equality shows each shard's encoding depends only on its own keys and table.
    EXPECT_EQ(joined, whole.payload);
    ASSERT_EQ(a.codecs.size() + b.codecs.size(), whole.codecs.size());
    for (std::size_t i = 0; i < whole.codecs.size(); ++i) {
        const Codec& c = i < a.codecs.size() ? a.codecs[i] : b.codecs[i - a.codecs.size()];
        EXPECT_EQ(serialised(c), serialised(whole.codecs[i]));
    }
}

TEST(BlockEncoder, RunsWrittenUnderCodesChosenElsewhere) {
    // Hand codes that do not fit the run: the writer clamps its fields and
    // escapes what then does not fit; the model reader still decodes the run.
    const std::vector<std::string> keys = {"abcdeX", "abcdeYa", "abcdeYb", "abcdeYc", std::string(300, 'z')};
    const std::vector<std::string> more = {std::string(300, 'z') + "a", std::string(300, 'z') + "b"};
    std::vector<std::string> all = keys;
    all.insert(all.end(), more.begin(), more.end());
    const auto views = dict_test::views_of(all);
    const fsst::Table table;
    const auto enc = table.encoder();
    const Phrases none = Phrases::none();

    dict_index::Collected col;
    // One microblock of seven keys: the restart run is empty and the entry run has six entries.
    dict_index::collect_block(col, views, all.size(), enc);  // one entry run of six entries
    std::vector<paircode::Pair> pairs;
    col.pairs(Codec::of_symbols(table), pairs);
    // Pair 1 shares the six bytes of "abcdeY" with the key before it; pair 4 shares the 300 z's.
    ASSERT_EQ(pairs[1].shared, 6u);
    ASSERT_EQ(pairs[4].shared, 300u);
    const Codec codec = Codec::of_symbols(table);

    Code fit;  // shared base 0 with one bit for a run's base: a run at 300 gets f1 = 1
    fit.m = 1, fit.l = 0, fit.ws0 = 0, fit.wl0 = 2, fit.x = 2, fit.y = 0;
    Code table_code;  // holds (6, 2) only; (300, 2) can never be in a table
    table_code.kind = Code::Kind::Table;
    table_code.bits = 2;
    table_code.pairs = {static_cast<std::uint16_t>(6 << 8 | 2)};
    struct Case {
        Code code;
        std::size_t first, n, escaped;
    };
    // Pairs: (5, 4), (6, 2), (6, 2), (0, 600), (300, 2), (300, 2).
    for (const Case& c : {Case{fit, 4, 2, 2}, Case{table_code, 0, 6, 4}}) {
        Bytes run;
        dict_index::RunScratch scratch;
        dict_index::write_run(dict_index::HeaderCode(c.code), codec, col, pairs, c.n, c.first, run, scratch);
        // Only run() is used here, so the empty Part and the geometry values never matter.
        ModelReader reader{dict_index::Part{}, none.dict, 7, 7, 1, 7};
        std::vector<Bytes> got;
        const Bytes first(all[c.first].begin(), all[c.first].end());
        ASSERT_TRUE(reader.run(c.code, codec, run, c.n, first, got)) << c.code.is_table();
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(std::string(got[i].begin(), got[i].end()), all[c.first + i + 1]);
        EXPECT_EQ(reader.wide_seen, c.escaped);
        if (!c.code.is_table()) {  // f1 clamped to 2^m - 1
            EXPECT_EQ(run[0] & 1, 1);
        }
        // Width 0 is passed because the Symbols codec has no packed alphabet.
        const auto split = dict_index::split_run(c.code, codec.kind, 0, run, c.n + 1);
        EXPECT_EQ(split.entries, c.n);
        EXPECT_EQ(split.wide, c.escaped);
        EXPECT_EQ(split.header_bytes + split.wide_bytes + split.code_bytes, run.size());
    }
}

TEST(BlockEncoder, SplitRunAnswersDamagedRunsWithCounts) {
    const Phrases none = Phrases::none();
    const Encoded e = encode(dict_test::keys_of(dict_test::Shape::Urls, 400, 9), 64, 64, 10, none);
    const auto& codes = e.part.header_codes[0];
    // With micro equal to block the restart run is empty, so the first block's bytes are one entry
    // run of 64 keys.
    const ByteView run(e.part.payload.data(), e.part.block_offsets[1]);
    std::mt19937_64 rng(4);
    // Every prefix, with about one byte in eight randomised, must give split_run bounded counts
    // rather than a failure.
    for (std::size_t len = 0; len <= run.size(); ++len) {
        Bytes damaged(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(len));
        for (auto& b : damaged)
            if (rng() % 8 == 0) b = static_cast<std::uint8_t>(rng());
        const auto s = dict_index::split_run(codes.first, e.part.codecs[0].kind, e.part.codecs[0].alphabet.width, damaged, 64);
        EXPECT_LE(s.entries, 63u);
        // Once a header was read, the reported parts must still cover the damaged bytes exactly.
        if (s.header_bytes != 0) {
            EXPECT_EQ(s.header_bytes + s.wide_bytes + s.code_bytes, damaged.size());
        }
    }
}

TEST(BlockEncoder, PackedMustBeStrictlyCheaper) {
    // Keys "a", "ab": one entry (1, "b"). Its header costs 7 bytes either way.
    // Under the table {b} the suffix is one code byte: 8 = 8, Symbols stays.
    // Without a table the suffix is 255 'b': 9 > 8, Packed (one 1-bit field) wins.
    const Phrases none = Phrases::none();
    const std::vector<std::string> keys = {"a", "ab"};
    const auto views = dict_test::views_of(keys);
    for (const bool with_b : {true, false}) {
        const std::vector<fsst::Table> tables = {with_b ? table_of({"b"}) : fsst::Table{}};
        // Two keys in one block of two with a single shard, so the prices below are the whole
        // choice.
        const auto part = dict_index::encode_range(views, 2, 2, tables, none, 1, 0);
        ASSERT_EQ(part.codecs.size(), 1u);
        EXPECT_EQ(part.codecs[0].kind, with_b ? Codec::Kind::Symbols : Codec::Kind::Packed);
        dict_index::Collected col;
        dict_index::collect_block(col, views, 2, tables[0].encoder());
        dict_index::Collected::PriceScratch scratch;
        // Both prices share the 7 header bytes; the trained table adds 1 code byte, the empty one
        // an escape pair of 2.
        EXPECT_EQ(col.price(Codec::of_symbols(tables[0]), scratch).price, with_b ? 8u : 9u);
        EXPECT_EQ(col.price(Codec::of_packed(*packed::Alphabet::of(col.histogram)), scratch).price, 8u);
    }
}
