// StringIndex's untrusted load over hostile BIX4 blobs. Every input must end
// in an error value, never an internal failure; an index that loads has had
// every reachable node proved (all but the transition index of a large node,
// which only speeds lookups), so its queries may not fail either, and its
// ordered stream must spell UTF-8 keys valued by their ranks.
// The input starts with the control byte of fuzz_common.hpp: bit 0 reseals
// the transducer's CRC-32C so that mutations reach the structural checks.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/extsort.hpp"
#include "string_index/string_index.hpp"
#include "transducer/crc32c.hpp"
#include "fuzz_common.hpp"

using quembrel::StringIndex;
namespace v = quembrel::vandrel;

namespace fuzz {

void write_seeds(SeedWriter& seeds) {
    auto add = [&](const std::string& name, std::vector<std::string> keys) {
        seeds.add_controlled(name, StringIndex::build(std::move(keys)).value().to_bytes());
    };
    add("none", {});
    add("empty-key", {""});
    add("small", {"", "a", "ab", "abc", "b", "café", "東京", "😀"});
    std::vector<std::string> wide;
    for (int i = 1; i < 128; ++i) wide.push_back(std::string(1, static_cast<char>(i)) + "x");
    add("wide", wide);
    for (const std::size_t n : {20, 300, 3000}) add("keys-" + std::to_string(n), seed_keys(n, n));
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz::Control control = fuzz::control_of(data[0]);
    fuzz::Bytes b(data + 1, data + size);
    if (control.reseal && b.size() >= 4 + 36) {
        quembrel::blob::put_u32(b.data() + b.size() - 4, v::mask_checksum(v::crc32c({b.data() + 4, b.size() - 8})));
    }
    // No internal failure may escape the load: it is caught and reported.
    quembrel::Result<StringIndex> loaded = StringIndex::from_shared_untrusted(fuzz::exact_shared(b));
    if (!loaded.ok()) {
        const auto variant = loaded.error().variant();
        FUZZ_CHECK(variant == quembrel::IndexError::Variant::Format || variant == quembrel::IndexError::Variant::Fst);
        return 0;
    }
    const StringIndex& index = loaded.value();
    FUZZ_CHECK(index.to_bytes() == b);
    v::Stream s = v::StreamBuilder(index.transducer()).into_stream();
    std::uint64_t rank = 0;
    for (; rank < 4096; ++rank) {
        auto item = s.next();
        if (!item) break;
        const std::string key(item->first.begin(), item->first.end());
        FUZZ_CHECK(quembrel::extsort::is_utf8(key));
        FUZZ_CHECK(item->second == rank);
        // The 256-byte transition index of a large node is not examined by the
        // load, so a lookup through it may miss; it must still not fail.
        (void)index.id(key);
        const auto walked = quembrel::string_index::rank_walk(index.transducer(), rank);
        FUZZ_CHECK(walked && *walked == key);
    }
    FUZZ_CHECK(rank == 4096 || rank == index.len());
    const auto probes = fuzz::probe_keys(std::span<const std::uint8_t>(b));
    for (std::size_t i = 0; i < probes.size() && i < 24; ++i) {
        const auto [lo, hi] = index.prefix_id_range(probes[i]);
        FUZZ_CHECK(lo <= hi && hi <= index.len());
    }
    return 0;
}
