// The overlay loader (OVL2 and OVL1) over each base kind, on hostile bytes; a
// loaded overlay answers for every stored addition, lists its keys, is
// edited, compacted and written back, and reads again with the same answers.
//
// Input: a control byte, then the blob. Bit 0 reseals the embedded base blob,
// the payload checksum and the header checksum (OVL2) so that mutations reach
// the structural checks; bit 1 picks the base kind (0 PerfectHashIndex, 1
// CompactHashIndex) unless bit 3 picks a StringIndex; bit 2 the untrusted flag.
//
// A StringIndex base loaded without the untrusted flag is proved only by its
// checksum and the two ends of its ranks: a crafted node may stop any step
// with an internal failure, and its ids need not be ranks, so the checks that
// lean on the base are made only where the base was proved.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "overlay/overlay.hpp"
#include "overlay/overlay_bases.hpp"
#include "string_index/string_index.hpp"
#include "transducer/crc32c.hpp"
#include "fuzz_common.hpp"

using quembrel::CompactHashIndex;
using quembrel::PerfectHashIndex;
using quembrel::StringIndex;
namespace blob = quembrel::blob;
namespace overlay = quembrel::overlay;

namespace fuzz {

namespace {

constexpr std::uint8_t RESEAL = 1;
constexpr std::uint8_t COMPACT = 2;
constexpr std::uint8_t STRING = 8;

template <class B>
std::shared_ptr<const B> seed_base(std::size_t n);
template <>
std::shared_ptr<const PerfectHashIndex> seed_base<PerfectHashIndex>(std::size_t n) {
    return std::make_shared<const PerfectHashIndex>(
        PerfectHashIndex::build_with(seed_keys(n, n + 3), n % 2 == 1).value());
}
template <>
std::shared_ptr<const CompactHashIndex> seed_base<CompactHashIndex>(std::size_t n) {
    const auto keys = seed_keys(n, n + 3);
    return std::make_shared<const CompactHashIndex>(
        CompactHashIndex::build(std::span<const std::string>(keys)).value());
}

template <>
std::shared_ptr<const StringIndex> seed_base<StringIndex>(std::size_t n) {
    return std::make_shared<const StringIndex>(StringIndex::build(seed_keys(n, n + 3)).value());
}

// The same overlay as OVL1: header, base blob, records, word count, words.
template <class B>
Bytes as_v1(const overlay::Overlay<B>& o) {
    const Bytes v2 = o.to_bytes().value();
    const std::uint64_t base_len = blob::get_u64(v2.data() + 5);
    Bytes out = {'O', 'V', 'L', '1', v2[4]};
    blob::push_u64(out, base_len);
    blob::push_u64(out, o.additions());
    out.insert(out.end(), v2.begin() + 49, v2.begin() + 49 + static_cast<std::ptrdiff_t>(base_len));
    out.insert(out.end(), o.added_bytes().begin(), o.added_bytes().end());
    blob::push_u64(out, o.tombstones().size());
    for (const std::uint64_t w : o.tombstones()) blob::push_u64(out, w);
    return out;
}

template <class B>
void add_seeds(SeedWriter& seeds, const std::string& kind, std::uint8_t control) {
    for (const std::size_t n : {0, 1, 40}) {
        overlay::Overlay<B> o(seed_base<B>(n));
        for (int i = 0; i < 5; ++i) (void)o.add("added-" + std::to_string(i) + "-é").value();
        o.retire_id(1);
        o.retire_id(n + 2);
        o.retire_id(n + 4);
        const std::string name = kind + "-" + std::to_string(n);
        for (const std::uint8_t c : {std::uint8_t(control | RESEAL), control}) {
            Bytes b = {c};
            const Bytes v2 = o.to_bytes().value();
            b.insert(b.end(), v2.begin(), v2.end());
            seeds.add(name + "-v2-c" + std::to_string(c), b);
        }
        Bytes b = {control};
        const Bytes v1 = as_v1(o);
        b.insert(b.end(), v1.begin(), v1.end());
        seeds.add(name + "-v1", b);
    }
}

}  // namespace

void write_seeds(SeedWriter& seeds) {
    add_seeds<PerfectHashIndex>(seeds, "perfect", 0);
    add_seeds<CompactHashIndex>(seeds, "compact", COMPACT);
    add_seeds<StringIndex>(seeds, "string", STRING);
    add_seeds<StringIndex>(seeds, "string-untrusted", STRING | 4);
}

}  // namespace fuzz

