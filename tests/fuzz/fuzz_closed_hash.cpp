// The BCL2 loader of ClosedHashIndex over hostile bytes; a loaded index
// answers lookups one by one and in batches, and is written back and read
// again. The loader always checks both checksums, so the control byte's
// reseal bit is what lets mutations reach the structural checks.
//
// Input: a control byte (fuzz_common.hpp; only bit 0 is used), then the blob.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hashing/closed_hash.hpp"
#include "fuzz_common.hpp"

using quembrel::ClosedHashIndex;
namespace blob = quembrel::blob;
namespace closed_hash = quembrel::closed_hash;
using Pair = ClosedHashIndex::KeyPair;

namespace fuzz {

namespace {

// The pairs of n keys; every `every`-th pair (when given) repeats the first
// word of the pair before it, so the side table is not empty.
std::vector<Pair> seed_pairs(std::size_t n, std::size_t every) {
    std::vector<Pair> pairs;
    for (const auto& k : seed_keys(n, n + 13)) {
        Pair p = quembrel::hash::hash_pair(k);
        if (every != 0 && !pairs.empty() && pairs.size() % every == 0) p.h1 = pairs.back().h1;
        pairs.push_back(p);
    }
    return pairs;
}

void add(SeedWriter& seeds, const std::string& name, quembrel::Result<ClosedHashIndex> index) {
    if (!index.ok()) {
        std::fprintf(stderr, "seed %s does not build: %s\n", name.c_str(), index.error().text().c_str());
        std::exit(1);
    }
    const fuzz::Bytes blob = index.value().to_bytes();
    for (const bool reseal : {true, false}) {
        Bytes b{static_cast<std::uint8_t>(reseal ? 1 : 0)};
        b.insert(b.end(), blob.begin(), blob.end());
        seeds.add(name + (reseal ? "-r" : ""), b);
    }
}

}  // namespace

void write_seeds(SeedWriter& seeds) {
    add(seeds, "empty", ClosedHashIndex::build_from_pairs({}));
    for (const std::size_t n : {1, 2, 10, 300, 3000}) {
        add(seeds, "keys-" + std::to_string(n), ClosedHashIndex::build_from_pairs(seed_pairs(n, 0)));
    }
    add(seeds, "side-table-40", ClosedHashIndex::build_from_pairs(seed_pairs(40, 6)));
    add(seeds, "side-table-700", ClosedHashIndex::build_from_pairs(seed_pairs(700, 9)));
}

}  // namespace fuzz

namespace {

// Whatever the bytes, an answer is an id below the key count (0 when empty).
void check_id(std::uint32_t id, std::uint64_t n) { FUZZ_CHECK(n == 0 ? id == 0 : id < n); }

// The lookup read plainly: the first side entry of the pair in table order,
// else the slot of h1 (0 without a perfect hash).
std::uint32_t reference_lookup(const ClosedHashIndex& index, const quembrel::hash::HashPair& k) {
    for (const auto& e : index.side()) {
        if (e.h1 == k.h1 && e.h2 == k.h2) return e.id;
    }
    return index.mphf() ? static_cast<std::uint32_t>(index.mphf()->index(k.h1)) : 0;
}

std::vector<std::uint32_t> check_all(const ClosedHashIndex& index, const std::vector<std::string>& probes) {
    const std::uint64_t n = index.key_count();
    std::vector<std::uint32_t> single;
    for (const auto& k : probes) {
        const std::uint32_t id = index.id_with_side(k);
        check_id(id, n);
        FUZZ_CHECK(index.lookup(quembrel::hash::hash_pair(k)) == id);
        FUZZ_CHECK(reference_lookup(index, quembrel::hash::hash_pair(k)) == id);
        single.push_back(id);
    }
    const std::vector<std::string_view> views(probes.begin(), probes.end());
    FUZZ_CHECK(index.ids_of_with(views) == single);
    return single;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::Bytes b(data + 1, data + size);
    if (data[0] & 1) fuzz::reseal_index(b, closed_hash::BCL2);
    // An exact-size copy: the loader must not look past the blob's end.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size()]);
    std::copy(b.begin(), b.end(), exact.get());
    auto loaded = ClosedHashIndex::from_bytes(std::span<const std::uint8_t>(exact.get(), b.size()));
    if (!loaded.ok()) {
        FUZZ_CHECK(loaded.error().is_format());
        return 0;
    }
    const ClosedHashIndex& index = loaded.value();
    const std::uint64_t n = index.key_count();
    FUZZ_CHECK(n == fuzz::header_field(b, closed_hash::BCL2, "keys"));
    FUZZ_CHECK(index.side_entries() == fuzz::header_field(b, closed_hash::BCL2, "side_entries"));
    FUZZ_CHECK(index.side_entries() < n || n == 0);
    FUZZ_CHECK((index.mphf() != nullptr) == (n != 0));
    if (index.mphf()) FUZZ_CHECK(index.mphf()->key_count() == n - index.side_entries());

    for (const std::uint64_t h : fuzz::probe_hashes(b, 64)) {
        check_id(index.slot_for(h), n);
        check_id(index.lookup({h, ~h}), n);
        FUZZ_CHECK(index.lookup({h, ~h}) == reference_lookup(index, {h, ~h}));
    }
    for (const auto& e : index.side()) {
        const std::uint32_t id = index.lookup({e.h1, e.h2});
        check_id(id, n);
        FUZZ_CHECK(id == reference_lookup(index, {e.h1, e.h2}));
    }

    const std::vector<std::string> probes = fuzz::probe_keys(b);
    const std::vector<std::uint32_t> answers = check_all(index, probes);

    // Written back, the blob loads again with the same answers.
    const fuzz::Bytes written = index.to_bytes();
    FUZZ_CHECK(written.size() == index.serialized_len());
    auto again = ClosedHashIndex::from_bytes(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().key_count() == n);
    FUZZ_CHECK(check_all(again.value(), probes) == answers);
    return 0;
}
