// The BDA1 loader of DoubleArrayIndex (memory-mapped form: unverified, over the
// bytes in place; verified; copying) over hostile bytes. A loaded index walks
// its own trie, answers every query over probes and texts, and is written back
// and read again.
//
// Input: a control byte (fuzz_common.hpp), then the blob.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/utf8.hpp"
#include "fuzz_common.hpp"
#include "trie/double_array.hpp"

using quembrel::DoubleArrayIndex;
namespace blob = quembrel::blob;
namespace double_array = quembrel::double_array;

namespace {

std::string utf8(std::uint32_t c) {
    std::string s;
    quembrel::utf8::append(s, static_cast<char32_t>(c));
    return s;
}

}  // namespace

namespace fuzz {

void write_seeds(SeedWriter& seeds) {
    auto add = [&](const std::string& name, std::vector<std::string> keys) {
        std::vector<std::string_view> views(keys.begin(), keys.end());
        auto index = DoubleArrayIndex::build(views);
        if (!index.ok()) {
            std::fprintf(stderr, "seed %s does not build: %s\n", name.c_str(), index.error().text().c_str());
            std::exit(1);
        }
        seeds.add_controlled(name, index.value().to_bytes());
    };
    add("empty", {});
    add("empty-key", {""});
    add("a-ab", {"a", "ab"});
    for (const std::size_t n : {3, 50, 400}) add("keys-" + std::to_string(n), seed_keys(n, n));
    // Characters of every UTF-8 length, past U+FFFF included, and the empty key.
    std::vector<std::string> mixed = {""};
    const std::uint32_t chars[] = {'a', 'b', 0xE9, 0x3B1, 0x65E5, 0xFFFD, 0x10000, 0x1F642, 0x10FFFF};
    for (std::size_t i = 0; i < 200; ++i) {
        std::string k;
        for (std::size_t j = 0, x = i; j < 1 + i % 5; ++j, x = x * 7 + 3) k += utf8(chars[x % std::size(chars)]);
        mixed.push_back(std::move(k));
    }
    add("mixed", mixed);
}

}  // namespace fuzz

namespace {

// Each label's character: the first code point the table gives it, or its
// supplementary entry.
std::vector<std::string> label_chars(const DoubleArrayIndex& index) {
    std::map<std::uint16_t, std::uint32_t> first;
    for (std::uint32_t c = index.code_len(); c-- > 0;) {
        const std::uint16_t l = index.label_of(c);
        if (l != 0) first[l] = c;
    }
    for (const auto& e : index.supplementary()) first.emplace(e.label, e.character);
    std::vector<std::string> out(65536);
    for (const auto& [l, c] : first) {
        // Surrogates are not UTF-8; such a label is left unreachable.
        if (c < 0xD800 || c > 0xDFFF) out[l] = utf8(c);
    }
    return out;
}

// Walks the trie from the root through at most `budget` slots, collecting the
// keys it spells (with the id found at each final node) and near misses.
void walk_keys(const DoubleArrayIndex& index, const std::vector<std::string>& chars, std::uint64_t base,
               const std::string& prefix, int depth, std::size_t& budget,
               std::vector<std::pair<std::string, std::uint64_t>>& keys) {
    if (depth > 12) return;
    const std::uint64_t S = index.slot_count();
    for (std::uint32_t l = 1; l < 65536 && budget > 0; ++l) {
        if (base + l >= S) return;
        --budget;
        const std::uint64_t w = index.slot(base + l);
        if (double_array::slot_label(w) != l || chars[l].empty()) continue;
        const std::string key = prefix + chars[l];
        if (double_array::slot_final(w)) keys.emplace_back(key, double_array::slot_id(w));
        if (!double_array::slot_leaf(w)) walk_keys(index, chars, double_array::slot_base(w), key, depth + 1, budget, keys);
    }
}

// Every query over one probe, checked against the others and the key count.
std::optional<std::uint64_t> check_probe(const DoubleArrayIndex& index, const std::string& q) {
    const std::uint64_t n = index.len();
    const auto id = index.id(q);
    FUZZ_CHECK(index.contains(q) == id.has_value());
    if (id) FUZZ_CHECK(*id < n);
    const auto prefixes = index.common_prefix(q);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const auto& p = prefixes[i];
        FUZZ_CHECK(p.id < n);
        FUZZ_CHECK(p.key.data() == q.data() && p.key.size() <= q.size());
        FUZZ_CHECK(i == 0 || p.key.size() > previous);
        FUZZ_CHECK(index.id(p.key) == p.id);
        previous = p.key.size();
    }
    const auto longest = index.longest_prefix(q);
    FUZZ_CHECK(longest.has_value() == !prefixes.empty());
    if (longest) FUZZ_CHECK(*longest == prefixes.back());
    if (id) FUZZ_CHECK(longest && longest->key.size() == q.size() && longest->id == *id);
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz::Control control = fuzz::control_of(data[0]);
    fuzz::Bytes b;
    auto loaded = fuzz::load_controlled<DoubleArrayIndex>(data, size, b, double_array::BDA1);
    if (!loaded.ok()) {
        FUZZ_CHECK(loaded.error().is_format());
        return 0;
    }
    const DoubleArrayIndex& index = loaded.value();
    const std::uint64_t n = index.len();
    FUZZ_CHECK(n == fuzz::header_field(b, double_array::BDA1, "keys"));
    FUZZ_CHECK(index.slot_count() == fuzz::header_field(b, double_array::BDA1, "slots"));
    FUZZ_CHECK(index.serialized_len() == b.size());
    FUZZ_CHECK(!index.has_empty() || index.empty_id() < n);