namespace {

// Reseals the base region with its own format (a BIX4 base: the transducer's
// masked CRC-32C in its last four bytes), then the overlay's checksums.
void reseal(fuzz::Bytes& b, bool compact, bool string) {
    const bool v1 = overlay::OVL1.has_magic(b);
    const std::size_t header = v1 ? overlay::V1_HEADER_LEN : overlay::HEADER_LEN;
    if (b.size() < header) return;
    const std::uint64_t base_len = std::min<std::uint64_t>(blob::get_u64(b.data() + 5), b.size() - header);
    fuzz::Bytes base(b.begin() + static_cast<std::ptrdiff_t>(header),
                     b.begin() + static_cast<std::ptrdiff_t>(header + base_len));
    if (string) {
        if (base.size() >= 4 + 36) {
            namespace v = quembrel::vandrel;
            blob::put_u32(base.data() + base.size() - 4, v::mask_checksum(v::crc32c({base.data() + 4, base.size() - 8})));
        }
    } else {
        fuzz::reseal_index(base, compact ? quembrel::blob::FormatRef(quembrel::compact_hash::BCH8)
                                         : quembrel::blob::FormatRef(quembrel::perfect_hash::BMP8));
    }
    std::copy(base.begin(), base.end(), b.begin() + static_cast<std::ptrdiff_t>(header));
    if (v1) return;
    blob::put_u64(b.data() + 37, blob::hash_block(b.data() + header, b.size() - header));
    blob::seal_header(b.data(), 45);
}

template <class B>
void exercise(const fuzz::Bytes& b, bool untrusted) {
    using O = overlay::Overlay<B>;
    // Whether the base's answers were proved at load (see the top).
    const bool proven = !std::is_same_v<B, StringIndex> || untrusted;
    auto loaded = O::load(b, untrusted);
    if (!loaded.ok()) {
        // A StringIndex base's own loader also answers with the transducer's errors.
        const auto variant = loaded.error().variant();
        FUZZ_CHECK(variant == quembrel::IndexError::Variant::Format ||
                   (std::is_same_v<B, StringIndex> && variant == quembrel::IndexError::Variant::Fst));
        return;
    }
    O& o = loaded.value();
    const std::uint64_t n = o.base_len();
    FUZZ_CHECK(o.id_space() == n + o.additions() && o.len() <= o.id_space());
    std::uint64_t retired = 0;
    for (std::uint64_t id = 0; id < o.id_space(); ++id) retired += o.is_retired(id);
    FUZZ_CHECK(o.len() == o.id_space() - retired);
    for (std::uint64_t i = 0; i < o.additions(); ++i) {
        const std::string key(o.added_key(i));
        fuzz::touch(key);
        // Over a keyless base a stored addition may also pass the base's fingerprints.
        const auto issued = o.issued_id(key);
        FUZZ_CHECK(issued.has_value());
        if (overlay::BaseKind<B>::checks_base_duplicates) FUZZ_CHECK(*issued == n + i);
        FUZZ_CHECK(o.id(key) == (o.is_retired(*issued) ? std::nullopt : issued));
    }
    if constexpr (O::stores_keys) {
        if (o.id_space() <= 4096) {
            const auto keys = o.keys();
            // A forged base may store a key that is not UTF-8 (key() has none
            // for it) or that its hash does not lead back to.
            FUZZ_CHECK(keys.size() <= o.len());
            for (const auto& k : keys) FUZZ_CHECK(quembrel::extsort::is_utf8(k));
        }
    }
    // Written back, it reads again with the same state, as OVL2.
    const fuzz::Bytes written = o.to_bytes().value();
    FUZZ_CHECK(written.size() == o.serialized_len());
    auto again = O::load(written, untrusted);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().to_bytes().value() == written);

    // Edits stay consistent and survive another round trip.
    for (const auto& k : fuzz::probe_keys(b)) {
        if (!quembrel::extsort::is_utf8(k)) continue;
        const std::uint64_t before = o.id_space();
        const std::uint64_t id = o.add(k).value();
        FUZZ_CHECK(!proven || (id <= before && o.id(k) == std::optional<std::uint64_t>(id)));
        if (id % 3 == 0) {
            const bool removed = o.remove(k);
            FUZZ_CHECK(!proven || (removed && !o.contains(k)));
        }
    }
    FUZZ_CHECK(o.retire_id(o.id_space()) == false);
    auto edited = O::load(o.to_bytes().value(), untrusted);
    FUZZ_CHECK(edited.ok() && edited.value().len() == o.len());

    if constexpr (O::stores_keys) {
        if (o.id_space() <= 4096) {
            auto compacted = o.compact_with_remap();
            if (compacted.ok()) {
                auto& [fresh, remap] = compacted.value();
                // A forged base may store one key twice: the rebuild keeps it once.
                FUZZ_CHECK(fresh.len() <= o.len() && remap.size() == o.id_space());
                std::set<std::uint64_t> seen;
                for (const std::uint64_t r : remap) {
                    if (r != ~std::uint64_t{0}) FUZZ_CHECK(r < fresh.len() && (seen.insert(r), true));
                }
                FUZZ_CHECK(seen.size() == fresh.len());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    fuzz::Bytes b(data + 1, data + size);
    const bool compact = (control & 2) != 0;
    const bool string = (control & 8) != 0;
    const bool untrusted = (control & 4) != 0;
    if (control & 1) reseal(b, compact, string);
    // `b` was allocated at exactly its size, so a read past the end is reported.
    if (string) {
        try {
            exercise<StringIndex>(b, untrusted);
        } catch (const quembrel::InternalFailure&) {
            FUZZ_CHECK(!untrusted);
        }
    } else if (compact) {
        exercise<CompactHashIndex>(b, (control & 4) != 0);
    } else {
        exercise<PerfectHashIndex>(b, (control & 4) != 0);
    }
    return 0;
}
