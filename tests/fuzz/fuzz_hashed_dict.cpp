// The BHD1 loader of HashedDictIndex (unverified, verified, copying) over
// hostile bytes; a loaded sidecar reads every rank-table entry both ways,
// finds every side entry, answers probes one by one and in batches, and is
// written back and read again.
//
// Input: a control byte (fuzz_common.hpp), then the blob. Resealing here
// covers the embedded dictionary's checksums, the perfect hash's header and
// the payload checksum that starts after the dictionary.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dict/hashed_dict.hpp"
#include "hashing/compact_hash.hpp"
#include "fuzz_common.hpp"

using quembrel::DictIndex;
using quembrel::HashedDictIndex;
namespace blob = quembrel::blob;
namespace dict_index = quembrel::dict_index;
namespace hashed_dict = quembrel::hashed_dict;

namespace fuzz {

namespace {

// Builds a dictionary with block 16, then a sidecar from hash pairs of its keys at fingerprint
// width f. A build failure exits the process, because a seed that does not build is useless.
void add(SeedWriter& seeds, const std::string& name, const std::vector<std::string>& keys, std::uint32_t f,
         std::size_t every = 0) {
    auto dict = DictIndex::build_with_block(keys, 16);
    if (!dict.ok()) {
        std::fprintf(stderr, "seed %s does not build: %s\n", name.c_str(), dict.error().text().c_str());
        std::exit(1);
    }
    auto shared = std::make_shared<const DictIndex>(std::move(dict).value());
    // The keys in rank order, hashed; every `every`-th pair repeats the first
    // word of the pair before it, so the side table is not empty.
    std::vector<std::string> sorted = keys;
    // Sorting and deduplicating puts the pairs in rank order, one per distinct key.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<quembrel::hash::HashPair> pairs;
    for (const auto& k : sorted) {
        quembrel::hash::HashPair p = quembrel::hash::hash_pair(k);
        // With every=5, the pairs at indexes 5, 10, 15, … take the h1 of indexes 4, 9, 14, ….
        if (every != 0 && !pairs.empty() && pairs.size() % every == 0) p.h1 = pairs.back().h1;
        pairs.push_back(p);
    }
    auto index = HashedDictIndex::from_pairs(shared, std::move(pairs), f);
    // Folds a build error into the same Result as a write error, so a single check reports either.
    auto bytes = index.ok() ? index.value().to_blob() : quembrel::Result<Bytes>(std::move(index).error());
    if (!bytes.ok()) {
        std::fprintf(stderr, "seed %s does not build: %s\n", name.c_str(), bytes.error().text().c_str());
        std::exit(1);
    }
    seeds.add_controlled(name, bytes.value());
}

}  // namespace

void write_seeds(SeedWriter& seeds) {
    // Widths include 0, which check_all routes through exact_id, and 32, the largest that
    // LLVMFuzzerTestOneInput accepts.
    for (const std::uint32_t f : {0u, 1u, 7u, 8u, 25u, 32u}) {
        const std::string width = "-f" + std::to_string(f);
        add(seeds, "empty" + width, {}, f);
        add(seeds, "one" + width, {"solo"}, f);
        add(seeds, "keys-300" + width, seed_keys(300, 3), f);
        add(seeds, "side-table-60" + width, seed_keys(60, 4), f, 5);
    }
}

}  // namespace fuzz

