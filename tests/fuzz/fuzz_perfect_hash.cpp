// The BMP8 loader of PerfectHashIndex (unverified, verified, copying) over
// hostile bytes; a loaded index answers lookups, reverse lookups and batches,
// and is written back and read again.
//
// Input: a control byte (fuzz_common.hpp), then the blob.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"

using quembrel::PerfectHashIndex;
namespace blob = quembrel::blob;
namespace perfect_hash = quembrel::perfect_hash;

namespace fuzz {

namespace {

void add(SeedWriter& seeds, const std::string& name, quembrel::Result<PerfectHashIndex> index) {
    if (!index.ok()) {
        std::fprintf(stderr, "seed %s does not build: %s\n", name.c_str(), index.error().text().c_str());
        std::exit(1);
    }
    const auto bytes = index.value().to_bytes();
    seeds.add_controlled(name, bytes.value());
}

// An index whose side table is not empty: real 64-bit collisions cannot be
// found, so some keys are given the first word of the key before them.
quembrel::Result<PerfectHashIndex> with_side_table(std::size_t n, bool fingerprints) {
    std::vector<std::string> keys = seed_keys(n, 77);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string_view> views(keys.begin(), keys.end());
    std::vector<std::uint64_t> words;
    std::vector<std::uint8_t> fps;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto h = quembrel::hash::hash_pair(keys[i]);
        words.push_back(i % 5 == 4 ? words.back() : h.h1);
        fps.push_back(static_cast<std::uint8_t>(h.h2));
        total += keys[i].size();
    }
    return PerfectHashIndex::build_with_collisions(views, words, fingerprints ? &fps : nullptr, total);
}

}  // namespace

void write_seeds(SeedWriter& seeds) {
    for (const bool fp : {false, true}) {
        const std::string tag = fp ? "-fp" : "";
        for (const std::size_t n : {0, 1, 3, 50, 300, 2000}) {
            add(seeds, "keys-" + std::to_string(n) + tag, PerfectHashIndex::build_with(seed_keys(n, n), fp));
        }
        // Keys long enough that the arena needs its overflow table.
        add(seeds, "long-keys" + tag, PerfectHashIndex::build_with(seed_keys(40, 5, 120), fp));
        add(seeds, "side-table-12" + tag, with_side_table(12, fp));
        add(seeds, "side-table-400" + tag, with_side_table(400, fp));
    }
    // Stored bytes that are not text, and the empty key.
    std::vector<std::string> odd = {"", std::string("\xff\xfe\x00", 3), "\xc3\x28", "plain"};
    add(seeds, "odd-bytes", PerfectHashIndex::build_with(odd, true));
}

}  // namespace fuzz

namespace {

// The lookup read plainly: the key's slot when its fingerprint byte (if kept)
// and stored key match, else the first side entry of its first word, in table
// order, whose stored key matches.
std::optional<std::uint32_t> reference_id(const PerfectHashIndex& index, std::string_view k) {
    const auto h = quembrel::hash::hash_pair(k);
    if (index.mphf()) {
        const std::uint64_t s = index.mphf()->index(h.h1);
        if (s < index.len()) {
            const auto& arena = index.arena();
            const bool fp_ok = !arena.has_per_key_bytes() || arena.per_key_byte(s) == static_cast<std::uint8_t>(h.h2);
            const auto stored = arena.entry(s);
            if (fp_ok && stored && *stored == k) return static_cast<std::uint32_t>(s);
        }
    }
    for (const auto& e : index.side()) {
        if (e.first_word != h.h1) continue;
        const auto stored = index.key_bytes(e.id);
        if (stored && *stored == k) return e.id;
    }
    return std::nullopt;
}

// Every single-key read over one probe, checked against what the index promises
// whatever its bytes: a found id names a stored key equal to the probe.
std::optional<std::uint32_t> check_key(const PerfectHashIndex& index, std::string_view k) {
    const std::uint64_t n = index.len();
    const auto id = index.id_with_side(k);
    FUZZ_CHECK(id == reference_id(index, k));
    FUZZ_CHECK(index.contains(k) == id.has_value());
    FUZZ_CHECK(index.id(k) == id);
    if (id) {
        FUZZ_CHECK(*id < n);
        const auto stored = index.key_bytes(*id);
        FUZZ_CHECK(stored && *stored == k);
    }
    const auto side = index.side_lookup(quembrel::hash::hash_pair(k).h1, k);
    if (side) {
        FUZZ_CHECK(*side < n);
        const auto stored = index.key_bytes(*side);
        FUZZ_CHECK(stored && *stored == k);
    }
    const std::uint32_t unchecked = index.id_unchecked(k);
    FUZZ_CHECK(n == 0 ? unchecked == 0 : unchecked < n);
    return id;
}

std::vector<std::optional<std::uint32_t>> check_all(const PerfectHashIndex& index,
                                                    const std::vector<std::string>& probes) {
    std::vector<std::optional<std::uint32_t>> single;
    for (const auto& k : probes) single.push_back(check_key(index, k));
    const std::vector<std::string_view> views(probes.begin(), probes.end());
    FUZZ_CHECK(index.ids_of(views) == single);
    FUZZ_CHECK(index.ids_of({}).empty());
    return single;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::Bytes b;
    auto loaded = fuzz::load_controlled<PerfectHashIndex>(data, size, b, perfect_hash::BMP8);
    if (!loaded.ok()) {
        FUZZ_CHECK(loaded.error().is_format());
        return 0;
    }
    const PerfectHashIndex& index = loaded.value();
    const std::uint64_t n = index.len();
    FUZZ_CHECK(n == fuzz::header_field(b, perfect_hash::BMP8, "keys"));
    FUZZ_CHECK(index.side().size() == fuzz::header_field(b, perfect_hash::BMP8, "side_entries"));
    FUZZ_CHECK(index.arena().len() == n);
    FUZZ_CHECK((index.mphf() != nullptr) == (n != 0));
    if (index.mphf()) FUZZ_CHECK(index.mphf()->key_count() == n - index.side().size());

    // Probes: pieces of the input, the stored keys and their near misses.
    std::vector<std::string> probes = fuzz::probe_keys(b);
    const std::uint64_t walk = std::min<std::uint64_t>(n, 200);
    for (std::uint64_t i = 0; i < walk; ++i) {
        const auto stored = index.key_bytes(static_cast<std::uint32_t>(i));
        const auto text = index.key(static_cast<std::uint32_t>(i));
        if (text) FUZZ_CHECK(stored && *stored == *text);
        if (!stored) continue;
        fuzz::touch(*stored);
        probes.emplace_back(*stored);
        if (i % 4 == 0) {
            probes.push_back(std::string(*stored) + "x");
            if (!stored->empty()) probes.emplace_back(stored->substr(0, stored->size() - 1));
        }
    }
    for (const std::uint64_t id : {n, n + 1, std::uint64_t{0xFFFFFFFFu}}) {
        if (id <= 0xFFFFFFFFu) FUZZ_CHECK(!index.key(static_cast<std::uint32_t>(id)) && !index.key_bytes(static_cast<std::uint32_t>(id)));
    }
    const auto answers = check_all(index, probes);

    // Written back, the blob loads again, verified, with the same answers.
    const auto written = index.to_bytes();
    FUZZ_CHECK(written.ok());
    FUZZ_CHECK(written.value().size() == index.serialized_len());
    auto again = PerfectHashIndex::from_bytes(written.value());
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().len() == n);
    FUZZ_CHECK(again.value().has_fingerprints() == index.has_fingerprints());
    FUZZ_CHECK(check_all(again.value(), probes) == answers);
    return 0;
}
