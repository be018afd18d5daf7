/*
 * Builds, serialises and loads CompactHashIndex, which adds to the perfect hash and side table a
 * table of w-bit fingerprints, one per slot, packed low bit first at bit i·w. write_fp and read_fp
 * do all the packing and unpacking of those fields. An in-memory build writes each
 * representative's fingerprint straight into a zeroed table. The streamed build writes either into
 * one table or, when that table would exceed the tuning limit, into per-range scratch files from
 * several threads. It then reads the ranges back in slot order into the BCH8 file. Loading checks
 * the header, the width and every section length.
 */
#include "hashing/compact_hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "storage/threads.hpp"

namespace quembrel {

namespace compact_hash {

namespace {

constexpr const char* BAD_WIDTH = "compact-hash: fingerprint_bits must be in 1..=64";
constexpr const char* SOURCE_FAILED = "compact-hash: the input iterable raised before it ended";
// The number of representatives gathered before one index_all_into call evaluates all their slots
// together.
constexpr std::size_t REP_BATCH = 1024;
// Held per thread and per range before being appended to that range's file.
constexpr std::size_t STAGING_BYTES = 65536;
// The size of the read-back buffer for one range file, trimmed to whole entries where it is
// allocated.
constexpr std::size_t READ_BACK_BYTES = std::size_t{1} << 20;

// For widths of 8, 16, …, 64 bits, i·w is a multiple of 8, so every field starts on a byte
// boundary.
constexpr bool byte_width(std::uint32_t w) noexcept { return w % 8 == 0; }

}  // namespace

void write_fp(std::span<std::uint8_t> table, std::uint64_t i, std::uint32_t w, std::uint64_t value) {
    QM_INVARIANT(w >= 1 && w <= 64, "a fingerprint is 1 to 64 bits wide");
    // Fields are ORed together: a stray high bit would corrupt a neighbour.
    QM_INVARIANT((value & ~fp_mask(w)) == 0, "a fingerprint fits its width");
    std::uint64_t bit = 0;
    // i·w is the field's first bit; a product that overflows is refused before it can wrap to a
    // small offset.
    QM_INVARIANT(!__builtin_mul_overflow(i, std::uint64_t{w}, &bit), "a fingerprint field lies inside its table");
    const std::uint64_t c = bit >> 3;
    const std::size_t size = table.size();
    // Byte-aligned fields are stored by assignment. The other widths below are ORed in, so the
    // table must start zeroed.
    if (byte_width(w)) {
        const std::uint32_t bytes = w / 8;
        QM_INVARIANT(c < size && bytes <= size - c, "a fingerprint field lies inside its table");
        std::uint8_t* p = table.data() + c;
        switch (bytes) {
            case 1: *p = static_cast<std::uint8_t>(value); return;
            case 2: blob::put_u16(p, static_cast<std::uint16_t>(value)); return;
            case 4: blob::put_u32(p, static_cast<std::uint32_t>(value)); return;
            case 8: blob::put_u64(p, value); return;
            default:
                // Widths of 24, 40, 48 and 56 bits are stored byte by byte, low byte first, the
                // layout read_fp's general path reads back.
                for (std::uint32_t k = 0; k < bytes; ++k) p[k] = static_cast<std::uint8_t>(value >> (8 * k));
                return;
        }
    }
    // s is the field's bit offset inside its first byte. For example, w = 12 and i = 3 give bit
    // 36, byte c = 4 and s = 4, so the field covers bits 4..7 of byte 4 and all of byte 5.
    const unsigned s = static_cast<unsigned>(bit & 7);
    // The field's own bytes must all be there; only bytes past its last one,
    // which carry zero bits, may fall outside the table.
    QM_INVARIANT(c < size && (s + w - 1) / 8 < size - c, "a fingerprint field lies inside its table");
    // Shifting by s keeps the field's low 64 − s bits. The loop ORs them into up to eight bytes
    // and skips bytes past the table end, which would get only zero bits.
    const std::uint64_t low = value << s;
    for (unsigned k = 0; k < 8; ++k) {
        if (c + k < size) table[c + k] |= static_cast<std::uint8_t>(low >> (8 * k));
    }
    // When w + s > 64, the top s bits were shifted out of low and go into a ninth byte. For
    // example, w = 63 and i = 1 give c = 7 and s = 7, and value >> 57 puts the top 6 bits into
    // byte 15.
    if (s > 0 && w + s > 64) table[c + 8] |= static_cast<std::uint8_t>(value >> (64 - s));
}

std::optional<std::uint64_t> read_fp(std::span<const std::uint8_t> table, std::uint64_t i, std::uint32_t w) noexcept {
    std::uint64_t bit = 0;
    // A bad width, an overflowing i·w or a field past the table gives none rather than an
    // invariant failure; fp_matches_wide counts none as a mismatch.
    if (w < 1 || w > 64 || __builtin_mul_overflow(i, std::uint64_t{w}, &bit)) return std::nullopt;
    const std::uint8_t* t = table.data();
    const std::size_t size = table.size();
    const std::uint64_t f = bit >> 3;
    const unsigned s = static_cast<unsigned>(bit & 7);
    // Only these four widths take the fixed loads. 24, 40, 48 and 56 bits go through the general
    // path with s = 0, which reads the same layout.
    if (w == 8 || w == 16 || w == 32 || w == 64) {
        const std::uint32_t bytes = w / 8;
        if (f >= size || bytes > size - f) return std::nullopt;
        switch (bytes) {
            case 1: return t[f];
            case 2: return blob::get_u16(t + f);
            case 4: return blob::get_u32(t + f);
            default: return blob::get_u64(t + f);
        }
    }
    // The field's last byte; it must lie inside the table.
    const std::uint64_t last = f + ((s + w - 1) >> 3);
    if (last >= size) return std::nullopt;
    std::uint64_t v;
    // With eight bytes from f, one 64-bit load shifted by s gives the field's low 64 − s bits.
    // When w + s > 64, the ninth byte supplies the rest, and it lies inside the table because last
    // ≥ f + 8 then.
    if (size - f >= 8) {
        v = blob::get_u64(t + f) >> s;
        if (w + s > 64) v |= std::uint64_t{t[f + 8]} << (64 - s);
    } else {
        // Near the end of the table, only the bytes up to last are assembled, so no read goes past
        // the table.
        v = 0;
        for (std::uint64_t k = f; k <= last; ++k) v |= std::uint64_t{t[k]} << (8 * (k - f));
        v >>= s;
    }
    // The mask drops bits of the next field. For w = 12 and i = 3, f = 4, s = 4 and last = 5, so
    // the result is bits 4..15 of bytes 4..5.
    return v & fp_mask(w);
}

std::array<std::uint8_t, HEADER_BYTES> header_v7(std::uint64_t n, std::uint32_t w, std::uint64_t mph_len,
                                                 std::uint32_t side_entries, std::uint64_t payload_checksum) {
    std::array<std::uint8_t, HEADER_BYTES> h;
    // from_shared reads these same fields back by name.
    BCH8.encode(h, {n, w, mph_len, side_entries, payload_checksum});
    return h;
}

}  // namespace compact_hash

using namespace compact_hash;

// ---- build ------------------------------------------------------------------

Result<CompactHashIndex> CompactHashIndex::build_from_pairs(std::vector<KeyPair> pairs, std::uint32_t w) {
    // The width is checked before any hashing work is done.
    if (w < 1 || w > 64) return IndexError::format(BAD_WIDTH);
    const std::size_t threads = available_threads();
    QM_TRY_ASSIGN(Split split, split_pairs(std::move(pairs), threads, COMPACT_TEXT));
    // An empty index keeps its width and an empty fingerprint section, which matches fp_len = 0 in
    // from_shared.
    if (split.n == 0) return CompactHashIndex(SharedBytes(), {}, std::nullopt, 0, w);

    // One w-bit field per slot, rounded up to whole bytes: m = 1000 and w = 12 give 1500 bytes,
    // and m = 3 and w = 5 give 2.
    const std::uint64_t table_len = (split.m * w + 7) / 8;
    Pages<std::uint8_t> table = Pages<std::uint8_t>::allocate(table_len);
    // Zeroing is required because write_fp ORs in the fields that do not start on a byte boundary.
    std::memset(table.data(), 0, table_len);
    const std::uint64_t mask = fp_mask(w);
    std::span<std::uint8_t> fields = table.span();
    std::span<const KeyPair> column = split.column;
    QM_TRY(claim_slots(column, split.m, COMPACT_TEXT, [&](std::size_t i, std::uint64_t slot, std::uint64_t h2) {
        // Prefetches the byte where the entry 16 places ahead starts its field, taking that
        // entry's h1 as its slot. Entries marked TAIL_SLOT and bytes past the table are skipped.
        if (i + 16 < column.size() && column[i + 16].h1 != TAIL_SLOT) {
            const std::uint64_t ahead = (column[i + 16].h1 * w) >> 3;
            if (ahead < table_len) prefetch(table.data() + ahead);
        }
        // The fingerprint is the low w bits of the second hash word; fp_matches_wide masks h2 the
        // same way.
        write_fp(fields, slot, w, h2 & mask);
    }));
    std::vector<KeyPair>().swap(split.column);
    return CompactHashIndex(SharedBytes::from_pages(std::move(table)), std::move(split.side), std::move(split.mphf),
                            split.n, w);
}

Result<CompactHashIndex> CompactHashIndex::build(std::span<const std::string> keys) {
    QM_TRY_ASSIGN(std::vector<KeyPair> pairs, hash_pairs(keys));
    // Both plain builds use 8-bit fingerprints.
    return build_from_pairs(std::move(pairs), 8);
}

Result<CompactHashIndex> CompactHashIndex::build(std::span<const std::string_view> keys) {
    QM_TRY_ASSIGN(std::vector<KeyPair> pairs, hash_pairs(keys));
    return build_from_pairs(std::move(pairs), 8);
}

// ---- lookups ------------------------------------------------------------------

bool CompactHashIndex::fp_matches_wide(std::uint64_t slot, std::uint64_t h2) const noexcept {
    const std::optional<std::uint64_t> v = read_fp(fp_.bytes(), slot, width_);
    // A field that cannot be read counts as a mismatch.
    return v && *v == (h2 & fp_mask(width_));
}

std::uint32_t CompactHashIndex::id_unchecked(std::string_view key) const noexcept {
    const hash::HashPair k = hash::hash_pair(key);
    // The side table answers first; only when it has no entry for (h1, h2) does the slot of h1
    // become the id.
    if (!side_.empty()) {
        if (auto id = side_lookup(k.h1, k.h2)) return *id;
    }
    // No fingerprint is compared here. Any key gets the slot its h1 lands on, and an index with no
    // perfect hash gives 0.
    return mphf_ ? static_cast<std::uint32_t>(mphf_->index(k.h1)) : 0;
}

void CompactHashIndex::ids_of_with(std::span<const std::string_view> keys, std::span<Match> out) const {
    QM_INVARIANT(out.size() >= keys.size(), "a batch has an answer per key");
    lookup_batch(keys.size(), [keys](std::size_t i) { return keys[i]; }, out.data());
}

std::vector<CompactHashIndex::Match> CompactHashIndex::ids_of_with(std::span<const std::string_view> keys) const {
    std::vector<Match> out(keys.size());
    ids_of_with(keys, out);
    return out;
}

// ---- persistence --------------------------------------------------------------

CompactHashIndex::Parts CompactHashIndex::serialised_parts() const {
    Parts parts;
    if (mphf_) parts.mph = mphf_->to_bytes();
    append_side_bytes(parts.side, side_);
    BlockHasher hasher;
    hasher.update(parts.mph);
    // The fingerprints are hashed between the MPH and the side table, their position in the blob,
    // so the sum matches hash_block over the payload at load.
    hasher.update(fp_.bytes());
    hasher.update(parts.side);
    parts.header = header_v7(n_, width_, parts.mph.size(), static_cast<std::uint32_t>(side_.size()), hasher.finish());
    return parts;
}

std::array<std::uint64_t, 3> CompactHashIndex::section_lengths() const noexcept {
    // The order is the blob's section order, which is what BCH8's total and breakdown are given.
    return {mph_byte_len(), fp_.size(), SIDE_ENTRY_BYTES * side_.size()};
}

std::uint64_t CompactHashIndex::serialized_len() const noexcept {
    return *BCH8.total(HEADER_BYTES, section_lengths());
}

std::vector<blob::SectionSize> CompactHashIndex::sections() const {
    return BCH8.breakdown(HEADER_BYTES, section_lengths());
}

std::vector<std::uint8_t> CompactHashIndex::to_bytes() const {
    const Parts parts = serialised_parts();
    std::vector<std::uint8_t> out;
    out.reserve(serialized_len());
    out.insert(out.end(), parts.header.begin(), parts.header.end());
    out.insert(out.end(), parts.mph.begin(), parts.mph.end());
    out.insert(out.end(), fp_.begin(), fp_.end());
    out.insert(out.end(), parts.side.begin(), parts.side.end());
    return out;
}

Status CompactHashIndex::save(std::string_view path) const {
    const Parts parts = serialised_parts();
    // fp_ is passed as its own part instead of being copied into a Parts buffer.
    return blob::write_parts(path, {parts.header, parts.mph, fp_.bytes(), parts.side});
}

Status CompactHashIndex::write_to(blob::Writer& writer) const {
    const Parts parts = serialised_parts();
    QM_TRY(writer.write(parts.header));
    QM_TRY(writer.write(parts.mph));
    QM_TRY(writer.write(fp_.bytes()));
    return writer.write(parts.side);
}

// ---- loading ------------------------------------------------------------------

Result<CompactHashIndex> CompactHashIndex::from_shared(SharedBytes bytes, bool verify) {
    constexpr blob::Field KEYS = BCH8.field("keys"), WIDTH = BCH8.field("fingerprint_bits"),
                          MPH_BYTES = BCH8.field("mph_bytes"), SIDE = BCH8.field("side_entries"),
                          PAYLOAD = BCH8.field("payload_checksum");
    const std::uint8_t* b = bytes.data();
    const std::size_t len = bytes.size();
    if (len < 4) return IndexError::format("bad magic or truncated header");
    // The magics BCH1 to BCH7 are refused with their own message before the BCH8 header is viewed.
    if (std::memcmp(b, "BCH", 3) == 0 && b[3] >= '1' && b[3] <= '7') {
        return IndexError::format(
            "compact-hash: blob written by quembrel < 4.0, keyed on a hash this version no longer computes; the "
            "keys are not stored, so it cannot be converted - rebuild the index from its keys");
    }
    const std::optional<blob::HeaderView> h = BCH8.view(bytes.bytes());
    if (!h || !BCH8.has_magic(bytes.bytes())) return IndexError::format("bad magic or truncated header");
    QM_TRY(blob::check_header_checksum(b, BCH8.checked_len()));
    // With verify false, only the header checksum is checked; the MPH, fingerprints and side table
    // are not hashed.
    if (verify && blob::hash_block(b + HEADER_BYTES, len - HEADER_BYTES) != (*h)[PAYLOAD]) {
        return IndexError::format("payload checksum mismatch");
    }
    const std::uint64_t n = (*h)[KEYS];
    if (n > 0xFFFF'FFFFu) return IndexError::format("compact-hash: header claims more than u32::MAX keys");
    const auto w = static_cast<std::uint32_t>((*h)[WIDTH]);
    // The width comes from the blob and is limited to 1..64 here, so read_fp and the length check
    // below see a valid width.
    if (w < 1 || w > 64) return IndexError::format("compact-hash: bad fingerprint width");
    const auto entries = static_cast<std::uint32_t>((*h)[SIDE]);
    // As in BCL2, a non-empty index must leave at least one key to the perfect hash.
    if (entries > n || (entries == n && n > 0)) return IndexError::format("side table length out of range");
    const std::uint64_t side_len = std::uint64_t{entries} * SIDE_ENTRY_BYTES;
    // Keeps len - side_len from wrapping in the checks below.
    if (side_len > len) return IndexError::format("side table length out of range");
    const std::uint64_t mph_len = (*h)[MPH_BYTES];
    std::uint64_t mph_end = 0;
    // Unlike BCL2, the MPH may end before the side table, because the bytes in between are the
    // fingerprints.
    if (__builtin_add_overflow(std::uint64_t{HEADER_BYTES}, mph_len, &mph_end) || mph_end > len - side_len) {
        return IndexError::format("mph length out of range");
    }
    // The side table is the last side_len bytes of the blob.
    QM_TRY_ASSIGN(std::vector<SideEntry> side, read_side(b + (len - side_len), entries, n, COMPACT_TEXT.bad_side));
    const std::uint64_t m = n - entries;
    // Everything between the MPH and the side table is the fingerprint section. With n = 10, 2
    // side entries and w = 12, it must be (8·12 + 7) / 8 = 12 bytes.
    const std::uint64_t fp_len = len - side_len - mph_end;
    // m < 2^32 and w <= 64: the product cannot overflow.
    if (fp_len != (m * w + 7) / 8) return IndexError::format("compact-hash: fingerprint length mismatch");
    std::optional<Mphf> mphf;
    if (n > 0) {
        QM_TRY_ASSIGN(Mphf loaded, Mphf::from_bytes(std::span(b + HEADER_BYTES, mph_len)));
        // The perfect hash must cover exactly the m slots that the fingerprint table has fields
        // for.
        if (loaded.key_count() != m) return IndexError::format("mph / header length mismatch");
        mphf.emplace(std::move(loaded));
    }
    // The fingerprints are kept as a slice of the SharedBytes passed in, starting right after the
    // MPH.
    SharedBytes fp = bytes.slice(mph_end, fp_len);
    return CompactHashIndex(std::move(fp), std::move(side), std::move(mphf), n, w);
}

Result<CompactHashIndex> CompactHashIndex::from_bytes(std::span<const std::uint8_t> bytes) {
    // A plain span is copied into SharedBytes and always verified.
    return from_shared(SharedBytes::copy_of(bytes), true);
}

// ---- streamed build to a file ---------------------------------------------------

namespace {

// The fingerprint range files of range mode, each behind its own lock.
struct RangeFiles {
    std::vector<Fd> files;
    // One mutex per range file, so threads append to different ranges at once but never interleave
    // their writes within one file.
    std::unique_ptr<std::mutex[]> locks;
};

// Where one fingerprint thread puts fingerprints: the table itself, or its
// staging areas in front of the range files.
struct Out {
    std::span<std::uint8_t> table;  // direct mode
    RangeFiles* ranges = nullptr;   // range mode
    // This thread's own staging: range_count areas of STAGING_BYTES each, with area r at
    // r·STAGING_BYTES.
    std::uint8_t* staging = nullptr;
    // The bytes in use in each of this thread's staging areas.
    std::vector<std::size_t> fill;
    std::uint64_t slot_range = 0;
    // The bytes a fingerprint takes in a range entry, (w + 7) / 8.
    std::uint32_t fp_bytes = 0;

    Status flush_range(std::size_t i) {
        // The lock guards the range's file, which other threads share; fill and staging belong to
        // this thread alone.
        std::lock_guard<std::mutex> lock(ranges->locks[i]);
        // Empty areas are skipped, so the final flush of every range writes only what is held.
        if (fill[i] == 0) return ok_status();
        QM_TRY(write_all(ranges->files[i].get(), staging + i * STAGING_BYTES, fill[i]));
        fill[i] = 0;
        return ok_status();
    }
};

Status place_batch(const Mphf* mphf, std::span<const KeyPair> reps, std::vector<std::uint64_t>& h1,
                   std::vector<std::uint64_t>& slots, std::uint64_t mask, std::uint32_t w, Out& out) {
    QM_INVARIANT(mphf != nullptr, "a representative exists only when m > 0");
    h1.resize(reps.size());
    slots.resize(reps.size());
    for (std::size_t i = 0; i < reps.size(); ++i) h1[i] = reps[i].h1;
    // One call evaluates the slots of the whole batch.
    mphf->index_all_into(h1, slots);
    for (std::size_t i = 0; i < reps.size(); ++i) {
        const std::uint64_t fp = reps[i].h2 & mask;
        // Direct mode writes into the table itself. Only one source is built when ranges are off,
        // so a single thread ORs into it.
        if (out.ranges == nullptr) {
            write_fp(out.table, slots[i], w, fp);
            continue;
        }
        // Range r holds slots r·slot_range up to (r+1)·slot_range − 1.
        const std::uint64_t r = slots[i] / out.slot_range;
        QM_INVARIANT(r < out.fill.size(), "a slot lies in a slot range");
        // An entry is the slot as a u32 followed by fp_bytes of fingerprint, low byte first. w =
        // 12 gives 6 bytes, so an area holds 10922 entries before it is flushed.
        const std::size_t entry = 4 + out.fp_bytes;
        // Flushing before the entry is placed keeps the area from overflowing; the write in the
        // flush can fail and ends the thread's work.
        if (out.fill[r] + entry > STAGING_BYTES) QM_TRY(out.flush_range(r));
        std::uint8_t* p = out.staging + r * STAGING_BYTES + out.fill[r];
        blob::put_u32(p, static_cast<std::uint32_t>(slots[i]));
        for (std::uint32_t k = 0; k < out.fp_bytes; ++k) p[4 + k] = static_cast<std::uint8_t>(fp >> (8 * k));
        out.fill[r] += entry;
    }
    return ok_status();
}

// One fingerprint thread: places the fingerprints of the representatives of
// its stretch of the canonical list and returns the tail pairs it met.
Result<std::vector<KeyPair>> place_fingerprints(Source& source, const Mphf* mphf, std::uint64_t mask, std::uint32_t w,
                                                Out& out) {
    std::vector<KeyPair> side, reps;
    std::vector<std::uint64_t> h1, slots;
    reps.reserve(REP_BATCH);
    std::optional<std::uint64_t> previous;
    for (;;) {
        QM_TRY_ASSIGN(std::span<const KeyPair> batch, source.next_batch());
        if (batch.empty()) break;
        for (const KeyPair& p : batch) {
            // A pair that shares the previous representative's h1 is a repeat and goes to the
            // returned list. The first pair of each h1 run is the representative that gets a
            // fingerprint.
            if (previous && *previous == p.h1) {
                side.push_back(p);
                continue;
            }
            // previous carries over from one batch of the source to the next, so a run split
            // across batches is still caught.
            previous = p.h1;
            reps.push_back(p);
            if (reps.size() == REP_BATCH) {
                QM_TRY(place_batch(mphf, reps, h1, slots, mask, w, out));
                reps.clear();
            }
        }
    }
    // Places the last, partial batch.
    if (!reps.empty()) QM_TRY(place_batch(mphf, reps, h1, slots, mask, w, out));
    if (out.ranges != nullptr) {
        // Whatever is left in the staging areas goes to the range files before the thread returns.
        for (std::size_t i = 0; i < out.fill.size(); ++i) QM_TRY(out.flush_range(i));
    }
    return side;
}

// Reads a range file back into its part of the fingerprint table and writes
// that part. Every entry must name a slot of the range, each slot once: a
// scratch file that says otherwise is treated as torn rather than trusted.
Status write_range(Hashed& sink, Fd fd, std::uint64_t first, std::uint64_t k, std::uint32_t w,
                   std::uint32_t fp_bytes, std::vector<std::uint8_t>& buffer) {
    // The range's own packed table of k slots at w bits, zeroed because write_fp ORs.
    std::vector<std::uint8_t> table((k * w + 7) / 8, 0);
    // Slots are claimed relative to first.
    SlotClaims claims(k);
    const std::size_t entry = 4 + fp_bytes;
    std::size_t held = 0;
    std::uint64_t entries = 0;
    for (;;) {
        // Reads into the space after any partial entry kept from the last pass.
        QM_TRY_ASSIGN(const std::size_t got, blob::read_up_to(fd.get(), buffer.data() + held, buffer.size() - held));
        held += got;
        const std::size_t whole = held / entry;
        // Stops at end of file once no whole entry is left; a leftover partial entry is caught
        // below.
        if (got == 0 && whole == 0) break;
        for (std::size_t e = 0; e < whole; ++e) {
            const std::uint8_t* p = buffer.data() + e * entry;
            const std::uint64_t slot = blob::get_u32(p);
            // A slot below the range, beyond it or seen twice marks the file torn.
            if (slot < first || !claims.claim(slot - first)) return torn();
            std::uint64_t v = 0;
            for (std::uint32_t b = 0; b < fp_bytes; ++b) v |= std::uint64_t{p[4 + b]} << (8 * b);
            // A fingerprint with bits above w cannot have been placed, and it would spill into a
            // neighbouring field.
            if ((v & ~fp_mask(w)) != 0) return torn();
            write_fp(table, slot - first, w, v);
        }
        entries += whole;
        // Moves the partial trailing entry to the front of the buffer for the next read.
        std::memmove(buffer.data(), buffer.data() + whole * entry, held - whole * entry);
        held -= whole * entry;
    }
    // A partial entry, or a slot short: the file did not hold what was placed.
    if (held != 0 || entries != k) return torn();
    // Because slot_range is a multiple of 8, each range's table starts on a byte boundary of the
    // full table, so writing the ranges in order gives the same bytes.
    return sink.write(table);
}

}  // namespace

Result<std::uint64_t> CompactHashIndex::build_to_file_with(const StringSource& keys, std::string_view path,
                                                           std::uint32_t w, const SourceFailed& failed,
                                                           const StreamTuning& tuning) {
    QM_TRY(blob::check_target(path));
    if (w < 1 || w > 64) return IndexError::format(BAD_WIDTH);
    // A slot range that is a multiple of 8 makes first·w a whole number of bytes for any w, which
    // write_range relies on.
    QM_INVARIANT(tuning.slot_range > 0 && tuning.slot_range % 8 == 0, "a slot range covers whole bytes");
    // check() reports a failure of the source; it is called after placing and between the sections
    // that are written.
    const SourceCheck check(failed, SOURCE_FAILED);
    QM_TRY_ASSIGN(Intake in, intake(keys, std::string(path), COMPACT_TEXT, failed, SOURCE_FAILED, tuning));
    const std::uint64_t m = in.m;
    const std::uint64_t mask = fp_mask(w);
    const std::uint32_t fp_bytes = (w + 7) / 8;
    const std::uint64_t table_len = (m * w + 7) / 8;
    // Range mode is chosen only when the whole table would exceed table_limit bytes.
    const bool ranged = table_len > tuning.table_limit;
    // For example, m = 2500 and slot_range = 1024 give 3 ranges, and the last holds k = 452 slots.
    const std::uint64_t range_count = ranged ? (m + tuning.slot_range - 1) / tuning.slot_range : 0;
    const Mphf* mphf = in.mphf ? &*in.mphf : nullptr;

    std::vector<std::uint8_t> table;
    RangeFiles ranges;
    if (!ranged) {
        table.assign(table_len, 0);
    } else {
        QM_TRY(in.scratch->dir());
        ranges.locks = std::make_unique<std::mutex[]>(range_count);
        for (std::uint64_t i = 0; i < range_count; ++i) {
            // One scratch file per range, named by numbered from "r" and the range's index.
            QM_TRY_ASSIGN(Fd fd, in.scratch->create_file(numbered("r", i)));
            ranges.files.push_back(std::move(fd));
        }
    }

    std::vector<Source> sources;
    // Pairs held in memory form a single source. Spilled pairs form one source per file only in
    // range mode, where each thread stages separately. Without ranges everything goes through one
    // source, so the shared table has a single writer.
    if (const auto* memory = std::get_if<std::vector<KeyPair>>(&in.pairs)) {
        sources.push_back(Source::over(std::span(*memory)));
    } else if (!ranged) {
        QM_TRY_ASSIGN(Source s, Source::of(in.pairs));
        sources.push_back(std::move(s));
    } else {
        for (const std::string& p : std::get<std::vector<std::string>>(in.pairs)) {
            QM_TRY_ASSIGN(Source s, Source::over(std::vector<std::string>{p}));
            sources.push_back(std::move(s));
        }
    }
    // Each source gets range_count staging areas, so 4 sources and 3 ranges take 12 × 64 KiB.
    std::vector<std::uint8_t> staging(ranged ? sources.size() * range_count * STAGING_BYTES : 0, 0);
    std::vector<Out> outs(sources.size());
    for (std::size_t t = 0; t < sources.size(); ++t) {
        Out& o = outs[t];
        if (!ranged) {
            o.table = table;
        } else {
            o.ranges = &ranges;
            o.staging = staging.data() + t * range_count * STAGING_BYTES;
            o.fill.assign(range_count, 0);
            o.slot_range = tuning.slot_range;
            o.fp_bytes = fp_bytes;
        }
    }
    // Each thread stores its own result, and the results are examined only after every thread has
    // finished.
    std::vector<std::optional<Result<std::vector<KeyPair>>>> placed(sources.size());
    run_scoped(sources.size(), [&](std::size_t t) {
        placed[t].emplace(place_fingerprints(sources[t], mphf, mask, w, outs[t]));
    });
    // A failed source stops the build before any placed output is used.
    QM_TRY(check());
    std::vector<SideEntry> side;
    for (auto& r : placed) {
        // Results are checked in source order, so the first failing source's error is returned.
        if (!r->ok()) return std::move(*r).error();
        for (const KeyPair& p : r->value()) {
            // Side ids follow the m slots in source order; with m = 3, the first repeat gets 3.
            side.push_back(SideEntry{p.h1, p.h2, static_cast<std::uint32_t>(m + side.size())});
        }
    }
    // Range files are closed, with any failed close reported, before they are reopened for
    // read-back.
    for (Fd& f : ranges.files) {
        if (::close(f.release()) != 0) return IndexError::io_errno(errno);
    }
    // The placed hook sees the scratch area after placing and before the file is written.
    if (tuning.placed) tuning.placed(*in.scratch);
    std::vector<std::uint8_t> side_bytes;
    append_side_bytes(side_bytes, side);
    const std::uint64_t mph_len = mphf::byte_len(in.mphf);

    QM_TRY(blob::write_streamed(
        path, HEADER_BYTES,
        [&](Hashed& sink) -> Status {
            if (mphf != nullptr) QM_TRY(mphf->write_into(sink));
            QM_TRY(check());
            if (!ranged) {
                QM_TRY(sink.write(table));
            } else {
                const std::size_t entry = 4 + fp_bytes;
                // The buffer is sized to a whole number of entries, so even with a partial entry
                // kept, the space offered to each read is never zero.
                std::vector<std::uint8_t> buffer(READ_BACK_BYTES / entry * entry, 0);
                for (std::uint64_t i = 0; i < range_count; ++i) {
                    const std::uint64_t first = i * tuning.slot_range;
                    // The last range may be short: k = m − first.
                    const std::uint64_t k = std::min(m - first, tuning.slot_range);
                    QM_TRY_ASSIGN(Fd fd, in.scratch->open_file(numbered("r", i)));
                    QM_TRY(write_range(sink, std::move(fd), first, k, w, fp_bytes, buffer));
                    // Checking between ranges stops a long read-back once the source has failed.
                    QM_TRY(check());
                }
            }
            QM_TRY(sink.write(side_bytes));
            return check();
        },
        [&](std::uint64_t checksum) {
            // The header records in.n, not m; from_shared recovers m as n minus the side entries.
            return header_v7(in.n, w, mph_len, static_cast<std::uint32_t>(side.size()), checksum);
        }));
    return in.n;
}

Result<std::uint64_t> CompactHashIndex::build_to_file_checked(const StringSource& keys, std::string_view path,
                                                              std::uint32_t w, const SourceFailed& failed) {
    // Uses the default stream tuning.
    return build_to_file_with(keys, path, w, failed, StreamTuning{});
}

Result<std::uint64_t> CompactHashIndex::build_bits_to_file(const StringSource& keys, std::string_view path,
                                                           std::uint32_t w) {
    // Uses a default SourceFailed and the default tuning.
    return build_to_file_checked(keys, path, w, SourceFailed{});
}

}  // namespace quembrel