namespace {

// The checksums recomputed wherever their bytes are all there.
void reseal(fuzz::Bytes& b) {
    constexpr std::size_t H = hashed_dict::HEADER_BYTES;
    const auto view = hashed_dict::BHD1.view(b);
    // Without a readable header there are no offsets to reseal.
    if (!view) return;
    // The embedded dictionary's length is clamped to the bytes after the header. If dict_bytes
    // claims 1000 but only 200 follow, d is 200, and no write lands past the buffer.
    const std::uint64_t d = std::min<std::uint64_t>((*view)[hashed_dict::BHD1.field("dict_bytes")], b.size() - H);
    // The dictionary is resealed only when its own header fits inside d.
    if (d >= dict_index::HEADER_BYTES) {
        std::uint8_t* dict = b.data() + H;
        blob::put_u64(dict + dict_index::BDX3.field("payload_checksum").offset,
                      blob::hash_block(dict + dict_index::HEADER_BYTES, d - dict_index::HEADER_BYTES));
        blob::seal_header(dict, dict_index::BDX3.checked_len());
    }
    const std::size_t rest = b.size() - H - d;
    // The perfect hash is clamped to what follows the dictionary, in the same way as d.
    const std::uint64_t m = std::min<std::uint64_t>((*view)[hashed_dict::BHD1.field("mph_bytes")], rest);
    fuzz::reseal_mph(std::span<std::uint8_t>(b.data() + H + d, m));
    // Inner checksums are written before outer ones, so the payload hash covers the resealed hash
    // header and the header seal covers the new payload checksum.
    blob::put_u64(b.data() + hashed_dict::BHD1.field("payload_checksum").offset, blob::hash_block(b.data() + H + d, rest));
    blob::seal_header(b.data(), hashed_dict::BHD1.checked_len());
}

// A slow reference: the slot's w-bit field is read bit by bit, least significant bit first. The
// 128-bit product keeps slot*w from wrapping. For example, with w=5 and slot 3 it reads bits
// 15..19, meaning bit 7 of byte 1 and bits 0..3 of byte 2.
std::uint64_t reference_entry(const HashedDictIndex& index, std::uint64_t slot) {
    const std::uint32_t w = index.entry_bits();
    const auto table = index.rank_table().bytes();
    const unsigned __int128 first = static_cast<unsigned __int128>(slot) * w;
    // A field that would run past the table reads as 0, the answer required of the fast reads for
    // huge slots.
    if (first + w > static_cast<unsigned __int128>(table.size()) * 8) return 0;
    std::uint64_t field = 0;
    for (std::uint32_t k = 0; k < w; ++k) {
        const auto bit = static_cast<std::uint64_t>(first + k);
        field |= std::uint64_t{(table[bit / 8] >> (bit % 8)) & 1u} << k;
    }
    return field;
}

std::vector<std::optional<std::uint64_t>> check_all(const HashedDictIndex& index,
                                                    const std::vector<std::string>& probes) {
    const std::uint64_t n = index.key_count();
    std::vector<std::optional<std::uint64_t>> single;
    for (const auto& k : probes) {
        const std::optional<std::uint64_t> id = index.id(k);
        if (id) FUZZ_CHECK(*id < n);
        FUZZ_CHECK(index.contains(k) == id.has_value());
        // With zero fingerprint bits the exact path must agree with id; otherwise the side-table
        // path must.
        if (index.fingerprint_bits() == 0) {
            const HashedDictIndex::Found exact = index.exact_id(k);
            FUZZ_CHECK(exact.found == id.has_value() && (!exact.found || exact.rank == *id));
        } else {
            const HashedDictIndex::Found via = index.id_with_side(k);
            FUZZ_CHECK(via.found == id.has_value() && (!via.found || via.rank == *id));
        }
        // The unchecked lookup may be wrong for an absent key but must stay in range, or be 0 when
        // there are no keys.
        const std::uint64_t unchecked = index.id_unchecked(k);
        FUZZ_CHECK(n == 0 ? unchecked == 0 : unchecked < n);
        single.push_back(id);
    }
    const std::vector<std::string_view> views(probes.begin(), probes.end());
    const auto batch = index.ids_of(views);
    // Batched answers must equal the single ones, probe for probe.
    FUZZ_CHECK(batch == single);
    return single;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::Bytes b;
    auto loaded = fuzz::load_controlled_with<HashedDictIndex>(data, size, b, reseal);
    if (!loaded.ok()) {
        FUZZ_CHECK(loaded.error().is_format());
        return 0;
    }
    const HashedDictIndex& index = loaded.value();
    const std::uint64_t n = index.key_count();
    const std::uint32_t f = index.fingerprint_bits();
    // d is the number of keys the perfect hash holds, meaning those not in the side table.
    const std::uint64_t d = n - index.side().size();
    FUZZ_CHECK(n == fuzz::header_field(b, hashed_dict::BHD1, "keys") && n == index.dict().key_count());
    FUZZ_CHECK(f <= 32 && index.entry_bits() == hashed_dict::entry_bits(n, f));
    FUZZ_CHECK(index.side().size() < n || (n == 0 && index.side().empty()));
    FUZZ_CHECK((index.mphf() != nullptr) == (n != 0));
    if (index.mphf()) FUZZ_CHECK(index.mphf()->key_count() == d);
    FUZZ_CHECK(index.rank_table().size() == hashed_dict::rank_table_len(d, index.entry_bits()));
    fuzz::touch(index.rank_table().data(), index.rank_table().size());
    FUZZ_CHECK(std::is_sorted(index.side().begin(), index.side().end()));

    // Every entry read fast and slow, and reads past the table.
    const std::uint64_t walk = std::min<std::uint64_t>(d + 3, 4096);
    for (std::uint64_t slot = 0; slot < walk; ++slot) {
        FUZZ_CHECK(index.entry(slot) == index.value_at_the_end(slot));
        FUZZ_CHECK(index.entry(slot) == reference_entry(index, slot));
    }
    // These slots overflow 64 bits when multiplied by an entry width. With 8-bit entries,
    // (1<<61)*8 wraps to 0 and would alias slot 0, yet every read must still give 0.
    for (const std::uint64_t slot : {~std::uint64_t{0}, ~std::uint64_t{0} / 8, std::uint64_t{1} << 61}) {
        FUZZ_CHECK(index.entry(slot) == 0 && index.value_at_the_end(slot) == 0);
    }
    for (const auto& e : index.side()) {
        // Every side entry must be found again from its own hash pair.
        const HashedDictIndex::Found s = index.side_lookup(e.h1, e.h2);
        FUZZ_CHECK(s.found && s.rank < n);
    }

    std::vector<std::string> probes = fuzz::probe_keys(b);
    // The first keys the dictionary spells, as probes that reach stored entries.
    std::uint64_t walked = 0;
    // Stored keys are added as probes so that lookups reach real entries, not only misses.
    for (auto it = index.dict().iter_from(0); auto item = it.next();) {
        if (++walked > 64) break;
        probes.push_back(std::string(item->first));
    }
    const auto answers = check_all(index, probes);

    const fuzz::Bytes written = index.to_blob().value();
    FUZZ_CHECK(written.size() == index.serialized_len());
    // Verified again exactly when the dictionary's layout holds.
    auto again = HashedDictIndex::from_shared(fuzz::exact_shared(written), index.dict().check_layout().ok());
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().key_count() == n && again.value().fingerprint_bits() == f);
    // The reloaded sidecar must answer every probe exactly as the loaded one did.
    FUZZ_CHECK(check_all(again.value(), probes) == answers);
    return 0;
}
