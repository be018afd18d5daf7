// The readers of a dictionary's serialised codecs over hostile bytes: the
// first byte picks the reader, the rest is its input.
//   0  fsst::Table::from_bytes   a symbol table
//   1  Codec::read               one shard codec of the tables section
//   2  CharCode::read            the chars section
//   3  paircode::Code::read      header codes, read back to back as the loader does
// An accepted input must write back to the same bytes, and what it codes must
// decode again: table-coded text, packed fields, re-coded keys.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dict/charcode.hpp"
#include "dict/codec.hpp"
#include "dict/fsst.hpp"
#include "dict/paircode.hpp"
#include "fuzz_common.hpp"

using namespace quembrel;
using dict_index::ByteView;

namespace fuzz {

// Each seed is a selector byte followed by bytes a real writer produced, so fuzzing starts from
// inputs every reader accepts, with one seed for each codec kind.
void write_seeds(SeedWriter& seeds) {
    const auto keys = seed_keys(400, 7, 30);
    std::vector<ByteView> views;
    for (const auto& k : keys) views.push_back(dict_index::as_bytes(k));
    const fsst::Table table = fsst::Table::train_to(views, 255);
    // Prepends the selector byte that LLVMFuzzerTestOneInput reduces modulo 4 to pick a reader.
    auto add = [&](std::uint8_t which, const std::string& name, const Bytes& body) {
        Bytes b = {which};
        b.insert(b.end(), body.begin(), body.end());
        seeds.add(name, b);
    };
    Bytes t;
    table.write_to(t);
    add(0, "table", t);
    Bytes c;
    dict_index::Codec::of_symbols(table).write_to(c);
    add(1, "codec-symbols", c);
    // The buffer is reused across codecs, so it is emptied first and each seed holds exactly one
    // codec.
    c.clear();
    dict_index::Codec::of_tiered(table.head(100), 100, 3).write_to(c);
    add(1, "codec-tiered", c);
    // Counts each byte value over all seed keys, and that histogram feeds the packed alphabet.
    packed::Histogram h{};
    for (const auto& k : keys)
        for (char ch : k) ++h[static_cast<std::uint8_t>(ch)];
    c.clear();
    dict_index::Codec::of_packed(*packed::Alphabet::of(h)).write_to(c);
    add(1, "codec-packed", c);
    Tally tally;
    // 300 consecutive code points from U+4E00, hand-encoded as three-byte UTF-8: a lead byte
    // 0xE0|cp>>12, then two continuation bytes of six bits each. For cp 0x4E00 this gives 0xE4
    // 0xB8 0x80.
    for (std::uint32_t cp = 0x4E00; cp < 0x4E00 + 300; ++cp) {
        std::string s;
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
        // Each character is added 40 times, so every one of them carries a real count in the
        // tally.
        for (int r = 0; r < 40; ++r) tally.add(dict_index::as_bytes(s));
    }
    Bytes chars;
    tally.choose_for(tally.total())->write_to(chars);
    add(2, "chars", chars);
    // 20 runs of 15 pairs, built from {i + j%3, 1 + (i*j)%7}. For example, i=2, j=4 gives {3, 2}.
    std::vector<std::vector<paircode::Pair>> runs(20);
    for (std::size_t i = 0; i < runs.size(); ++i)
        for (std::size_t j = 0; j < 15; ++j) runs[i].push_back({i + j % 3, 1 + (i * j) % 7});
    std::vector<std::span<const paircode::Pair>> spans(runs.begin(), runs.end());
    Bytes codes;
    // Two codes are written back to back, the second chosen over only the first two runs, so
    // reader 3 must loop over consecutive codes.
    paircode::Code::choose_cost(spans).first.write_to(codes);
    paircode::Code::choose_cost(std::span(spans).first(2)).first.write_to(codes);
    add(3, "header-codes", codes);
}

}  // namespace fuzz

