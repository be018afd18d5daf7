/*
 * Front-codes sorted keys into dictionary blocks and measures the runs it wrote. encode_range cuts
 * the keys into shards of blocks, stores each block's first key as its head, and has collect_block
 * gather the remaining keys of every block of the shard into one Collected: each key is kept as
 * its shared-prefix length with an earlier key plus its suffix. settle prices the shard under
 * symbol-coded, packed and, when phrases exist, tiered suffix codecs, together with header codes
 * for restart and entry runs. write_run then emits each run as bit-packed entry headers followed
 * by suffix codes. split_run walks a written run's headers back to count its header, escaped and
 * code bytes.
 */
#include "dict/block.hpp"

#include <algorithm>

#include "dict/varint.hpp"
#include "storage/blob.hpp"
#include "storage/index_error.hpp"

namespace quembrel::dict_index {

using paircode::Pair;

std::size_t common_prefix(ByteView a, ByteView b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    // Both 8-byte loads are little-endian words, so the lowest set bit of their XOR falls in the
    // first differing byte and ctz / 8 is that byte's index in the word; bytes left over below 8
    // are compared one at a time after the loop.
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = blob::get_u64(a.data() + i) ^ blob::get_u64(b.data() + i);
        if (x != 0) return i + static_cast<std::size_t>(__builtin_ctzll(x)) / 8;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// ---- collecting -----------------------------------------------------------------

void Collected::clear() noexcept {
    shared.clear();
    suffix_bytes.clear();
    suffix_ends.clear();
    symbol_codes.clear();
    symbol_ends.clear();
    tiered_codes.clear();
    tiered_ends.clear();
    entries_per_run.clear();
    runs_per_block.clear();
    // The histogram counts suffix bytes over the whole shard; settle builds the packed alphabet
    // from it, so it must start at zero for each shard.
    histogram.fill(0);
}

// An entry is its shared prefix with `previous` plus the suffix, kept raw, counted and
// symbol-coded with `encoder`; open_run must have been called first.
void Collected::push(ByteView previous, ByteView key, const fsst::Encoder& encoder) {
    QM_INVARIANT(!entries_per_run.empty(), "an entry joins an open run");
    const std::size_t s = common_prefix(previous, key);
    const ByteView suffix = key.subspan(s);
    shared.push_back(s);
    suffix_bytes.insert(suffix_bytes.end(), suffix.begin(), suffix.end());
    suffix_ends.push_back(suffix_bytes.size());
    for (std::uint8_t b : suffix) ++histogram[b];
    encoder.encode(suffix, symbol_codes);
    symbol_ends.push_back(symbol_codes.size());
    // The entry counts toward the run opened last; price and encode_range later cut the flat entry
    // arrays back into runs using these counts.
    ++entries_per_run.back();
}

// The block's first key is not pushed (encode_range stores it as the head). Example: 10 keys with
// micro 4 give a restart run of keys 4 and 8, coded against keys 0 and 4, then runs of keys 1–3,
// 5–7 and 9, for 9 entries in 4 runs.
void collect_block(Collected& collected, std::span<const ByteView> keys, std::uint64_t micro,
                   const fsst::Encoder& encoder) {
    const std::size_t count = keys.size();
    QM_INVARIANT(count > 0 && micro > 0, "a block holds keys and its microblocks at least one");
    collected.open_run();
    // The restart run codes each microblock's first key against the previous microblock's first
    // key.
    for (std::size_t i = micro; i < count; i += micro) collected.push(keys[i - micro], keys[i], encoder);
    for (std::size_t start = 0; start < count; start += micro) {
        collected.open_run();
        const std::size_t end = std::min<std::size_t>(count, start + micro);
        for (std::size_t i = start + 1; i < end; ++i) collected.push(keys[i - 1], keys[i], encoder);
    }
    // One run per microblock plus the restart run, which comes first.
    collected.runs_per_block.push_back((count + micro - 1) / micro + 1);
}

// ---- pricing and settling ---------------------------------------------------------

void Collected::pairs(const Codec& codec, std::vector<Pair>& out) const {
    // `units` is the suffix's coded size in the codec's units: code bytes for Symbols and Tiered,
    // alphabet fields for Packed.
    const std::size_t n = entries();
    out.resize(n);
    switch (codec.kind) {
        case Codec::Kind::Symbols:
            for (std::size_t i = 0; i < n; ++i) out[i] = {shared[i], symbol_code(i).size()};
            return;
        case Codec::Kind::Tiered:
            QM_INVARIANT(tiered_ends.size() == n, "a tiered trial codes every entry");
            for (std::size_t i = 0; i < n; ++i) out[i] = {shared[i], tiered_code(i).size()};
            return;
        case Codec::Kind::Packed:
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t units = 0;
                for (std::uint8_t b : suffix(i)) units += codec.alphabet.fields_of(b);
                out[i] = {shared[i], units};
            }
            return;
    }
}

Collected::Priced Collected::price(const Codec& codec, PriceScratch& scratch) const {
    pairs(codec, scratch.pairs);
    scratch.entry_runs.clear();
    scratch.restart_runs.clear();
    std::uint64_t suffix_cost = 0;
    const unsigned w = codec.alphabet.width;
    std::size_t at = 0, run = 0;
    // Runs are walked block by block; the first run of each block is its restart run and is priced
    // with a separate header code from the entry runs.
    for (std::uint64_t runs : runs_per_block) {
        for (std::uint64_t r = 0; r < runs; ++r, ++run) {
            const std::size_t n = entries_per_run[run];
            const std::span<const Pair> slice(scratch.pairs.data() + at, n);
            at += n;
            (r == 0 ? scratch.restart_runs : scratch.entry_runs).push_back(slice);
            if (codec.kind == Codec::Kind::Packed) {
                std::uint64_t units = 0;
                for (const Pair& p : slice) units += p.units;
                // Packed suffixes are rounded up to whole bytes per run: 13 units of 5 bits are 65
                // bits, so 9 bytes.
                suffix_cost += (units * w + 7) / 8;
            }
        }
    }
    QM_INVARIANT(run == entries_per_run.size() && at == scratch.pairs.size(), "runs cover the collected entries");
    // Symbol and tiered codes are whole bytes, so their cost is the total code length, replacing
    // any per-run sum.
    if (codec.kind == Codec::Kind::Symbols) suffix_cost = symbol_codes.size();
    if (codec.kind == Codec::Kind::Tiered) suffix_cost = tiered_codes.size();
    // Each header code is chosen over its own kind of run, recording one fit per run for
    // write_run.
    auto [entry_code, entry_cost] = paircode::Code::choose_cost(scratch.entry_runs, scratch.codes, &scratch.entry_fits);
    auto [restart_code, restart_cost] =
        paircode::Code::choose_cost(scratch.restart_runs, scratch.codes, &scratch.restart_fits);
    // The fits back in run order: per block its restart run, then its entry runs.
    std::vector<paircode::Fit> fits;
    fits.reserve(entries_per_run.size());
    std::size_t e = 0, b = 0;
    for (std::uint64_t runs : runs_per_block) {
        fits.push_back(scratch.restart_fits[b++]);
        for (std::uint64_t r = 1; r < runs; ++r) fits.push_back(scratch.entry_fits[e++]);
    }
    // The price adds both header costs to the suffix cost; settle compares codecs on this total.
    return {entry_cost + restart_cost + suffix_cost, std::move(entry_code), std::move(restart_code), std::move(fits)};
}

Collected::Settled Collected::settle(const fsst::Table& table, const Phrases& phrases, std::vector<Pair>& pairs_out,
                                     phrase::Scratch& parse_scratch, PriceScratch& price_scratch) {
    // The symbol-coded table is the baseline every other codec must beat.
    Codec best = Codec::of_symbols(table);
    Priced priced = price(best, price_scratch);

    // The packed suffix fields alone take at least cost / 8 bytes: a shard
    // whose symbol-coded price is no more than that keeps its table unpriced.
    auto alphabet = packed::Alphabet::of(histogram);
    if (alphabet && alphabet->cost / 8 < priced.price) {
        Codec packed_codec = Codec::of_packed(std::move(*alphabet));
        Priced p = price(packed_codec, price_scratch);
        // Packed replaces the baseline only when strictly cheaper.
        if (p.price < priced.price) {
            best = std::move(packed_codec);
            priced = std::move(p);
        }
    }

    const std::size_t n = entries();
    if (phrases.dict.count >= 1 && n >= 1) {
        // At most about 8192 suffixes are sampled to settle phrases: n = 20000 gives stride 2 and
        // 10000 samples.
        const std::size_t stride = std::max<std::size_t>(1, n / 8192);
        std::vector<ByteView> samples;
        samples.reserve((n + stride - 1) / stride);
        for (std::size_t i = 0; i < n; i += stride) samples.push_back(suffix(i));
        // With no proposal the choice stays between symbols and packed.
        auto proposal = phrase::settle(samples, table, phrases.trie.rows, phrases.dict.count, parse_scratch);
        if (proposal) {
            Codec tiered = Codec::of_tiered(std::move(proposal->table), proposal->symbols, proposal->long_leads);
            const fsst::Encoder encoder = tiered.table.encoder();
            const phrase::Limits limits = phrase::Limits::tiered(tiered.symbols, tiered.long_leads);
            // Every entry is coded, not just the samples, because price and write_run read
            // tiered_code per entry.
            tiered_codes.clear();
            tiered_ends.clear();
            for (std::size_t i = 0; i < n; ++i) {
                const ByteView text = suffix(i);
                phrase::parse(text, encoder, phrases.trie.rows, limits, parse_scratch);
                for (std::size_t p = 0; p < text.size();) {
                    // Tokens are indexed by the text position where each one starts; stepping p by
                    // the token's length reads each token once.
                    const phrase::Token t = parse_scratch.tokens[p];
                    switch (phrase::token_kind(t)) {
                        case phrase::SYMBOL:
                            tiered_codes.push_back(static_cast<std::uint8_t>(phrase::token_code(t)));
                            break;
                        case phrase::ESCAPE:
                            // An escape stores the escape code followed by the literal byte.
                            tiered_codes.push_back(fsst::ESCAPE);
                            tiered_codes.push_back(text[p]);
                            break;
                        case phrase::PHRASE:
                            tiered.put_phrase(tiered_codes, phrase::token_code(t));
                            break;
                    }
                    const std::uint32_t len = phrase::token_len(t);
                    QM_INVARIANT(len >= 1, "a token covers text");
                    p += len;
                }
                tiered_ends.push_back(tiered_codes.size());
            }
            Priced p = price(tiered, price_scratch);
            // Tiered must save at least 3%: against 1000, a price of 969 wins (96900 < 97000) and
            // 970 does not.
            if (p.price * 100 < priced.price * 97) {
                best = std::move(tiered);
                priced = std::move(p);
            }
        }
    }
    // pairs_out is recomputed for the chosen codec so that write_run's units match the codes it
    // writes.
    pairs(best, pairs_out);
    return {std::move(best), std::move(priced.entry_code), std::move(priced.restart_code), std::move(priced.fits)};
}

// ---- writing runs ---------------------------------------------------------------

HeaderCode::HeaderCode(paircode::Code c) : code(std::move(c)) {
    // Only table codes index headers through the lookup; other codes compute them arithmetically.
    if (!code.is_table()) return;
    lookup.assign(65536, 0xFFFF);
    // The lookup maps a 16-bit pair value, formed in write_run as shared << 8 | units, to its
    // table index; 0xFFFF marks a pair outside the table.
    for (std::size_t i = 0; i < code.pairs.size(); ++i) lookup[code.pairs[i]] = static_cast<std::uint16_t>(i);
}

void write_run(const HeaderCode& header_code, const Codec& codec, const Collected& collected,
               std::span<const Pair> pairs, std::uint64_t n, std::uint64_t first, std::vector<std::uint8_t>& out,
               RunScratch& scratch, const paircode::Fit* given) {
    // An empty run writes nothing, not even a run header.
    if (n == 0) return;
    QM_INVARIANT(first + n <= pairs.size() && first + n <= collected.entries(), "a run lies inside the collected entries");
    const paircode::Code& code = header_code.code;
    auto& headers = scratch.headers;
    auto& codes = scratch.codes;
    headers.clear();
    codes.clear();
    BitWriter hw(headers);
    BitWriter cw(codes);
    // sat subtracts, clamping at zero, so a field never goes below its code's base.
    const auto sat = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };

