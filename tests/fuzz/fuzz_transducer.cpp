// vandrel::Fst::open over hostile bytes, then every read a caller can make of
// what opens: the checksum check, a walk of the whole ordered stream, exact
// lookups and bounded streams around probe keys, and a fuzzy search. The input
// is the transducer itself (its checksum is not needed to open it). A crafted
// transducer may stop a read with an internal failure; nothing else may go
// wrong, and no read may leave the bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transducer/builder.hpp"
#include "transducer/fst.hpp"
#include "transducer/levenshtein.hpp"
#include "fuzz_common.hpp"

namespace v = quembrel::vandrel;

namespace fuzz {

namespace {

Bytes build(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto b = v::Builder::memory();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!b.insert(keys[i], i).ok()) fail("seed keys are sorted and distinct");
    }
    return std::move(b).into_inner().value();
}

}  // namespace

void write_seeds(SeedWriter& seeds) {
    seeds.add("none", build({}));
    seeds.add("empty-key", build({""}));
    seeds.add("small", build({"", "a", "ab", "abc", "b", "café", "東京", "😀"}));
    std::vector<std::string> wide;
    for (int i = 0; i < 256; ++i) wide.push_back(std::string(1, static_cast<char>(i)) + "x");
    seeds.add("wide-256", build(wide));
    wide.resize(40);
    seeds.add("wide-40", build(wide));
    for (const std::size_t n : {20, 300, 3000}) seeds.add("keys-" + std::to_string(n), build(seed_keys(n, n)));
    // The same nodes as a version 1 and 2 transducer: no checksum.
    for (const std::uint64_t version : {1u, 2u}) {
        Bytes b = build(seed_keys(50, 3));
        quembrel::blob::put_u64(b.data(), version);
        b.resize(b.size() - 4);
        seeds.add("v" + std::to_string(version), b);
    }
}

}  // namespace fuzz

namespace {

std::span<const std::uint8_t> as_span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs one read; an internal failure ends it, anything else escapes.
template <class F>
void guarded(F&& read) {
    try {
        read();
    } catch (const quembrel::InternalFailure&) {
    }
}

void walk(v::Stream s, std::size_t cap) {
    for (std::size_t i = 0; i < cap; ++i) {
        auto item = s.next();
        if (!item) return;
        fuzz::touch(item->first.data(), item->first.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto opened = v::Fst::open(fuzz::exact_shared(input));
    if (!opened.ok()) {
        FUZZ_CHECK(opened.error().variant() == quembrel::IndexError::Variant::Fst);
        return 0;
    }
    const v::Fst& f = opened.value();
    FUZZ_CHECK(f.size() == size && f.version() >= 1 && f.version() <= 3);
    (void)f.verify();
    guarded([&] { walk(v::StreamBuilder(f).into_stream(), 4096); });
    const auto probes = fuzz::probe_keys(input);
    for (std::size_t i = 0; i < probes.size() && i < 24; ++i) {
        const std::string& p = probes[i];
        guarded([&] { (void)f.get(as_span(p)); });
        guarded([&] { walk(v::StreamBuilder(f).ge(p).lt(p + "\xff").into_stream(), 64); });
        guarded([&] { walk(v::StreamBuilder(f).gt(p).le(p + "zz").into_stream(), 64); });
    }
    const std::string query = probes.size() > 8 ? probes[8] : "";
    guarded([&] {
        auto found = v::fuzzy_search(f, query, static_cast<std::uint32_t>(size % 3), 256);
        if (found.ok()) {
            for (const auto& [k, value] : found.value()) fuzz::touch(k);
        } else {
            FUZZ_CHECK(found.error().variant() == quembrel::IndexError::Variant::Automaton);
        }
    });
    return 0;
}
