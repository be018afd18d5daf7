// StringIndex over hostile BIX4 blobs: the trusted and verified loads (which
// decode no node beyond the verified load's two descents), then the rank
// queries and streams on what loads. Neither load proves the nodes, so a
// query may stop with an internal failure; nothing may read outside the blob.
// The input starts with the control byte of fuzz_common.hpp: bit 0 reseals
// the transducer's CRC-32C, bits 1-2 choose trusted, verified or copying.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

namespace {

template <class F>
void guarded(F&& read) {
    try {
        read();
    } catch (const quembrel::InternalFailure&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz::Control control = fuzz::control_of(data[0]);
    fuzz::Bytes b(data + 1, data + size);
    if (control.reseal && b.size() >= 4 + 36) {
        quembrel::blob::put_u32(b.data() + b.size() - 4, v::mask_checksum(v::crc32c({b.data() + 4, b.size() - 8})));
    }
    quembrel::Result<StringIndex> loaded = quembrel::IndexError::format("not loaded");
    try {
        loaded = control.loader == fuzz::Loader::Copying
                     ? StringIndex::from_bytes(b)
                     : StringIndex::from_shared(fuzz::exact_shared(b), control.loader == fuzz::Loader::Verified);
    } catch (const quembrel::InternalFailure&) {
        // The verified load's two descents read nodes the checksum vouched for.
        FUZZ_CHECK(control.loader != fuzz::Loader::Unverified);
        return 0;
    }
    if (!loaded.ok()) {
        const auto variant = loaded.error().variant();
        FUZZ_CHECK(variant == quembrel::IndexError::Variant::Format || variant == quembrel::IndexError::Variant::Fst);
        return 0;
    }
    const StringIndex& index = loaded.value();
    FUZZ_CHECK(index.serialized_len() == b.size());
    FUZZ_CHECK(index.to_bytes() == b);
    FUZZ_CHECK(index.root() < index.transducer().size());
    const auto probes = fuzz::probe_keys(std::span<const std::uint8_t>(b));
    for (std::size_t i = 0; i < probes.size() && i < 24; ++i) {
        const std::string& p = probes[i];
        guarded([&] { (void)index.id(p); });
        guarded([&] { (void)index.rank_of_first_ge(p); });
        guarded([&] {
            const auto [lo, hi] = index.prefix_id_range(p);
            FUZZ_CHECK(lo <= hi);
        });
        guarded([&] {
            auto walk = index.prefix_iter(p);
            for (auto& [k, id] : quembrel::string_index::take(walk, 64)) fuzz::touch(k);
        });
        guarded([&] {
            auto walk = index.subsequence_iter(p);
            for (auto& [k, id] : quembrel::string_index::take(walk, 64)) fuzz::touch(k);
        });
        guarded([&] { (void)index.common_prefix(p); });
        guarded([&] { (void)index.longest_prefix(p); });
        guarded([&] { (void)index.occurrences(p.substr(0, 64)); });
        guarded([&] { (void)index.successor(p); });
        guarded([&] { (void)index.predecessor(p); });
        guarded([&] {
            const std::string& hi = probes[(i + 1) % probes.size()];
            for (auto& [k, id] : index.range(p, hi, 64)) fuzz::touch(k);
            (void)index.range_count(p, hi);
        });
    }
    for (const std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, index.len() / 2, index.len() - 1, index.len()}) {
        guarded([&] {
            if (auto k = quembrel::string_index::rank_walk(index.transducer(), r)) fuzz::touch(*k);
        });
    }
    guarded([&] {
        v::Stream s = v::StreamBuilder(index.transducer()).into_stream();
        for (int i = 0; i < 2048; ++i) {
            auto item = s.next();
            if (!item) break;
            fuzz::touch(item->first.data(), item->first.size());
        }
    });
    return 0;
}