    std::uint64_t sb = 0, lb = 0;
    unsigned sw = 0, lw = 0, width;
    if (code.is_table()) {
        width = code.bits;
    } else {
        const paircode::Fit fit = given ? *given : paircode::fit_run(pairs.subspan(first, n), scratch.fit);
        QM_INVARIANT(fit.n == n, "a run's fit covers the run");
        // The run header stores, per field, the run's minimum or width above the code's base,
        // clamped to the field's bit count; the bases and widths decoded from it follow.
        const std::uint64_t f1 = std::min(BitWriter::mask(code.m), sat(fit.smin, code.sb0));
        const std::uint64_t f2 = std::min(BitWriter::mask(code.l), sat(fit.umin, code.lb0));
        const std::uint64_t f3 = std::min<std::uint64_t>(BitWriter::mask(code.x), sat(fit.sw, code.ws0));
        const std::uint64_t f4 = std::min<std::uint64_t>(BitWriter::mask(code.y), sat(fit.lw, code.wl0));
        hw.put(f1, code.m);
        hw.put(f2, code.l);
        hw.put(f3, code.x);
        hw.put(f4, code.y);
        sb = code.sb0 + f1;
        lb = code.lb0 + f2;
        sw = static_cast<unsigned>(code.ws0 + f3);
        lw = static_cast<unsigned>(code.wl0 + f4);
        QM_INVARIANT(sw <= paircode::MAX_WIDTH && lw <= paircode::MAX_WIDTH, "a run's header widths stay within 15 bits");
        width = sw + lw;
    }
    const std::uint64_t all_ones = BitWriter::mask(width);
    const bool packed = codec.kind == Codec::Kind::Packed;

