// Header inspection over hostile bytes: every input is parsed as a whole blob
// and again from inside a larger buffer (a window at an offset), and the two
// must agree; a parse that succeeds reports nothing larger than the blob.
//
// Input: the blob itself (inspection reads no checksum, so no control byte).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/inspect.hpp"
#include "dict/dict_index.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "overlay/overlay.hpp"
#include "overlay/overlay_bases.hpp"
#include "string_index/string_index.hpp"
#include "fuzz_common.hpp"

namespace inspect = quembrel::inspect;
using quembrel::Result;

namespace fuzz {

void write_seeds(SeedWriter& seeds) {
    for (const std::size_t n : {0, 1, 300}) {
        const std::vector<std::string> keys = seed_keys(n, n + 5);
        const std::span<const std::string> all(keys);
        const std::string tag = "-" + std::to_string(n);
        auto ph = quembrel::PerfectHashIndex::build_with(keys, false);
        seeds.add("bmp8" + tag, ph.value().to_bytes().value());
        seeds.add("bch8" + tag, quembrel::CompactHashIndex::build(all).value().to_bytes());
        seeds.add("bcl2" + tag, quembrel::ClosedHashIndex::build(all).value().to_bytes());
        seeds.add("bdx" + tag, quembrel::DictIndex::build_with_block(all, 32).value().to_blob().value());
        seeds.add("bix4" + tag, quembrel::StringIndex::build(std::vector<std::string>(keys)).value().to_bytes());
        quembrel::overlay::Overlay<quembrel::PerfectHashIndex> ov(
            std::make_shared<const quembrel::PerfectHashIndex>(std::move(ph.value())));
        (void)ov.add("added");
        if (n > 0) ov.remove(keys[0]);
        seeds.add("ovl2" + tag, ov.to_bytes().value());
    }
}

}  // namespace fuzz

namespace {

void check_facts(const inspect::BlobInfo& info, std::uint64_t size) {
    FUZZ_CHECK(info.bytes == size);
    FUZZ_CHECK(info.format.size() == 4);
    if (info.kind != inspect::BlobKind::DoubleArrayIndex && info.kind != inspect::BlobKind::DictIndex) {
        if (info.arena_bytes) FUZZ_CHECK(*info.arena_bytes <= size);
    }
    if (info.mph_bytes) FUZZ_CHECK(*info.mph_bytes <= size);
    if (info.overlay) {
        const inspect::OverlayInfo& o = *info.overlay;
        FUZZ_CHECK((o.base != nullptr) == (o.base_tag >= 1 && o.base_tag <= 3));
        if (o.base) {
            FUZZ_CHECK(o.base->bytes < size);
            FUZZ_CHECK(!o.base->overlay);
            check_facts(*o.base, o.base->bytes);
        }
    }
}

bool same(const inspect::BlobInfo& a, const inspect::BlobInfo& b) {
    if (a.kind != b.kind || a.format != b.format || a.bytes != b.bytes || a.keys != b.keys ||
        a.fingerprint_bits != b.fingerprint_bits || a.mph_bytes != b.mph_bytes || a.arena_bytes != b.arena_bytes ||
        a.side_entries != b.side_entries || a.overlay.has_value() != b.overlay.has_value()) {
        return false;
    }
    if (!a.overlay) return true;
    const auto &x = *a.overlay, &y = *b.overlay;
    if (x.base_tag != y.base_tag || x.additions != y.additions || x.retired != y.retired) return false;
    if ((x.base == nullptr) != (y.base == nullptr)) return false;
    return x.base == nullptr || same(*x.base, *y.base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy: a read past the end is an AddressSanitizer report.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size == 0 ? 1 : size]);
    std::copy(data, data + size, exact.get());
    const inspect::SliceSource whole_source(std::span<const std::uint8_t>(exact.get(), size));
    Result<inspect::BlobInfo> whole = inspect::parse(inspect::Window::whole(whole_source), false);

    // The same bytes seven bytes into a larger buffer, seen through a window.
    std::vector<std::uint8_t> padded(size + 14, 0xA5);
    std::copy(data, data + size, padded.begin() + 7);
    const inspect::SliceSource padded_source(padded);
    Result<inspect::BlobInfo> windowed = inspect::parse(inspect::Window{&padded_source, 7, size}, false);

    FUZZ_CHECK(whole.ok() == windowed.ok());
    if (!whole.ok()) {
        FUZZ_CHECK(whole.error().is_format());
        FUZZ_CHECK(whole.error().text() == windowed.error().text());
        return 0;
    }
    check_facts(whole.value(), size);
    FUZZ_CHECK(same(whole.value(), windowed.value()));
    return 0;
}
