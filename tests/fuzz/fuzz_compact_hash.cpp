// The BCH8 loader of CompactHashIndex (unverified, verified, copying) over
// hostile bytes; a loaded index answers lookups one by one and in batches,
// reads fingerprints at every slot, and is written back and read again.
//
// Input: a control byte (fuzz_common.hpp), then the blob.
#include <algorithm>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hashing/compact_hash.hpp"
#include "fuzz_common.hpp"

using quembrel::CompactHashIndex;
namespace blob = quembrel::blob;
namespace compact_hash = quembrel::compact_hash;
using Pair = CompactHashIndex::KeyPair;

namespace fuzz {

namespace {

// The pairs of n keys; every `every`-th pair (when given) repeats the first
// word of the pair before it, so the side table is not empty.
std::vector<Pair> seed_pairs(std::size_t n, std::size_t every) {
    std::vector<Pair> pairs;
    for (const auto& k : seed_keys(n, n + 11)) {
        Pair p = quembrel::hash::hash_pair(k);
        if (every != 0 && !pairs.empty() && pairs.size() % every == 0) p.h1 = pairs.back().h1;
        pairs.push_back(p);
    }
    return pairs;
}

void add(SeedWriter& seeds, const std::string& name, quembrel::Result<CompactHashIndex> index) {
    if (!index.ok()) {
        std::fprintf(stderr, "seed %s does not build: %s\n", name.c_str(), index.error().text().c_str());
        std::exit(1);
    }
    seeds.add_controlled(name, index.value().to_bytes());
}

}  // namespace

void write_seeds(SeedWriter& seeds) {
    for (const std::uint32_t w : {1u, 7u, 8u, 12u, 16u, 32u, 33u, 64u}) {
        const std::string width = "-w" + std::to_string(w);
        add(seeds, "empty" + width, CompactHashIndex::build_from_pairs({}, w));
        for (const std::size_t n : {1, 10, 300}) {
            add(seeds, "keys-" + std::to_string(n) + width, CompactHashIndex::build_from_pairs(seed_pairs(n, 0), w));
        }
        add(seeds, "side-table-40" + width, CompactHashIndex::build_from_pairs(seed_pairs(40, 6), w));
    }
    add(seeds, "keys-3000-w8", CompactHashIndex::build_from_pairs(seed_pairs(3000, 0), 8));
    add(seeds, "side-table-700-w8", CompactHashIndex::build_from_pairs(seed_pairs(700, 9), 8));
}

}  // namespace fuzz

