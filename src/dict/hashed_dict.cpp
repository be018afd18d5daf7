/*
 * Builds, queries and stores the hash sidecar over a shared dictionary. The build hashes every key
 * in rank order, builds a perfect hash over the distinct first hash words and sends each later key
 * that repeats an earlier key's first word to a sorted side table. It then turns each remaining
 * pair's first word into its slot and packs (rank << f) | fingerprint into that slot of the rank
 * table. Lookups try the side table before the perfect hash entry. The blob is written as header,
 * dictionary, perfect hash, rank table and side table, and is loaded back by cutting those
 * sections out of the same bytes, with the rank table's length derived from n, f and the side
 * count.
 */
#include "dict/hashed_dict.hpp"

#include <algorithm>
#include <cstring>

#include "dict/batch_lookup.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/slot_claims.hpp"
#include "storage/pages.hpp"
#include "storage/threads.hpp"

namespace quembrel {

using hashed_dict::BHD1;
using hashed_dict::Frame;
using hashed_dict::HEADER_BYTES;
using hashed_dict::SIDE_ENTRY_BYTES;

namespace {

constexpr const char* BAD_WIDTH = "hashed-dict: fingerprint_bits must be in 0..=32";
constexpr const char* TOO_MANY = "hashed-dict: more than u32::MAX keys";
constexpr const char* WALK_ENDED = "hashed-dict: the dictionary's walk ended before its last key";
constexpr const char* NOT_PERFECT = "hashed-dict: construction was not minimal/perfect";

// Slots are computed on worker threads only from this many pairs per thread.
constexpr std::uint64_t PAIRS_PER_THREAD = 4096;
// The fill prefetches the table byte of the pair this far ahead.
constexpr std::uint64_t FILL_AHEAD = 16;
// Marks a side-table pair in the slot column.
constexpr std::uint64_t SIDE_SLOT = ~std::uint64_t{0};

// The h1 values that occur more than once, ascending, and the distinct h1
// values, ascending.
struct Distinct {
    std::vector<std::uint64_t> repeated;
    std::vector<std::uint64_t> values;
};

Distinct distinct_h1(std::span<const hash::HashPair> pairs) {
    Distinct out;
    out.values.reserve(pairs.size());
    for (const hash::HashPair& p : pairs) out.values.push_back(p.h1);
    std::sort(out.values.begin(), out.values.end());
    // A value is recorded as repeated once, at its second copy, because back() already holds it
    // for later copies. Example: h1 values 5, 3, 5, 5, 7 sort to 3, 5, 5, 5, 7, giving repeated
    // {5} and, after unique, values {3, 5, 7}.
    for (std::size_t i = 1; i < out.values.size(); ++i) {
        if (out.values[i] == out.values[i - 1] && (out.repeated.empty() || out.repeated.back() != out.values[i])) {
            out.repeated.push_back(out.values[i]);
        }
    }
    out.values.erase(std::unique(out.values.begin(), out.values.end()), out.values.end());
    return out;
}

// The side table: every pair whose h1 an earlier (lower-ranked) pair holds.
// Their slot is marked so that the fill skips them.
std::vector<hashed_dict::SideEntry> split_side(std::vector<hash::HashPair>& pairs,
                                               std::span<const std::uint64_t> repeated) {
    std::vector<hashed_dict::SideEntry> side;
    if (repeated.empty()) return side;
    std::vector<bool> seen(repeated.size(), false);
    // Pairs are scanned in rank order, so the first pair met for a repeated h1 is its lowest rank
    // and stays in the main table, while every later one goes to the side. Example: ranks 0, 2 and
    // 3 share h1 5, so rank 0 keeps the slot and ranks 2 and 3 become side entries.
    for (std::uint64_t r = 0; r < pairs.size(); ++r) {
        const auto it = std::lower_bound(repeated.begin(), repeated.end(), pairs[r].h1);
        if (it == repeated.end() || *it != pairs[r].h1) continue;
        const std::size_t k = static_cast<std::size_t>(it - repeated.begin());
        if (!seen[k]) {
            seen[k] = true;
            continue;
        }
        side.push_back({pairs[r].h1, pairs[r].h2, r});
    }
    return side;
}

// Replaces every pair's h1 with its slot, on contiguous chunks of worker
// threads when there are enough pairs for them.
void slots_in_place(std::span<hash::HashPair> pairs, const Mphf& mphf, std::size_t threads) {
    const std::uint64_t n = pairs.size();
    // Work goes to threads only at threads × 4096 pairs or more; 4 threads need at least 16384
    // pairs. Each worker writes a disjoint range of pairs, so nothing is shared. A range whose
    // start is clamped to n is empty.
    if (threads < 2 || n < threads * PAIRS_PER_THREAD) {
        for (hash::HashPair& p : pairs) p.h1 = mphf.index(p.h1);
        return;
    }
    const std::uint64_t chunk = (n + threads - 1) / threads;
    run_scoped(threads, [&](std::size_t t) {
        const std::uint64_t begin = std::min<std::uint64_t>(n, t * chunk);
        const std::uint64_t end = std::min<std::uint64_t>(n, begin + chunk);
        for (std::uint64_t i = begin; i < end; ++i) pairs[i].h1 = mphf.index(pairs[i].h1);
    });
}

// The fastest reads: slots whose 8-byte window starting at their first byte
// lies inside the table. Slot s qualifies when floor(s * w / 8) + 8 <= len.
std::uint64_t fast_slots_for(std::uint64_t len, std::uint32_t w) noexcept {
    if (w > hashed_dict::FAST_ENTRY_BITS || len < 8) return 0;
    // s qualifies when s × w <= (len − 8) × 8 + 7, which gives this count of slots. Example: len
    // 16 and w 10 give 71 / 10 + 1 = 8 slots; slot 7 starts at byte 8 and ends at 16, while slot 8
    // would start at byte 10. Entries wider than 57 bits could lose bits to the shift, so they get
    // no fast slots.
    return ((len - 8) * 8 + 7) / w + 1;
}

}  // namespace

// At f = 0 fp_mask_ is 0, so hit accepts any entry whose rank is below n. fast_slots_ follows from
// the table's size, so an empty table gets 0.
HashedDictIndex::HashedDictIndex(SharedBytes rank_table, std::vector<SideEntry> side, std::optional<Mphf> mphf,
                                 std::shared_ptr<const DictIndex> dict, std::uint64_t n, std::uint32_t f)
    : rank_table_(std::move(rank_table)),
      side_(std::move(side)),
      mphf_(std::move(mphf)),
      dict_(std::move(dict)),
      n_(n),
      f_(f),
      w_(hashed_dict::entry_bits(n, f)),
      fp_mask_(f == 0 ? 0 : compact_hash::fp_mask(f)),
      entry_mask_(compact_hash::fp_mask(w_)),
      fast_slots_(fast_slots_for(rank_table_.size(), w_)) {}

// ---- build ----------------------------------------------------------------------

Result<HashedDictIndex> HashedDictIndex::from_shared_dict(std::shared_ptr<const DictIndex> dict, std::uint32_t f) {
    QM_INVARIANT(dict != nullptr, "a sidecar rides on a dictionary");
    if (f > hashed_dict::MAX_FINGERPRINT_BITS) return IndexError::format(BAD_WIDTH);
    const std::uint64_t n = dict->key_count();
    if (n > hashed_dict::MAX_KEYS) return IndexError::build(TOO_MANY);
    std::vector<hash::HashPair> pairs;
    pairs.reserve(n);
    for (auto walk = dict->iter_from(0); auto item = walk.next();) {
        // Pairs come out in rank order, so pair r is rank r's. A walk yielding more than key_count
        // keys is stopped here, and one yielding fewer is stopped after the loop, both with the
        // same format error.
        if (pairs.size() == n) return IndexError::format(WALK_ENDED);
        pairs.push_back(hash::hash_pair(std::string_view(item->first)));
    }
    if (pairs.size() != n) return IndexError::format(WALK_ENDED);
    return from_pairs(std::move(dict), std::move(pairs), f);
}

Result<HashedDictIndex> HashedDictIndex::from_pairs(std::shared_ptr<const DictIndex> dict,
                                                    std::vector<hash::HashPair> pairs, std::uint32_t f) {
    QM_INVARIANT(dict != nullptr, "a sidecar rides on a dictionary");
    if (f > hashed_dict::MAX_FINGERPRINT_BITS) return IndexError::format(BAD_WIDTH);
    const std::uint64_t n = pairs.size();
    if (n > hashed_dict::MAX_KEYS) return IndexError::build(TOO_MANY);
    QM_INVARIANT(n == dict->key_count(), "a sidecar has one key hash per key of its dictionary");
    const std::uint32_t w = hashed_dict::entry_bits(n, f);
    // With no keys there is no perfect hash and no table. The hashed lookups then report not
    // found, and the unchecked one returns 0.
    if (n == 0) return HashedDictIndex(SharedBytes(), {}, std::nullopt, std::move(dict), 0, f);

    Distinct distinct = distinct_h1(pairs);
    const std::uint64_t d = distinct.values.size();
    const std::size_t threads = available_threads();
    // The perfect hash covers the d distinct first words, not the n keys. The swap then frees
    // their memory before the rank table is allocated.
    QM_TRY_ASSIGN(Mphf mphf, Mphf::build_with_threads(distinct.values, threads));
    std::vector<std::uint64_t>().swap(distinct.values);

    // The split must run before slots_in_place, because it matches h1 as hash words and
    // slots_in_place overwrites them with slots. A side pair would land on its holder's slot, so
    // it is marked instead and the fill skips it.
    std::vector<SideEntry> side = split_side(pairs, distinct.repeated);
    slots_in_place(pairs, mphf, threads);
    for (const SideEntry& e : side) pairs[e.rank].h1 = SIDE_SLOT;
    // side_lookup's binary search needs the side table sorted by h1.
    std::sort(side.begin(), side.end());

    // The table holds d entries, one per distinct h1. The side keys have no entry of their own.
    const std::uint64_t len = hashed_dict::rank_table_len(d, w);
    Pages<std::uint8_t> table = Pages<std::uint8_t>::allocate(len);
    if (len != 0) std::memset(table.data(), 0, len);
    const std::span<std::uint8_t> bytes(table.data(), len);
    // Each slot may be claimed once. A refused claim means two distinct first words reached one
    // slot, and the build fails instead of overwriting a rank.
    SlotClaims claims(d);
    const std::uint64_t fp_mask = f == 0 ? 0 : compact_hash::fp_mask(f);
    for (std::uint64_t r = 0; r < n; ++r) {
        if (r + FILL_AHEAD < n) {
            const std::uint64_t ahead = pairs[r + FILL_AHEAD].h1;
            std::uint64_t bit = 0;
            // The overflow and bounds checks skip a marked side pair: SIDE_SLOT × w overflows for
            // w >= 2 and lies far past the table for w = 1.
            if (!__builtin_mul_overflow(ahead, std::uint64_t{w}, &bit) && (bit >> 3) < len) {
                batch::prefetch(table.data() + (bit >> 3));
            }
        }
        const hash::HashPair& p = pairs[r];
        if (p.h1 == SIDE_SLOT) continue;
        if (!claims.claim(p.h1)) return IndexError::format(NOT_PERFECT);
        // Example with f = 4: rank 5 and an h2 whose low bits are 0xB store 0x5B. The rank fits
        // because n <= 2^r.
        compact_hash::write_fp(bytes, p.h1, w, (r << f) | (p.h2 & fp_mask));
    }
    return HashedDictIndex(SharedBytes::from_pages(std::move(table)), std::move(side), std::move(mphf),
                           std::move(dict), n, f);
}

// ---- lookups ----------------------------------------------------------------------

HashedDictIndex::Found HashedDictIndex::exact_id(std::string_view key) const {
    const dict_index::Lookup at = dict_->locate_query(key);
    // The dictionary's position is the key's rank.
    return Found{at.found, at.position};
}

HashedDictIndex::Found HashedDictIndex::side_lookup(std::uint64_t h1, std::uint64_t h2) const noexcept {
    // Entries are sorted by h1 then h2, so the run of equal h1 starts at lower_bound and is
    // scanned for a matching h2. Example: an h1 that matches but an h2 that does not reports not
    // found, and hashed then falls through to the perfect hash.
    auto it = std::lower_bound(side_.begin(), side_.end(), h1,
                               [](const SideEntry& e, std::uint64_t v) { return e.h1 < v; });
    for (; it != side_.end() && it->h1 == h1; ++it) {
        if (it->h2 == h2) return Found{true, it->rank};
    }
    return Found{false, 0};
}

std::uint64_t HashedDictIndex::unchecked_with_side(std::string_view key) const noexcept {
    const hash::HashPair k = hash::hash_pair(key);
    // The side table comes first, so a member sharing its h1 with a lower rank gets its own rank
    // rather than the slot holder's.
    if (!side_.empty()) {
        const Found s = side_lookup(k.h1, k.h2);
        if (s.found) return s.rank;
    }
    if (!mphf_) return 0;
    // A non-member's slot may hold any r-bit rank, so the result is clamped below n. Example: with
    // n = 5 and r = 3 an entry rank of 7 becomes 4. mphf_ is absent only when n = 0, which returns
    // 0 above.
    return std::min(entry(mphf_->index(k.h1)) >> f_, n_ - 1);
}

std::uint64_t HashedDictIndex::value_at_the_end(std::uint64_t s) const noexcept {
    // A field that read_fp cannot return becomes 0.
    return compact_hash::read_fp(rank_table_.bytes(), s, w_).value_or(0);
}

std::vector<std::optional<HashedDictIndex::Id>> HashedDictIndex::ids_of(std::span<const std::string_view> keys) const {
    std::vector<Id> ids(keys.size());
    ids_into(keys, ids);
    std::vector<std::optional<Id>> out(keys.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Ranks stay below 2^32, so MISSING_ID never collides with a real rank.
        if (ids[i] != MISSING_ID) out[i] = ids[i];
    }
    return out;
}

namespace hashed_dict {

void exact_ids(const DictIndex& dict, std::size_t count, const std::function<std::string_view(std::size_t)>& key_at,
               std::uint64_t* out) {
    // The dictionary's own group search: a character-coded dictionary codes
    // only text, so other bytes are absent there; without a code the bytes are
    // searched as they are, as the single-key search does.
    dict_index::ids_into(dict, count, key_at, std::span<std::uint64_t>(out, count), true);
}

}  // namespace hashed_dict

// ---- the blob ---------------------------------------------------------------------

std::array<std::uint64_t, 4> HashedDictIndex::section_lengths() const noexcept {
    // The lengths are in blob order after the header: dictionary, perfect hash (0 when absent),
    // rank table and side table.
    return {dict_->serialized_len(), mphf::byte_len(mphf_), rank_table_.size(), side_.size() * SIDE_ENTRY_BYTES};
}

std::uint64_t HashedDictIndex::serialized_len() const noexcept {
    std::uint64_t total = HEADER_BYTES;
    for (std::uint64_t len : section_lengths()) total += len;
    return total;
}

std::vector<blob::SectionSize> HashedDictIndex::sections() const {
    return BHD1.breakdown(HEADER_BYTES, section_lengths());
}

Status HashedDictIndex::write_to(blob::Writer& sink) const {
    // Each side entry is written as three u64 words, h1, h2 and rank, 24 bytes in all.
    const std::vector<std::uint8_t> mph = mphf_ ? mphf_->to_bytes() : std::vector<std::uint8_t>();
    std::vector<std::uint8_t> side(side_.size() * SIDE_ENTRY_BYTES);
    std::uint8_t* p = side.data();
    for (const SideEntry& e : side_) {
        blob::put_u64(p, e.h1);
        blob::put_u64(p + 8, e.h2);
        blob::put_u64(p + 16, e.rank);
        p += SIDE_ENTRY_BYTES;
    }
    // The sections are hashed in the order they follow the dictionary, which is the range
    // parse_frame checks against the payload checksum.
    BlockHasher hasher;
    hasher.update(mph);
    hasher.update(rank_table_.bytes());
    hasher.update(side);
    std::array<std::uint8_t, HEADER_BYTES> header{};
    // The side count goes into a 4-byte field; it stays below n, which is at most MAX_KEYS.
    BHD1.encode(header, {n_, f_, dict_->serialized_len(), mph.size(), side_.size(), hasher.finish()});
    QM_TRY(sink.write(header));
    QM_TRY(dict_->write_to(sink));
    QM_TRY(sink.write(mph));
    QM_TRY(sink.write(rank_table_.bytes()));
    return sink.write(side);
}

Result<std::vector<std::uint8_t>> HashedDictIndex::to_blob() const {
    // The writer is sized to serialized_len, the total the writes below add up to.
    blob::VecWriter w(serialized_len());
    QM_TRY(write_to(w));
    return w.take();
}

Status HashedDictIndex::save(std::string_view path) const {
    // Goes through the same write_to as to_blob.
    return blob::write_atomically_with(path, [&](blob::FileWriter& w) { return write_to(w); });
}

Result<Frame> HashedDictIndex::parse_frame(std::span<const std::uint8_t> bytes, bool verify) {
    constexpr blob::Field KEYS = BHD1.field("keys"), BITS = BHD1.field("fingerprint_bits"),
                          DICT = BHD1.field("dict_bytes"), MPH = BHD1.field("mph_bytes"),
                          SIDE = BHD1.field("side_entries"), PAYLOAD = BHD1.field("payload_checksum");
    const std::optional<blob::HeaderView> h = BHD1.view(bytes);
    if (!h || !BHD1.has_magic(bytes)) return IndexError::format("bad magic or truncated header");
    QM_TRY(blob::check_header_checksum(bytes.data(), BHD1.checked_len()));
    Frame fr;
    fr.n = (*h)[KEYS];
    if (fr.n > hashed_dict::MAX_KEYS) return IndexError::format("hashed-dict: header claims more than u32::MAX keys");
    const std::uint64_t f = (*h)[BITS];
    if (f > hashed_dict::MAX_FINGERPRINT_BITS) return IndexError::format(BAD_WIDTH);
    fr.fingerprint_bits = static_cast<std::uint32_t>(f);
    const std::uint64_t s = (*h)[SIDE];
    // Each repeated h1 keeps one key in the main table, so the side count is below n, and n = 0
    // forces it to 0.
    if (s >= std::max<std::uint64_t>(fr.n, 1)) return IndexError::format("side table length out of range");
    fr.mph_len = (*h)[MPH];
    // The perfect hash section is empty exactly when there are no keys.
    if ((fr.n == 0) != (fr.mph_len == 0)) return IndexError::format("hashed-dict: mph length out of range");
    const std::uint64_t len = bytes.size();
    fr.dict_len = (*h)[DICT];
    // Each offset is added with an overflow check and bounded by the blob's length before the next
    // one is derived from it.
    if (__builtin_add_overflow(std::uint64_t{HEADER_BYTES}, fr.dict_len, &fr.mph_offset) || fr.mph_offset > len) {
        return IndexError::format("hashed-dict: dictionary length out of range");
    }
    if (__builtin_add_overflow(fr.mph_offset, fr.mph_len, &fr.ranks_offset) || fr.ranks_offset > len) {
        return IndexError::format("hashed-dict: mph length out of range");
    }
    fr.entry_bits = hashed_dict::entry_bits(fr.n, fr.fingerprint_bits);
    // The rank table's length is derived rather than stored: it has d = n − s entries. Example: n
    // = 1000, f = 8 and s = 3 give r = 10, w = 18 and (997 × 18 + 7) / 8 = 2244 bytes.
    fr.ranks_len = hashed_dict::rank_table_len(fr.n - s, fr.entry_bits);
    std::uint64_t side_offset = 0;
    if (__builtin_add_overflow(fr.ranks_offset, fr.ranks_len, &side_offset) || side_offset > len) {
        return IndexError::format("hashed-dict: rank table length mismatch");
    }
    // The side table must end the blob exactly, so no trailing bytes are accepted.
    if (len - side_offset != s * SIDE_ENTRY_BYTES) return IndexError::format("side table length out of range");
    // Only the range from the perfect hash onward is checked here, since the dictionary carries
    // its own checksums.
    if (verify && blob::hash_block(bytes.data() + fr.mph_offset, len - fr.mph_offset) != (*h)[PAYLOAD]) {
        return IndexError::format("payload checksum mismatch");
    }
    fr.side.resize(s);
    const std::uint8_t* p = bytes.data() + side_offset;
    for (SideEntry& e : fr.side) {
        e = {blob::get_u64(p), blob::get_u64(p + 8), blob::get_u64(p + 16)};
        // Every side rank must name a key.
        if (e.rank >= fr.n) return IndexError::format("hashed-dict: a side-table rank is past the last key");
        p += SIDE_ENTRY_BYTES;
    }
    // Sorting makes side_lookup's search hold whatever order the entries were stored in.
    std::sort(fr.side.begin(), fr.side.end());
    return fr;
}

Result<HashedDictIndex> HashedDictIndex::from_shared(SharedBytes bytes, bool verify) {
    QM_TRY_ASSIGN(Frame fr, parse_frame(bytes.bytes(), verify));
    // The dictionary is loaded from its slice of the blob and must agree with the header's key
    // count.
    QM_TRY_ASSIGN(DictIndex dict, DictIndex::from_shared(bytes.slice(fr.dict_offset, fr.dict_len), verify));
    if (dict.key_count() != fr.n) {
        return IndexError::format("hashed-dict: the dictionary and the header disagree on the key count");
    }
    std::optional<Mphf> mphf;
    if (fr.n > 0) {
        QM_TRY_ASSIGN(Mphf loaded, Mphf::from_bytes(bytes.bytes().subspan(fr.mph_offset, fr.mph_len)));
        // The perfect hash must cover exactly the d = n − side count distinct first words.
        if (loaded.key_count() != fr.n - fr.side.size()) return IndexError::format("mph / header length mismatch");
        mphf.emplace(std::move(loaded));
    }
    // The rank table is a slice of the blob's bytes, read in place.
    SharedBytes ranks = bytes.slice(fr.ranks_offset, fr.ranks_len);
    return HashedDictIndex(std::move(ranks), std::move(fr.side), std::move(mphf),
                           std::make_shared<const DictIndex>(std::move(dict)), fr.n, fr.fingerprint_bits);
}

}  // namespace quembrel