namespace {

// Multiplying by odd 37 modulo 256 hits every byte value exactly once, so any table, whatever its
// symbols, must code all 256 bytes. The ASCII words after them give symbols something to match.
const std::vector<std::uint8_t> TEXT = [] {
    std::vector<std::uint8_t> t;
    for (int i = 0; i < 256; ++i) t.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    const std::string words = "0:abcdefghij 1:klmnopqrstuvwxyz 22:zzzz 333:aaab";
    t.insert(t.end(), words.begin(), words.end());
    return t;
}();

// Round trip: encode TEXT with the table, decode it back, and require the original bytes.
void check_table(const fsst::Table& t) {
    std::vector<std::uint8_t> codes, back;
    t.encoder().encode(TEXT, codes);
    FUZZ_CHECK(fsst::decode(t, codes, back));
    FUZZ_CHECK(back == TEXT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte.
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    fuzz::Bytes again;
    // The selector is taken modulo 4, so every byte picks a reader; for example, 0x05 selects case
    // 1.
    switch (data[0] % 4) {
        case 0: {
            const auto t = fsst::Table::from_bytes(input);
            if (!t) return 0;
            FUZZ_CHECK(t->count() <= fsst::MAX_SYMBOLS);
            t->write_to(again);
            // The length the object reports must equal what it actually writes.
            FUZZ_CHECK(again.size() == t->byte_len());
            check_table(*t);
            break;
        }
        case 1: {
            const auto c = dict_index::Codec::read(input);
            if (!c) return 0;
            c->write_to(again);
            FUZZ_CHECK(again.size() == c->byte_len());
            // Packed codecs carry an alphabet rather than a symbol table, so they get a bit-level
            // round trip instead of check_table.
            if (c->kind == dict_index::Codec::Kind::Packed) {
                // Every byte of the alphabet and extras codes and decodes.
                std::vector<std::uint8_t> bytes(c->alphabet.alphabet.begin(), c->alphabet.alphabet.end());
                bytes.insert(bytes.end(), c->alphabet.extras.begin(), c->alphabet.extras.end());
                std::vector<std::uint8_t> stream;
                dict_index::BitWriter w(stream);
                for (auto b : bytes) c->alphabet.put(w, b);
                // Pads the final partial byte so the reader sees whole bytes.
                w.align();
                dict_index::BitReader r(stream);
                for (auto b : bytes) FUZZ_CHECK(c->alphabet.get(r) == b);
            } else {
                check_table(c->table);
            }
            break;
        }
        case 2: {
            const auto c = CharCode::read(input);
            if (!c) return 0;
            c->write_to(again);
            // This case returns early instead of reaching the final byte comparison, so only the
            // written length is checked against its own claim.
            FUZZ_CHECK(again.size() == c->serialized_len());
            // Varints with superfluous zero groups read, but write shorter.
            const auto reread = CharCode::read(again);
            FUZZ_CHECK(reread && *reread == *c);
            // Every coded character re-codes and decodes; coded keys keep their order.
            std::vector<std::uint8_t> prev, key, coded, back;
            // The stride 1 + count/64 samples about 64 characters. With 300 characters the step is
            // 5 (i = 0, 5, …, 295), and with none the loop does not run.
            for (std::size_t i = 0; i < c->count(); i += 1 + c->count() / 64) {
                const std::uint32_t w = c->characters()[i];
                key.clear();
                // Builds the key from w's bytes, low byte first, dropping high zero bytes but
                // keeping at least one. For w=0 the key is the single byte 0.
                for (std::uint32_t x = w; x != 0 || key.empty(); x >>= 8) key.push_back(static_cast<std::uint8_t>(x));
                coded.clear();
                FUZZ_CHECK(c->encode_key(key, coded));
                back.clear();
                FUZZ_CHECK(c->decode_key(coded, back) && back == key);
                // Characters are visited in increasing index, so their coded keys must ascend
                // strictly under lexicographic comparison.
                FUZZ_CHECK(prev.empty() || prev < coded);
                prev = coded;
                std::uint8_t buf[8];
                const auto [kind, len] = c->probe_into(key, buf);
                FUZZ_CHECK(kind == Probe::Exact && len == coded.size());
            }
            return 0;
        }
        case 3: {
            ByteView rest = input;
            while (!rest.empty()) {
                auto code = paircode::Code::read(rest);
                if (!code) return 0;
                // Each read must consume at least one byte, which guarantees that the loop ends.
                FUZZ_CHECK(code->second.size() < rest.size());
                FUZZ_CHECK(code->first.header_bits() <= paircode::MAX_HEADER);
                again.clear();
                code->first.write_to(again);
                const auto reread = paircode::Code::read(again);
                // A code written alone must read back equal and leave no bytes after it.
                FUZZ_CHECK(reread && reread->first == code->first && reread->second.empty());
                rest = code->second;
            }
            return 0;
        }
    }
    // Reached only by cases 0 and 1: the canonical rewrite must equal the whole input, so an
    // accepted input cannot carry trailing bytes.
    FUZZ_CHECK(again.size() == input.size() && std::equal(again.begin(), again.end(), input.begin()));
    return 0;
}
