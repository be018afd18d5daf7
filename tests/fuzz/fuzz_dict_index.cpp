// The BDX3/BDX4 loader of DictIndex (unverified, verified, copying) over
// hostile bytes; a loaded dictionary reads every head, splits its entries by
// run, checks its layout, and is written back and read again. Whatever loads
// (unverified blobs skip the layout check) is queried: keys by id, lookups,
// short walks, lower bounds and prefixes, before and after the microblock
// route words exist; a crafted blob may give wrong answers, never a read
// outside its bytes, and the batched lookups answer as the single one.
//
// Input: a control byte (fuzz_common.hpp), then the blob.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dict/batch_lookup.hpp"
#include "dict/dict_index.hpp"
#include "storage/utf8.hpp"
#include "fuzz_common.hpp"

using quembrel::DictIndex;
namespace blob = quembrel::blob;
namespace dict_index = quembrel::dict_index;

namespace fuzz {

namespace {

void add(SeedWriter& seeds, const std::string& name, const std::vector<std::string>& keys, std::uint64_t block) {
    auto index = DictIndex::build_with_block(keys, block);
    auto bytes = index.ok() ? index.value().to_blob() : quembrel::Result<Bytes>(std::move(index).error());
    if (!bytes.ok()) {
        std::fprintf(stderr, "seed %s does not build: %s\n", name.c_str(), bytes.error().text().c_str());
        std::exit(1);
    }
    seeds.add_controlled(name, bytes.value());
}

// Keys of two and three bytes per character, so the character code is chosen.
std::vector<std::string> coded_keys(std::size_t n) {
    std::vector<std::string> keys;
    std::uint64_t x = 5;
    for (std::size_t i = 0; i < n; ++i) {
        std::string k;
        for (int c = 0; c < 1 + static_cast<int>(i % 5); ++c) {
            x = quembrel::mphf::splitmix(x);
            const std::uint32_t cp = 0x4E00 + static_cast<std::uint32_t>(x % 300);
            k += static_cast<char>(0xE0 | cp >> 12);
            k += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            k += static_cast<char>(0x80 | (cp & 0x3F));
        }
        keys.push_back(std::move(k));
    }
    return keys;
}

}  // namespace

void write_seeds(SeedWriter& seeds) {
    add(seeds, "empty", {}, 256);
    add(seeds, "one", {"hello"}, 256);
    add(seeds, "two", {"a", "b"}, 256);
    for (const std::uint64_t block : {1, 4, 16, 33, 256}) {
        add(seeds, "keys-300-b" + std::to_string(block), seed_keys(300, 7), block);
    }
    add(seeds, "coded-2000-b64", coded_keys(2000), 64);
}

}  // namespace fuzz

