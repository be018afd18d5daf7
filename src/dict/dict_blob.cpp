// The BDX3/BDX4 blob: header, writer, sizes, byte split and loader.
#include <algorithm>
#include <cstring>

#include "dict/dict_index.hpp"
#include "dict/varint.hpp"

namespace quembrel {

namespace dict_index {

namespace {

// These field handles come from the BDX3 layout but are used to read both BDX3 and BDX4 headers.
// from_shared reads chars_bytes only when the magic is BDX4.
constexpr blob::Field F_KEYS = BDX3.field("keys");
constexpr blob::Field F_BLOCK = BDX3.field("block");
constexpr blob::Field F_HEADS = BDX3.field("heads_bytes");
constexpr blob::Field F_ENTRIES = BDX3.field("entries_bytes");
constexpr blob::Field F_TABLES = BDX3.field("tables_bytes");
constexpr blob::Field F_CHECKSUM = BDX3.field("payload_checksum");
constexpr blob::Field F_W44 = BDX3.field("head_ends_width");
constexpr blob::Field F_W45 = BDX3.field("block_offsets_width");
constexpr blob::Field F_SHIFT = BDX3.field("offsets_shift");
constexpr blob::Field F_W47 = BDX3.field("micro_offsets_width");
constexpr blob::Field F_MICRO = BDX3.field("micro");
constexpr blob::Field F_BPS = BDX3.field("blocks_per_shard");
constexpr blob::Field F_CODES = BDX3.field("header_codes_bytes");
constexpr blob::Field F_PREFIX = BDX3.field("head_prefix");
constexpr blob::Field F_PHRASES = BDX3.field("phrases_bytes");
constexpr blob::Field F_CHARS = BDX3.field("chars_bytes");

constexpr const char* TRUNCATED = "bad magic or truncated header";
constexpr const char* SECTION_TOO_LONG = "dict: a section passes the 4 GiB its length field holds";

// Rounds up without computing a + b - 1, so it cannot overflow. For example, ceil_div(10, 4) = 2 +
// 1 = 3.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

// Returns false on overflow, and acc then holds the wrapped sum. Every caller abandons its total
// as soon as this returns false.
bool add(std::uint64_t& acc, std::uint64_t v) noexcept { return !__builtin_add_overflow(acc, v, &acc); }

}  // namespace

std::optional<std::uint64_t> arrays_len(std::uint64_t blocks, std::uint64_t micro_count, std::uint32_t w44,
                                        std::uint32_t w45, std::uint32_t w47, std::uint32_t shift) noexcept {
    // Sums, with overflow checks, two anchor arrays of one length (the head ends and the block
    // offsets share the block count and the shift), the packed head ends, the packed block offsets
    // and the packed micro offsets. from_shared later cuts the sections with these same lengths.
    std::uint64_t anchors = 0, total = 0, len = 0;
    if (!offsets::anchors_len(blocks, static_cast<std::uint8_t>(shift), anchors)) return std::nullopt;
    if (!add(total, anchors) || !add(total, anchors)) return std::nullopt;
    if (!offsets::packed_len(blocks, w44, len) || !add(total, len)) return std::nullopt;
    if (!offsets::packed_len(blocks, w45, len) || !add(total, len)) return std::nullopt;
    if (!offsets::packed_len(micro_count, w47, len) || !add(total, len)) return std::nullopt;
    return total;
}

// Block i's head runs from block i - 1's end to its own end, and block 0 starts at 0. Inverted
// ends, or ends past the head bytes, give an empty view instead of a read outside heads.
ByteView head_of(ByteView heads, const Offsets& head_ends, std::uint64_t i) noexcept {
    const std::uint64_t start = i == 0 ? 0 : head_ends.value(i - 1);
    const std::uint64_t end = head_ends.value(i);
    if (start > end || end > heads.size()) return {};
    return heads.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Compares only the first and the last head, caps the result at MAX_HEAD_PREFIX, and returns 0
// when their ends are out of order or out of range. check_layout rejects a stored head_prefix
// longer than this value.
std::uint64_t common_head(ByteView heads, const Offsets& head_ends, std::uint64_t blocks) noexcept {
    if (blocks == 0) return 0;
    const std::uint64_t first_end = head_ends.value(0);
    const std::uint64_t last_start = blocks == 1 ? 0 : head_ends.value(blocks - 2);
    const std::uint64_t last_end = head_ends.value(blocks - 1);
    if (first_end > heads.size() || last_start > last_end || last_end > heads.size()) return 0;
    const ByteView first = heads.first(static_cast<std::size_t>(first_end));
    const ByteView last = heads.subspan(static_cast<std::size_t>(last_start),
                                        static_cast<std::size_t>(last_end - last_start));
    return std::min<std::uint64_t>(common_prefix(first, last), MAX_HEAD_PREFIX);
}

std::vector<std::uint64_t> samples_of(ByteView heads, const Offsets& head_ends, std::uint64_t blocks,
                                      std::uint64_t prefix) {
    std::vector<std::uint64_t> words(static_cast<std::size_t>(blocks));
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const ByteView h = head_of(heads, head_ends, i);
        if (h.size() <= prefix) continue;
        const std::size_t r = h.size() - static_cast<std::size_t>(prefix);
        const std::uint64_t le = padded_word(h.data() + prefix, r);
        words[i] = __builtin_bswap64(le);  // the first byte becomes the most significant
    }
    return words;
}

}  // namespace dict_index

using namespace dict_index;

// ---- sizes ------------------------------------------------------------------------

std::uint64_t DictIndex::micro_count() const noexcept {
    // A block split into a single microblock stores no micro offsets. Otherwise each full block
    // has micro_per_block microblocks and the last has ceil(last / micro). For example, n = 1000,
    // block = 256 and micro = 64 give 4 blocks with H = 4 and last = 232, so the count is 3 × 4 +
    // 4 = 16.
    const std::uint64_t b = blocks();
    if (n == 0 || micro_per_block == 1) return 0;
    const std::uint64_t last = n - (b - 1) * block;
    return (b - 1) * micro_per_block + ceil_div(last, micro);
}

std::array<std::uint64_t, 11> DictIndex::section_lengths() const noexcept {
    // The lengths come in file order, and indices 4, 5, 6 and 10 are the sections with 32-bit
    // length fields. The codes length sums each shard's entry code and restart code, the two
    // written back to back.
    std::uint64_t codes = 0;
    for (const auto& [entry, restart] : header_codes) codes += entry.byte_len() + restart.byte_len();
    return {heads.size(),
            head_ends.anchors.size(),
            head_ends.packed.size(),
            entries.size(),
            codecs_len(tables),
            codes,
            phrases.section_len(),
            block_offsets.anchors.size(),
            block_offsets.packed.size(),
            micro_offsets.size(),
            char_code ? char_code->serialized_len() : 0};
}

std::uint64_t DictIndex::serialized_len() const noexcept {
    // to_blob sizes its buffer with this value, so it must equal the bytes write_to emits.
    std::uint64_t total = HEADER_BYTES;
    for (std::uint64_t len : section_lengths()) total += len;
    return total;
}

// ---- writing ----------------------------------------------------------------------

namespace {

// The sections a dictionary keeps parsed, serialised for writing.
struct SmallSections {
    std::vector<std::uint8_t> tables, codes, phrases, chars;
};

SmallSections serialise_small(const DictIndex& d) {
    // Each shard's entry code is written before its restart code, the order from_shared reads them
    // back.
    SmallSections s;
    write_codecs(d.tables, s.tables);
    for (const auto& [entry, restart] : d.header_codes) {
        entry.write_to(s.codes);
        restart.write_to(s.codes);
    }
    d.phrases.write_to(s.phrases);
    if (d.char_code) d.char_code->write_to(s.chars);
    return s;
}

// The sections in file order, the small ones from their serialised form.
std::array<ByteView, 11> parts_of(const DictIndex& d, const SmallSections& s) {
    // This order must match the order in which from_shared cuts the sections: heads, head-end
    // anchors and fields, entries, tables, codes, phrases, block-offset anchors and fields, micro
    // offsets, chars.
    return {d.heads.bytes(),         d.head_ends.anchors.bytes(),     d.head_ends.packed.bytes(),
            d.entries.bytes(),       ByteView(s.tables),              ByteView(s.codes),
            ByteView(s.phrases),     d.block_offsets.anchors.bytes(), d.block_offsets.packed.bytes(),
            d.micro_offsets.bytes(), ByteView(s.chars)};
}

// The tables, header codes, phrases and chars lengths are 32-bit fields: a
// longer section would be stored with a truncated length.
Status check_u32_sections(const DictIndex& d) {
    constexpr std::uint64_t U32 = 0xFFFFFFFFull;
    const auto lens = d.section_lengths();
    // Indices 4, 5, 6 and 10 are the tables, header codes, phrases and chars sections.
    for (const std::size_t i : {4, 5, 6, 10}) {
        if (lens[i] > U32) return IndexError::format(SECTION_TOO_LONG);
    }
    return ok_status();
}

std::array<std::uint8_t, HEADER_BYTES> header_of(const DictIndex& d, const SmallSections& s) {
    BlockHasher hasher;
    // The checksum covers the same sections in the same order that write_to emits after the
    // header. A verifying load compares it with a hash of every byte after the header.
    for (const ByteView part : parts_of(d, s)) hasher.update(part);
    std::array<std::uint8_t, HEADER_BYTES> h{};
    // The BDX4 magic marks a blob with a character code. Without one, chars_bytes is written as 0
    // and the loader reads no chars section.
    const auto& format = d.char_code ? BDX4 : BDX3;
    format.encode(h, {d.n, d.block, d.heads.size(), d.entries.size(), s.tables.size(), hasher.finish(),
                      d.head_ends.width, d.block_offsets.width, d.head_ends.shift, d.micro_width, d.micro,
                      d.blocks_per_shard, s.codes.size(), d.head_prefix, s.phrases.size(), s.chars.size()});
    return h;
}

}  // namespace

Result<std::array<std::uint8_t, HEADER_BYTES>> DictIndex::header() const {
    QM_TRY(check_u32_sections(*this));
    return header_of(*this, serialise_small(*this));
}

Status DictIndex::write_to(blob::Writer& sink) const {
    QM_TRY(check_u32_sections(*this));
    const SmallSections s = serialise_small(*this);
    // The header is computed from the same serialised small sections that are written next, so its
    // lengths and checksum describe exactly the bytes that follow it.
    const auto h = header_of(*this, s);
    QM_TRY(sink.write(ByteView(h)));
    for (const ByteView part : parts_of(*this, s)) QM_TRY(sink.write(part));
    return ok_status();
}

Result<std::vector<std::uint8_t>> DictIndex::to_blob() const {
    // The buffer is sized from serialized_len before writing, and write_to fails early if a 32-bit
    // section would overflow.
    blob::VecWriter w(static_cast<std::size_t>(serialized_len()));
    QM_TRY(write_to(w));
    return w.take();
}

Status DictIndex::save(std::string_view path) const {
    return blob::write_atomically_with(path, [&](blob::FileWriter& w) { return write_to(w); });
}

// ---- the byte split -------------------------------------------------------------------

SectionBytes DictIndex::sections() const {
    const auto lens = section_lengths();
    SectionBytes s;
    s.header = HEADER_BYTES;
    s.heads = lens[0];
    s.head_ends = lens[1] + lens[2];
    s.tables = lens[4];
    s.header_codes = lens[5];
    s.phrases = lens[6];
    s.block_offsets = lens[7] + lens[8];
    s.micro_offsets = lens[9];
    s.chars = lens[10];
    const std::uint64_t b = blocks();
    const ByteView all = entries.bytes();
    // Clamping keeps every run inside the entry bytes, even when the offsets are out of order or
    // past the end. An inverted pair gives an empty run instead of a negative length.
    auto clamp = [&](std::uint64_t at) { return std::min<std::uint64_t>(at, all.size()); };
    auto run_of = [&](std::uint64_t from, std::uint64_t to) {
        from = clamp(from);
        to = std::max(from, clamp(to));
        return all.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
    const std::uint64_t H = micro_per_block;
    for (std::uint64_t j = 0; j < b; ++j) {
        // The shard is the block index divided by blocks_per_shard, clamped to the last codec and
        // the last header-code pair. For example, with 8 blocks per shard, block 19 uses shard 2.
        const std::uint64_t shard = std::min<std::uint64_t>(j / blocks_per_shard, tables.size() - 1);
        const Codec& codec = tables[shard];
        const auto& [entry_code, restart_code] = header_codes[std::min<std::uint64_t>(shard, header_codes.size() - 1)];
        // Only the last block can be short. With n = 1000 and block = 256, block 3 holds min(256,
        // 232) = 232 keys.
        const std::uint64_t keys = std::min(block, n - j * block);
        const std::uint64_t h = ceil_div(keys, micro);
        const std::uint64_t start = block_offsets.value(j);
        // The last block's entries run to the end of the entry bytes.
        const std::uint64_t next = j + 1 < b ? block_offsets.value(j + 1) : all.size();
        // Micro offsets are relative to the block start and indexed as j × H + i. With one
        // microblock per block, the block start is the only start.
        auto micro_start = [&](std::uint64_t i) {
            if (H == 1) return start;
            return start + offsets::field(micro_offsets.data(), j * H + i, micro_width);
        };
        const unsigned w = codec.alphabet.width;
        // When a block has two or more microblocks, the bytes before its first microblock are
        // split under the restart code as h entries. A block with a single microblock has no such
        // run.
        if (h >= 2) {
            const RunBytes r = split_run(restart_code, codec.kind, w, run_of(start, micro_start(0)), h);
            s.restart_headers += r.header_bytes;
            s.restart_wide += r.wide_bytes;
            s.restart_codes += r.code_bytes;
            s.restarts += r.entries;
            s.wide += r.wide;
        }
        for (std::uint64_t i = 0; i < h; ++i) {
            const std::uint64_t from = micro_start(i);
            const std::uint64_t to = i + 1 < h ? micro_start(i + 1) : next;
            // The last microblock takes the rest of the block's keys. For example, 232 keys with
            // micro = 64 leave 40 keys in microblock 3.
            const std::uint64_t in_micro = std::min(micro, keys - i * micro);
            const RunBytes r = split_run(entry_code, codec.kind, w, run_of(from, to), in_micro);
            s.entry_headers += r.header_bytes;
            s.entry_wide += r.wide_bytes;
            s.entry_codes += r.code_bytes;
            s.entries += r.entries;
            s.wide += r.wide;
        }
    }
    return s;
}

// ---- loading -------------------------------------------------------------------------

namespace {

constexpr const char* BDX1_REFUSED =
    "dict: blob written by quembrel 2.0 or 2.1, whose blocks interleaved an entry's header with its suffix; "
    "rebuild the index from its keys";
constexpr const char* BDX2_REFUSED =
    "dict: blob written by quembrel 2.2 or 3.x, which spent a byte on every entry's header; rebuild the index "
    "from its keys";
constexpr const char* BLOCK_COUNT = "dict: block count out of range";

// Every shard stores at least a 4-byte length and a 2-byte codec (an empty
// symbol table), and two header codes of at least 4 bytes each (a table code
// of no pairs).
constexpr std::uint64_t MIN_TABLE_BYTES = 6;
constexpr std::uint64_t MIN_CODE_PAIR_BYTES = 8;

}  // namespace

Result<DictIndex> DictIndex::from_shared(SharedBytes blob, bool verify) {
    const std::uint8_t* p = blob.data();
    const std::uint64_t size = blob.size();
    if (size < 4) return IndexError::format(TRUNCATED);
    // The two older magics are refused with their own messages before the generic magic and length
    // check.
    if (std::memcmp(p, "BDX1", 4) == 0) return IndexError::format(BDX1_REFUSED);
    if (std::memcmp(p, "BDX2", 4) == 0) return IndexError::format(BDX2_REFUSED);
    const bool bdx4 = BDX4.has_magic(blob.bytes());
    if (size < HEADER_BYTES || (!bdx4 && !BDX3.has_magic(blob.bytes()))) return IndexError::format(TRUNCATED);
    // The header's own checksum is checked before any field is trusted. The payload hash below is
    // computed only when verify is set.
    QM_TRY(blob::check_header_checksum(p, BDX3.checked_len()));
    const auto view = BDX3.view(blob.bytes());
    QM_INVARIANT(view.has_value(), "a 72-byte blob holds its header");
    const blob::HeaderView& h = *view;
    if (verify && blob::hash_block(p + HEADER_BYTES, size - HEADER_BYTES) != h[F_CHECKSUM]) {
        return IndexError::format("payload checksum mismatch");
    }
    const std::uint64_t block = h[F_BLOCK];
    // Range checks: block stays within MAX_BLOCK, each offset width within offsets::MAX_WIDTH, the
    // shift below 32 and micro between 1 and block. A zero blocks_per_shard would make the shard
    // division below divide by zero.
    if (block < 1 || block > MAX_BLOCK) return IndexError::format("dict: block size out of range");
    const auto w44 = static_cast<std::uint32_t>(h[F_W44]), w45 = static_cast<std::uint32_t>(h[F_W45]);
    const auto shift = static_cast<std::uint32_t>(h[F_SHIFT]), w47 = static_cast<std::uint32_t>(h[F_W47]);
    if (w44 > offsets::MAX_WIDTH || w45 > offsets::MAX_WIDTH || shift > 31 || w47 > offsets::MAX_WIDTH) {
        return IndexError::format("dict: offset widths out of range");
    }
    const std::uint64_t micro = h[F_MICRO];
    if (micro == 0 || micro > block) return IndexError::format("dict: microblock size out of range");
    const std::uint64_t bps = h[F_BPS];
    if (bps == 0) return IndexError::format("dict: symbol-table shard out of range");

    // Counts the header implies, each bounded by the bytes that must hold it
    // before anything is reserved for it: every block but one has a non-empty
    // head (only the first key may be empty), every shard its table and codes.
    const std::uint64_t n = h[F_KEYS];
    const std::uint64_t heads_len = h[F_HEADS], tables_len = h[F_TABLES], codes_len = h[F_CODES];
    const std::uint64_t blocks = ceil_div(n, block);
    // Each check bounds a count by the section that must hold it. For example, 10 head bytes allow
    // at most 11 blocks.
    if (blocks > 0 && blocks - 1 > heads_len) return IndexError::format(BLOCK_COUNT);
    // There is at least one shard even with no keys. For example, 60 table bytes allow at most 10
    // shards.
    const std::uint64_t shards = std::max<std::uint64_t>(1, ceil_div(blocks, bps));
    if (shards > tables_len / MIN_TABLE_BYTES || shards > codes_len / MIN_CODE_PAIR_BYTES) {
        return IndexError::format(BLOCK_COUNT);
    }
    // Repeats DictIndex::micro_count with overflow checks, so that a hostile header cannot wrap
    // the count before arrays_len sizes the offset arrays from it.
    const std::uint64_t H = ceil_div(block, micro);
    std::uint64_t micro_count = 0;
    if (n > 0 && H > 1) {
        const std::uint64_t last = n - (blocks - 1) * block;
        if (__builtin_mul_overflow(blocks - 1, H, &micro_count) || !add(micro_count, ceil_div(last, micro))) {
            return IndexError::format(BLOCK_COUNT);
        }
    }
    const auto arrays = arrays_len(blocks, micro_count, w44, w45, w47, shift);
    if (!arrays) return IndexError::format(BLOCK_COUNT);

    const std::uint64_t entries_len = h[F_ENTRIES], phrases_len = h[F_PHRASES];
    const std::uint64_t chars_len = bdx4 ? h[F_CHARS] : 0;
    std::uint64_t total = HEADER_BYTES;
    // Every section length is added with an overflow check, and their sum must equal the blob size
    // exactly. This also guarantees that each cut below stays inside the blob.
    for (std::uint64_t len : {tables_len, heads_len, *arrays, entries_len, codes_len, phrases_len, chars_len}) {
        if (!add(total, len)) return IndexError::format("dict: the section lengths do not add up to the blob");
    }
    if (total != size) return IndexError::format("dict: the section lengths do not add up to the blob");

    // Cut the sections in file order.
    std::uint64_t at = HEADER_BYTES;
    // Each cut slices the next len bytes at `at` and advances it, so the section order here is the
    // file order.
    auto cut = [&](std::uint64_t len) {
        SharedBytes s = blob.slice(static_cast<std::size_t>(at), static_cast<std::size_t>(len));
        at += len;
        return s;
    };
    std::uint64_t anchors = 0, d44 = 0, d45 = 0, d47 = 0;
    // These return values can be ignored because arrays_len already succeeded with the same
    // inputs.
    offsets::anchors_len(blocks, static_cast<std::uint8_t>(shift), anchors);
    offsets::packed_len(blocks, w44, d44);
    offsets::packed_len(blocks, w45, d45);
    offsets::packed_len(micro_count, w47, d47);

    DictIndex d;
    d.n = n;
    d.block = block;
    d.micro = micro;
    d.micro_per_block = H;
    d.blocks_per_shard = bps;
    d.head_prefix = h[F_PREFIX];
    d.heads = cut(heads_len);
    d.head_ends = Offsets{cut(anchors), cut(d44), w44, static_cast<std::uint8_t>(shift)};
    QM_INVARIANT(d.head_ends.covers(blocks), "the head ends hold a value per block");
    // The head words are taken from the stored head_prefix before check_layout has run, so they
    // depend on head_of's guards against bad ends.
    d.head_words = samples_of(d.heads.bytes(), d.head_ends, blocks, d.head_prefix);
    d.entries = cut(entries_len);

    const SharedBytes tables = cut(tables_len);
    ByteView rest = tables.bytes();
    d.tables.reserve(static_cast<std::size_t>(shards));
    // Each shard's codec is a u32 length followed by exactly that many bytes. Leftover bytes after
    // the last shard make the section bad.
    for (std::uint64_t i = 0; i < shards; ++i) {
        if (rest.size() < 4) return IndexError::format(BAD_SYMBOL_TABLE);
        const std::uint32_t len = blob::get_u32(rest.data());
        rest = rest.subspan(4);
        if (rest.size() < len) return IndexError::format(BAD_SYMBOL_TABLE);
        auto codec = Codec::read(rest.first(len));
        if (!codec) return IndexError::format(BAD_SYMBOL_TABLE);
        d.tables.push_back(std::move(*codec));
        rest = rest.subspan(len);
    }
    if (!rest.empty()) return IndexError::format(BAD_SYMBOL_TABLE);

    const SharedBytes codes = cut(codes_len);
    rest = codes.bytes();
    d.header_codes.reserve(static_cast<std::size_t>(shards));
    for (std::uint64_t i = 0; i < shards; ++i) {
        // Each read yields a code and the bytes after it. The restart code is read from the entry
        // code's remainder, and the next shard starts at the restart code's remainder.
        auto entry = paircode::Code::read(rest);
        if (!entry) return IndexError::format("dict: bad header code");
        auto restart = paircode::Code::read(entry->second);
        if (!restart) return IndexError::format("dict: bad header code");
        rest = restart->second;
        d.header_codes.emplace_back(std::move(entry->first), std::move(restart->first));
    }
    if (!rest.empty()) return IndexError::format("dict: bad header code");

    const SharedBytes phrases = cut(phrases_len);
    auto dict = phrase::Dict::read(phrases.bytes());
    if (!dict) return IndexError::format(phrase::BAD_PHRASE_DICTIONARY);
    d.phrases = std::move(*dict);

    d.block_offsets = Offsets{cut(anchors), cut(d45), w45, static_cast<std::uint8_t>(shift)};
    QM_INVARIANT(d.block_offsets.covers(blocks), "the block offsets hold a value per block");
    d.micro_offsets = cut(d47);
    d.micro_width = w47;

    if (bdx4) {
        const SharedBytes chars = cut(chars_len);
        auto code = CharCode::read(chars.bytes());
        if (!code) return IndexError::format("dict: bad character code");
        d.char_code = std::move(*code);
    }
    // This holds because the section lengths were checked to add up to the blob size.
    QM_INVARIANT(at == size, "the sections cover the blob");
    // Layout checks run only under verify. derive_aids runs after the sections are cut and, under
    // verify, after they are checked.
    if (verify) QM_TRY(d.check_layout());
    d.derive_aids();
    return d;
}

Status DictIndex::check_layout() const {
    // An index with no blocks must hold no head or entry bytes, since no block could own them.
    const std::uint64_t b = blocks();
    if (b == 0) {
        if (!heads.empty() || !entries.empty()) return IndexError::format("dict: an empty index with key bytes");
        return ok_status();
    }
    std::uint64_t previous = 0;
    // Head ends must not decrease, must stay within the head bytes, and must end exactly at the
    // heads' size, so the heads tile the head bytes with no gap.
    for (std::uint64_t i = 0; i < b; ++i) {
        const std::uint64_t end = head_ends.value(i);
        if (end < previous || end > heads.size()) return IndexError::format("dict: head table out of order");
        previous = end;
    }
    if (previous != heads.size()) return IndexError::format("dict: head table does not cover the head bytes");
    constexpr const char* BLOCKS_OUT_OF_ORDER = "dict: block table out of order";
    if (block_offsets.value(0) != 0) return IndexError::format(BLOCKS_OUT_OF_ORDER);
    const std::uint64_t H = micro_per_block;
    // Within each block the microblock starts must not decrease, and none may pass the next
    // block's start (the entries' size for the last block). Because each block's first start is
    // the block offset itself, this also forces the block offsets to be non-decreasing and the
    // last one to lie within the entries.
    for (std::uint64_t j = 0; j < b; ++j) {
        const std::uint64_t start = block_offsets.value(j);
        const std::uint64_t next = j + 1 < b ? block_offsets.value(j + 1) : entries.size();
        const std::uint64_t keys = std::min(block, n - j * block);
        // With one microblock per block, the loop checks only the block start itself.
        const std::uint64_t h = H == 1 ? 1 : ceil_div(keys, micro);
        std::uint64_t last = start;
        for (std::uint64_t i = 0; i < h; ++i) {
            std::uint64_t at = start;
            // Adding the relative micro offset to the block start is overflow-checked, because a
            // wide field could otherwise wrap past the order checks.
            if (H > 1 && __builtin_add_overflow(start, offsets::field(micro_offsets.data(), j * H + i, micro_width),
                                                &at)) {
                return IndexError::format(BLOCKS_OUT_OF_ORDER);
            }
            if (at < last) return IndexError::format(BLOCKS_OUT_OF_ORDER);
            last = at;
        }
        if (next < last) return IndexError::format(BLOCKS_OUT_OF_ORDER);
    }
    // The stored prefix must not exceed what the first and last heads share, because samples_of
    // skips that many bytes of every head.
    if (common_head(heads.bytes(), head_ends, b) < head_prefix) {
        return IndexError::format("dict: the head prefix is longer than the heads share");
    }
    return ok_status();
}

}  // namespace quembrel