    for (std::uint64_t i = first; i < first + n; ++i) {
        const Pair p = pairs[i];
        std::uint64_t header = all_ones;
        if (code.is_table()) {
            // A table code covers only pairs whose shared and units both fit in a byte.
            if (p.shared < 256 && p.units < 256) {
                const std::uint16_t index = header_code.lookup[p.shared << 8 | p.units];
                if (index != 0xFFFF) header = index;
            }
        } else if (p.shared >= sb && p.units >= lb) {
            const std::uint64_t ds = p.shared - sb, du = p.units - lb;
            const std::uint64_t smask = BitWriter::mask(sw), umask = BitWriter::mask(lw);
            // The header that is all ones in both parts is excluded because it is the escape.
            // Example: sw 3, lw 2, sb 10, lb 4: shared 12 and units 5 give 2 << 2 | 1 = 9; shared
            // 17 and units 7 escape.
            if (ds <= smask && du <= umask && !(ds == smask && du == umask)) header = ds << lw | du;
        }
        hw.put(header, width);
        if (header == all_ones) {
            // Escaped varints start on a byte boundary of the codes, which is where split_run
            // looks for them; only packed codes can leave pending bits.
            cw.align();
            put_varint(codes, p.shared);
            put_varint(codes, p.units);
        }
        switch (codec.kind) {
            case Codec::Kind::Symbols: {
                const ByteView c = collected.symbol_code(i);
                codes.insert(codes.end(), c.begin(), c.end());
                break;
            }
            case Codec::Kind::Tiered: {
                const ByteView c = collected.tiered_code(i);
                codes.insert(codes.end(), c.begin(), c.end());
                break;
            }
            case Codec::Kind::Packed:
                for (std::uint8_t b : collected.suffix(i)) codec.alphabet.put(cw, b);
                break;
        }
    }
    hw.align();
    // Packed codes end on a byte boundary; symbol and tiered codes are whole bytes already.
    if (packed) cw.align();
    // A run is its headers, padded to a byte, then its code bytes.
    out.insert(out.end(), headers.begin(), headers.end());
    out.insert(out.end(), codes.begin(), codes.end());
}