    // The keys the trie spells, found again by the queries.
    const std::vector<std::string> chars = label_chars(index);
    std::vector<std::pair<std::string, std::uint64_t>> stored;
    std::size_t budget = 200000;
    walk_keys(index, chars, 0, "", 0, budget, stored);
    std::vector<std::string> probes = fuzz::probe_keys(b);
    for (std::size_t i = 0; i < stored.size() && i < 300; ++i) {
        const auto& [key, id] = stored[i];
        FUZZ_CHECK(id < n);
        FUZZ_CHECK(index.id(key) == id);
        probes.push_back(key);
        if (i % 4 == 0) probes.push_back(key + chars[1 % chars.size()] + "x");
    }
    std::vector<std::optional<std::uint64_t>> single;
    for (const std::string& q : probes) single.push_back(check_probe(index, q));
    const std::vector<std::string_view> views(probes.begin(), probes.end());
    FUZZ_CHECK(index.ids_of(views) == single);

    // Occurrences in the probes run together: in bounds, in order, each one a key.
    std::string text;
    for (const std::string& q : probes) text += q;
    if (text.size() > 4096) text.resize(4096);
    const auto found = index.occurrences(text);
    std::uint64_t last_start = 0, last_end = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& o = found[i];
        FUZZ_CHECK(o.id < n && o.start < o.end);
        FUZZ_CHECK(i == 0 || o.start > last_start || (o.start == last_start && o.end > last_end));
        last_start = o.start;
        last_end = o.end;
    }

    // Written back, the same bytes; read again (verified where the checksum holds).
    const auto written = index.to_bytes();
    FUZZ_CHECK(written == b);
    auto again = DoubleArrayIndex::from_shared(quembrel::SharedBytes::copy_of(written), false);
    FUZZ_CHECK(again.ok());
    if (control.loader != fuzz::Loader::Unverified) FUZZ_CHECK(DoubleArrayIndex::from_bytes(written).ok());
    for (std::size_t i = 0; i < probes.size(); ++i) FUZZ_CHECK(again.value().id(probes[i]) == single[i]);
    return 0;
}