namespace {

using Match = CompactHashIndex::Match;

// The side table searched plainly: the first entry of the pair in table order.
std::optional<std::uint32_t> reference_side(const CompactHashIndex& index, std::uint64_t h1, std::uint64_t h2) {
    for (const auto& e : index.side()) {
        if (e.h1 == h1 && e.h2 == h2) return e.id;
    }
    return std::nullopt;
}

// Field `slot` read bit by bit: whether it lies wholly inside the table and
// equals the low w bits of h2.
bool reference_fp(const CompactHashIndex& index, std::uint64_t slot, std::uint64_t h2) {
    const std::uint32_t w = index.fingerprint_bits();
    const auto table = index.fingerprint_table();
    unsigned __int128 first = static_cast<unsigned __int128>(slot) * w;
    if (first + w > static_cast<unsigned __int128>(table.size()) * 8) return false;
    std::uint64_t field = 0;
    for (std::uint32_t k = 0; k < w; ++k) {
        const auto bit = static_cast<std::uint64_t>(first + k);
        field |= std::uint64_t{(table[bit / 8] >> (bit % 8)) & 1u} << k;
    }
    return field == (h2 & compact_hash::fp_mask(w));
}

bool same(const Match& a, const Match& b) { return a.matched == b.matched && a.id == b.id; }

Match check_pair(const CompactHashIndex& index, const quembrel::hash::HashPair& k) {
    const std::uint64_t n = index.key_count();
    const Match m = index.lookup(k);
    if (m.matched) FUZZ_CHECK(m.id < n);
    const auto side = index.side_lookup(k.h1, k.h2);
    FUZZ_CHECK(side == reference_side(index, k.h1, k.h2));
    if (side) {
        FUZZ_CHECK(*side < n && m.matched && m.id == *side);
    } else if (index.mphf()) {
        const std::uint64_t slot = index.mphf()->index(k.h1);
        FUZZ_CHECK(m.id == static_cast<std::uint32_t>(slot) && m.matched == reference_fp(index, slot, k.h2));
    } else {
        FUZZ_CHECK(!m.matched && m.id == 0);
    }
    return m;
}

std::vector<Match> check_all(const CompactHashIndex& index, const std::vector<std::string>& probes) {
    const std::uint64_t n = index.key_count();
    std::vector<Match> single;
    for (const auto& k : probes) {
        const Match m = check_pair(index, quembrel::hash::hash_pair(k));
        FUZZ_CHECK(same(index.id_with_side(k), m));
        FUZZ_CHECK(index.contains(k) == m.matched);
        const std::uint32_t unchecked = index.id_unchecked(k);
        FUZZ_CHECK(n == 0 ? unchecked == 0 : unchecked < n);
        single.push_back(m);
    }
    const std::vector<std::string_view> views(probes.begin(), probes.end());
    const std::vector<Match> batch = index.ids_of_with(views);
    FUZZ_CHECK(batch.size() == single.size());
    for (std::size_t i = 0; i < single.size(); ++i) FUZZ_CHECK(same(batch[i], single[i]));
    return single;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::Bytes b;
    auto loaded = fuzz::load_controlled<CompactHashIndex>(data, size, b, compact_hash::BCH8);
    if (!loaded.ok()) {
        FUZZ_CHECK(loaded.error().is_format());
        return 0;
    }
    const CompactHashIndex& index = loaded.value();
    const std::uint64_t n = index.key_count();
    const std::uint32_t w = index.fingerprint_bits();
    const std::uint64_t m = n - index.side_entries();
    FUZZ_CHECK(n == fuzz::header_field(b, compact_hash::BCH8, "keys"));
    FUZZ_CHECK(w == fuzz::header_field(b, compact_hash::BCH8, "fingerprint_bits") && w >= 1 && w <= 64);
    FUZZ_CHECK(index.side_entries() == fuzz::header_field(b, compact_hash::BCH8, "side_entries"));
    FUZZ_CHECK(index.side_entries() < n || n == 0);
    FUZZ_CHECK((index.mphf() != nullptr) == (n != 0));
    if (index.mphf()) FUZZ_CHECK(index.mphf()->key_count() == m);
    FUZZ_CHECK(index.fingerprint_table().size() == (m * w + 7) / 8);
    fuzz::touch(index.fingerprint_table().data(), index.fingerprint_table().size());

    // Fingerprint reads at every slot and past the table.
    const std::vector<std::uint64_t> hashes = fuzz::probe_hashes(b, 16);
    const std::uint64_t walk = std::min<std::uint64_t>(m + 3, 4096);
    for (std::uint64_t slot = 0; slot < walk; ++slot) {
        const std::uint64_t h2 = hashes[slot % hashes.size()];
        FUZZ_CHECK(index.fp_matches(slot, h2) == index.fp_matches_wide(slot, h2));
        FUZZ_CHECK(index.fp_matches(slot, h2) == reference_fp(index, slot, h2));
        // The stored field itself matches.
        if (slot < m) {
            std::uint64_t field = 0;
            for (std::uint32_t k = 0; k < w; ++k) {
                const std::uint64_t bit = slot * w + k;
                field |= std::uint64_t{(index.fingerprint_table()[bit / 8] >> (bit % 8)) & 1u} << k;
            }
            FUZZ_CHECK(index.fp_matches(slot, field) && index.fp_matches(slot, field | ~compact_hash::fp_mask(w)));
        }
    }
    // Slots past the last field may still read the zero bits that pad the
    // last byte; these lie wholly outside any table.
    for (const std::uint64_t slot : {~std::uint64_t{0}, ~std::uint64_t{0} / 8, std::uint64_t{1} << 61}) {
        FUZZ_CHECK(!index.fp_matches(slot, 0) && !index.fp_matches(slot, ~std::uint64_t{0}));
    }
    // Every side entry is found through the table.
    for (const auto& e : index.side()) {
        FUZZ_CHECK(index.side_lookup(e.h1, e.h2).has_value());
        FUZZ_CHECK(check_pair(index, {e.h1, e.h2}).matched);
    }
    for (const std::uint64_t h : hashes) check_pair(index, {h, ~h});

    const std::vector<std::string> probes = fuzz::probe_keys(b);
    const std::vector<Match> answers = check_all(index, probes);

    // Written back, the blob loads again, verified, with the same answers.
    const fuzz::Bytes written = index.to_bytes();
    FUZZ_CHECK(written.size() == index.serialized_len());
    auto again = CompactHashIndex::from_bytes(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().key_count() == n && again.value().fingerprint_bits() == w);
    const std::vector<Match> reread = check_all(again.value(), probes);
    for (std::size_t i = 0; i < answers.size(); ++i) FUZZ_CHECK(same(reread[i], answers[i]));
    return 0;
}