namespace {

// The checksums recomputed when the header is all there, so mutations reach
// the field and section checks.
void reseal(fuzz::Bytes& b) {
    if (b.size() < dict_index::HEADER_BYTES) return;
    blob::put_u64(b.data() + dict_index::BDX3.field("payload_checksum").offset,
                  blob::hash_block(b.data() + dict_index::HEADER_BYTES, b.size() - dict_index::HEADER_BYTES));
    blob::seal_header(b.data(), dict_index::BDX3.checked_len());
}

// The batched lookups against the single one, key by key, in both forms:
// text, and bytes (where a character-coded dictionary finds no key that is
// not UTF-8).
void compare_batches(const DictIndex& d, const std::vector<std::string>& probes) {
    const std::vector<std::string_view> views(probes.begin(), probes.end());
    const auto text = dict_index::ids_of(d, views);
    std::vector<std::uint64_t> bytes(views.size());
    dict_index::ids_into(d, views.size(), [&views](std::size_t i) { return views[i]; }, std::span<std::uint64_t>(bytes),
                         true);
    FUZZ_CHECK(text.size() == probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const auto at = d.locate_query(probes[i]);
        const std::uint64_t single = at.found ? at.position : dict_index::ABSENT;
        FUZZ_CHECK(text[i].value_or(dict_index::ABSENT) == single);
        const bool text_only = d.char_code.has_value() && !quembrel::utf8::is_valid(probes[i]);
        FUZZ_CHECK(bytes[i] == (text_only ? dict_index::ABSENT : single));
    }
}

// Queries whose answers are checked only against each other: a found key's
// id is the id it was decoded from only when the blob is sound.
void query(const DictIndex& d, const fuzz::Bytes& b) {
    const std::uint64_t n = d.key_count();
    std::vector<std::string> probes = {"", "a", "\xe4\xb8\x80", std::string(140, 'x')};
    for (std::size_t at = 0; at + 1 < b.size() && probes.size() < 12; at += 1 + b.size() / 8) {
        probes.emplace_back(reinterpret_cast<const char*>(b.data() + at), std::min<std::size_t>(b.size() - at, 1 + b[at] % 24));
    }
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(n, 40); ++i) ids.push_back(i);
    if (n > 0) ids.insert(ids.end(), {n - 1, n / 2, n / 2 + 1, n});
    for (const std::uint64_t i : ids) {
        auto k = d.key(i);
        if (k) probes.push_back(*k);
    }
    for (const std::string& p : probes) {
        const auto at = d.locate_query(p);
        FUZZ_CHECK(at.position <= n);
        FUZZ_CHECK(d.lower_bound(p) == at.position);
        const auto range = d.prefix_id_range(p);
        FUZZ_CHECK(range.first <= range.second);
        FUZZ_CHECK(d.prefix(p, 3).size() <= 3);
        if (const auto s = d.successor(p)) fuzz::touch(s->first);
        if (const auto longest = d.longest_prefix(p)) fuzz::touch(longest->first);
    }
    compare_batches(d, probes);
    const auto keys = d.keys_of(ids);
    FUZZ_CHECK(keys.size() == ids.size());
    auto walk = d.iter_from(n / 3);
    for (int step = 0; step < 40; ++step) {
        const auto pair = walk.next();
        if (!pair) break;
        FUZZ_CHECK(pair->second < n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz::Control control = fuzz::control_of(data[0]);
    fuzz::Bytes b;
    auto loaded = fuzz::load_controlled_with<DictIndex>(data, size, b, reseal);
    if (!loaded.ok()) {
        FUZZ_CHECK(loaded.error().is_format());
        return 0;
    }
    const DictIndex& d = loaded.value();
    const std::uint64_t blocks = d.blocks();
    FUZZ_CHECK(d.key_count() == blob::get_u64(b.data() + 4));
    FUZZ_CHECK(d.head_words.size() == blocks);
    FUZZ_CHECK(d.tables.size() == d.header_codes.size() && !d.tables.empty());
    fuzz::touch(d.heads.data(), d.heads.size());
    fuzz::touch(d.entries.data(), d.entries.size());
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const auto h = d.head(i);
        fuzz::touch(h.data(), h.size());
    }
    const quembrel::SectionBytes s = d.sections();
    fuzz::touch(&s, sizeof s);
    const bool laid_out = d.check_layout().ok();
    query(d, b);
    d.route_microblocks();
    query(d, b);
    if (control.loader != fuzz::Loader::Unverified) FUZZ_CHECK(laid_out);

    // Written back (the parsed sections in their canonical form), the blob
    // loads verified exactly when its layout holds, and writes itself again.
    auto written = d.to_blob();
    FUZZ_CHECK(written.ok());
    FUZZ_CHECK(written.value().size() == d.serialized_len());
    auto again = DictIndex::from_bytes(written.value());
    FUZZ_CHECK(again.ok() == laid_out);
    if (laid_out) {
        FUZZ_CHECK(again.value().head_words == d.head_words);
        FUZZ_CHECK(again.value().to_blob().value() == written.value());
    }
    return 0;
}