// ---- reading runs back ------------------------------------------------------------

RunBytes split_run(const paircode::Code& code, Codec::Kind kind, unsigned packed_width, ByteView run,
                   std::uint64_t keys) {
    // A run of `keys` keys holds keys - 1 coded entries; zero keys hold none.
    const std::uint64_t entries = keys == 0 ? 0 : keys - 1;
    unsigned r = 0, width, lw = 0;
    std::uint64_t lb = 0;
    if (code.is_table()) {
        width = code.bits;
    } else {
        r = code.header_bits();
        // A run too short for its run header, or whose widths exceed MAX_WIDTH, yields an empty
        // RunBytes.
        if (static_cast<std::uint64_t>(run.size()) * 8 < r) return {};
        // Only the unit base and widths are decoded; the shared base does not affect sizes.
        const std::uint64_t h = paircode::tail_word(run, 0);
        const std::uint64_t f2 = (h >> code.m) & BitWriter::mask(code.l);
        const std::uint64_t f3 = (h >> (code.m + code.l)) & BitWriter::mask(code.x);
        const std::uint64_t f4 = (h >> (code.m + code.l + code.x)) & BitWriter::mask(code.y);
        const std::uint64_t sw = code.ws0 + f3;
        const std::uint64_t lw64 = code.wl0 + f4;
        if (sw > paircode::MAX_WIDTH || lw64 > paircode::MAX_WIDTH) return {};
        lw = static_cast<unsigned>(lw64);
        width = static_cast<unsigned>(sw) + lw;
        lb = code.lb0 + f2;
    }
    // The headers end at a byte boundary: run header 20 bits and 3 entries of 5 bits give (20 + 15
    // + 7) / 8 = 5 bytes.
    const std::uint64_t header_bytes = (r + entries * width + 7) / 8;
    if (run.size() < header_bytes) return {};
    const ByteView region = run.subspan(static_cast<std::size_t>(header_bytes));
    const std::uint64_t region_bits = static_cast<std::uint64_t>(region.size()) * 8;
    const unsigned unit_bits = kind == Codec::Kind::Packed ? packed_width : 8;
    // A packed codec with zero-width fields yields an empty RunBytes.
    if (unit_bits == 0) return {};
    const std::uint64_t all_ones = BitWriter::mask(width);

    RunBytes out;
    out.header_bytes = header_bytes;
    std::uint64_t pos = 0;  // bit position in the code region
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::uint64_t at = r + e * width;
        const std::uint64_t h = (paircode::tail_word(run, at / 8) >> (at % 8)) & all_ones;
        // A table header at or past the table's size escapes; an arithmetic header escapes only
        // when all ones.
        const bool escaped = code.is_table() ? h >= code.pairs.size() : h == all_ones;
        std::uint64_t units;
        if (escaped) {
            // Escaped varints are read at the next byte boundary of the code position, clamped to
            // the region's end.
            const std::uint64_t byte = std::min((pos + 7) / 8, static_cast<std::uint64_t>(region.size()));
            const ByteView rest = region.subspan(static_cast<std::size_t>(byte));
            auto s = get_varint(rest);
            // A varint that cannot be read ends the walk; entries counts only those read before
            // it.
            if (!s) break;
            auto u = get_varint(s->second);
            if (!u) break;
            const std::uint64_t used = rest.size() - u->second.size();
            out.wide_bytes += used;
            ++out.wide;
            pos = (byte + used) * 8;
            units = u->first;
        } else {
            units = code.is_table() ? (code.pairs[h] & 0xFF) : lb + (h & BitWriter::mask(lw));
        }
        // An entry whose units could not fit in the whole region also ends the walk; positions
        // past the region's end are clamped to it.
        if (units > region_bits / unit_bits) break;
        pos = std::min(region_bits, pos + units * unit_bits);
        ++out.entries;
    }
    // code_bytes is the code region minus the escaped varint bytes.
    out.code_bytes = region.size() - out.wide_bytes;
    return out;
}

// ---- encoding a range of shards ---------------------------------------------------------

Part encode_range(std::span<const ByteView> keys, std::uint64_t block, std::uint64_t micro,
                  std::span<const fsst::Table> tables, const Phrases& phrases, std::uint64_t blocks_per_shard,
                  std::uint64_t first_block, const stop::Token& token) {
    QM_INVARIANT(block > 0 && micro > 0 && blocks_per_shard > 0 && !tables.empty(),
                 "an encoder has blocks, microblocks, shards and tables");
    Part part;
    const std::size_t n = keys.size();
    // The last block may hold fewer than `block` keys.
    const std::uint64_t blocks = (n + block - 1) / block;
    part.head_ends.reserve(blocks);
    part.block_offsets.reserve(blocks);
    const std::uint64_t shard_keys = block * blocks_per_shard;

    Collected collected;
    std::vector<Pair> pairs;
    phrase::Scratch parse_scratch;
    Collected::PriceScratch price_scratch;
    RunScratch run_scratch;
    std::uint64_t shard = 0;
    for (std::size_t start = 0; start < n; start += shard_keys, ++shard) {
        // The stop token is checked before each shard; a stopped call returns the shards finished
        // so far.
        if (token.stopping()) break;
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(n, start + shard_keys));
        // Shard s takes table first_block / blocks_per_shard + s, clamped to the last table:
        // first_block 6 with 4 blocks per shard gives tables 1, 2, and so on.
        const std::size_t table_index =
            static_cast<std::size_t>(std::min<std::uint64_t>(tables.size() - 1, first_block / blocks_per_shard + shard));
        const fsst::Table& table = tables[table_index];
        const fsst::Encoder encoder = table.encoder();
        collected.clear();
        for (std::size_t b = start; b < end; b += block) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block, end - b));
            // The block's first key is stored whole as its head, outside the payload.
            part.heads.insert(part.heads.end(), keys[b].begin(), keys[b].end());
            part.head_ends.push_back(part.heads.size());
            collect_block(collected, keys.subspan(b, count), micro, encoder);
        }
        // Codec, header codes and fits are settled once per shard, over all its blocks.
        Collected::Settled settled = collected.settle(table, phrases, pairs, parse_scratch, price_scratch);
        const HeaderCode entry_code(std::move(settled.entry_code));
        const HeaderCode restart_code(std::move(settled.restart_code));
        std::size_t run = 0;
        std::uint64_t entry = 0;
        for (std::uint64_t runs : collected.runs_per_block) {
            // A block's offset is where its restart run starts.
            part.block_offsets.push_back(part.payload.size());
            for (std::uint64_t r = 0; r < runs; ++r, ++run) {
                // Each microblock's run start is recorded too, in run order.
                if (r > 0) part.micro_offsets.push_back(part.payload.size());
                const std::uint64_t count = collected.entries_per_run[run];
                write_run(r == 0 ? restart_code : entry_code, settled.codec, collected, pairs, count, entry,
                          part.payload, run_scratch, &settled.fits[run]);
                entry += count;
            }
        }
        // Header codes and codec are appended once per shard, in shard order.
        part.header_codes.emplace_back(entry_code.code, restart_code.code);
        part.codecs.push_back(std::move(settled.codec));
    }
    return part;
}

}  // namespace quembrel::dict_index
