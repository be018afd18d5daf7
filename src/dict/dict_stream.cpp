// The streamed build: the keys are read once into the external sort, then
// replayed for the heads and statistics, the character tally (only when the
// keys call for a code), the shard samples, and a last time inside the
// atomic writer to encode every shard and stream it into the file. The bytes
// are those of the in-memory build followed by a save: the same rules shape
// them, taken from the same functions.
#include <algorithm>
#include <cstring>

#include "dict/dict_index.hpp"
#include "storage/extsort.hpp"
#include "storage/threads.hpp"

namespace quembrel {

using namespace dict_index;

namespace {

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }
constexpr std::size_t READ_BACK_BYTES = std::size_t{1} << 20;
constexpr std::uint64_t U32 = 0xFFFFFFFFull;
constexpr const char* SECTION_TOO_LONG = "dict: a section passes the 4 GiB its length field holds";

IndexError changed() { return IndexError::format(STREAM_CHANGED); }

// A key as the dictionary stores it: its UTF-8 bytes, or their code.
struct Coder {
    const std::optional<CharCode>& code;
    std::vector<std::uint8_t> buffer;

    // The stored form of key; false when the code cannot spell it.
    bool of(std::string_view key, ByteView& out) {
        const ByteView raw = as_bytes(key);
        if (!code) {
            out = raw;
            return true;
        }
        buffer.clear();
        if (!code->encode_key(raw, buffer)) return false;
        out = buffer;
        return true;
    }
};

struct Geometry {
    std::uint64_t n, block, micro, mpb, per_shard, blocks, shards;

    Geometry(std::uint64_t keys, std::uint64_t b)
        : n(keys), block(b), micro(micro_for(b)), mpb(ceil_div(b, micro_for(b))),
          per_shard(b * blocks_per_shard_for(b)), blocks(ceil_div(keys, b)),
          shards(std::max<std::uint64_t>(1, ceil_div(ceil_div(keys, b), blocks_per_shard_for(b)))) {}
};

// The samples of every shard, taken while replaying: the rule of
// build_pieces applied key by key, the suffixes copied into one buffer.
class SampleTaker {
public:
    explicit SampleTaker(const Geometry& g) : g_(g), ends_(static_cast<std::size_t>(g.shards)) {}

    void take(std::uint64_t s, ByteView key) {
        const std::uint64_t shard = s / g_.per_shard;
        const std::uint64_t start = shard * g_.per_shard;
        if (s == start) step_ = std::max<std::uint64_t>(1, std::min(g_.per_shard, g_.n - s) / 10000);
        const bool in_window = ((s - start) / 256) % step_ == 0;
        const std::uint64_t i = s % g_.block;
        if (i != 0 && in_window) {
            const ByteView ref = i % g_.micro == 0 ? ByteView(restart_) : ByteView(previous_);
            const ByteView suffix = key.subspan(common_prefix(ref, key));
            bytes_.insert(bytes_.end(), suffix.begin(), suffix.end());
            ends_[static_cast<std::size_t>(shard)].push_back(bytes_.size());
        }
        if (i % g_.micro == 0) restart_.assign(key.begin(), key.end());
        previous_.assign(key.begin(), key.end());
    }

    // The per-shard samples, views into the buffer kept here; the positions
    // they were made from are let go shard by shard, so that the two lists
    // are never both whole while training and mining run.
    std::vector<std::vector<ByteView>> take_pieces() {
        std::vector<std::vector<ByteView>> out(ends_.size());
        // Samples are appended in shard order, so each one starts where the
        // one before it (in its shard or the shard before) ended.
        std::uint64_t from = 0;
        for (std::size_t k = 0; k < ends_.size(); ++k) {
            out[k].reserve(ends_[k].size());
            for (const std::uint64_t to : ends_[k]) {
                out[k].push_back(ByteView(bytes_).subspan(static_cast<std::size_t>(from),
                                                          static_cast<std::size_t>(to - from)));
                from = to;
            }
            std::vector<std::uint64_t>().swap(ends_[k]);
        }
        std::vector<std::vector<std::uint64_t>>().swap(ends_);
        return out;
    }

private:
    const Geometry& g_;
    std::uint64_t step_ = 1;
    std::vector<std::uint8_t> restart_, previous_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::vector<std::uint64_t>> ends_;  // per shard, where each sample ends in bytes_
};

// The encode pass's state: the keys of the current block, the current
// shard's entries, and what the finished shards leave for the later sections.
class ShardWriter {
public:
    ShardWriter(const Geometry& g, std::span<const fsst::Table> tables, const Phrases& phrases, blob::FileWriter& file)
        : g_(g), tables_(tables), phrases_(phrases), file_(file), encoder_(tables.front().encoder()) {
        block_offsets.reserve(static_cast<std::size_t>(g.blocks));
        if (g.mpb > 1) micro_offsets.reserve(static_cast<std::size_t>(g.blocks * g.mpb));
        block_bytes_.reserve(static_cast<std::size_t>(32 * g.block));
        block_ends_.reserve(static_cast<std::size_t>(g.block));
    }

    Status push(std::uint64_t s, ByteView key) {
        if (s > 0 && s % g_.block == 0) collect();
        if (s > 0 && s % g_.per_shard == 0) {
            QM_TRY(write_shard());
            shard_ = s / g_.per_shard;
            encoder_ = tables_[static_cast<std::size_t>(shard_)].encoder();
        }
        block_bytes_.insert(block_bytes_.end(), key.begin(), key.end());
        block_ends_.push_back(block_bytes_.size());
        return ok_status();
    }

    Status finish() {
        if (!block_ends_.empty()) collect();
        return write_shard();
    }

    std::uint64_t payload = 0;  // E, the entries written so far
    std::vector<std::uint64_t> block_offsets, micro_offsets;
    std::vector<Codec> codecs;
    std::vector<std::pair<paircode::Code, paircode::Code>> codes;

private:
    void collect() {
        std::vector<ByteView> keys;
        keys.reserve(block_ends_.size());
        std::uint64_t start = 0;
        for (const std::uint64_t end : block_ends_) {
            keys.push_back(ByteView(block_bytes_).subspan(static_cast<std::size_t>(start),
                                                          static_cast<std::size_t>(end - start)));
            start = end;
        }
        collect_block(collected_, keys, g_.micro, encoder_);
        block_bytes_.clear();
        block_ends_.clear();
    }

    Status write_shard() {
        const fsst::Table& table = tables_[static_cast<std::size_t>(shard_)];
        if (collected_.runs_per_block.empty()) {
            // A shard of no block: the empty dictionary's one shard.
            codecs.push_back(Codec::of_symbols(table));
            codes.emplace_back(paircode::Code{}, paircode::Code{});
            return ok_status();
        }
        Collected::Settled settled = collected_.settle(table, phrases_, pairs_, parse_scratch_, price_scratch_);
        const HeaderCode entry_code(std::move(settled.entry_code));
        const HeaderCode restart_code(std::move(settled.restart_code));
        std::size_t run = 0;
        std::uint64_t entry = 0;
        for (const std::uint64_t runs : collected_.runs_per_block) {
            block_offsets.push_back(payload);
            out_.clear();
            for (std::uint64_t r = 0; r < runs; ++r, ++run) {
                if (r > 0 && g_.mpb > 1) micro_offsets.push_back(payload + out_.size());
                const std::uint64_t count = collected_.entries_per_run[run];
                write_run(r == 0 ? restart_code : entry_code, settled.codec, collected_, pairs_, count, entry, out_,
                          run_scratch_);
                entry += count;
            }
            QM_TRY(file_.write(ByteView(out_)));
            payload += out_.size();
        }
        codecs.push_back(std::move(settled.codec));
        codes.emplace_back(entry_code.code, restart_code.code);
        collected_.clear();
        return ok_status();
    }

    const Geometry& g_;
    std::span<const fsst::Table> tables_;
    const Phrases& phrases_;
    blob::FileWriter& file_;
    fsst::Encoder encoder_;
    std::uint64_t shard_ = 0;
    std::vector<std::uint8_t> block_bytes_;
    std::vector<std::uint64_t> block_ends_;
    Collected collected_;
    std::vector<paircode::Pair> pairs_;
    phrase::Scratch parse_scratch_;
    Collected::PriceScratch price_scratch_;
    RunScratch run_scratch_;
    std::vector<std::uint8_t> out_;
};

Status write_vec(blob::Writer& w, const std::vector<std::uint8_t>& bytes) { return w.write(ByteView(bytes)); }

// Copies the samples' bytes into one buffer of their own, points the views
// at the copies and returns the buffer.
std::vector<std::uint8_t> copy_samples(std::vector<std::vector<ByteView>>& lists) {
    std::size_t total = 0;
    for (const auto& list : lists) {
        for (const ByteView v : list) total += v.size();
    }
    std::vector<std::uint8_t> bytes(total);
    std::size_t at = 0;
    for (auto& list : lists) {
        for (ByteView& v : list) {
            if (!v.empty()) std::memcpy(bytes.data() + at, v.data(), v.size());
            v = ByteView(bytes.data() + at, v.size());
            at += v.size();
        }
    }
    return bytes;
}

}  // namespace

// The passes over a replayable source of sorted distinct keys and the file body.
Result<std::uint64_t> DictIndex::write_sorted(Replay& source, std::string_view path, std::uint64_t block,
                                              const SourceFailed& failed) {
    const SourceCheck check(failed, ITERABLE_RAISED);
    KeyCheck per_key(check);
    // Heads, counts and the share of bytes >= 0x80.
    std::uint64_t n = 0, total = 0, high = 0;
    std::vector<std::uint8_t> heads;
    std::vector<std::uint64_t> head_ends;
    QM_TRY(source.each([&](std::string_view key) -> Status {
        QM_TRY(per_key.key());
        if (n % block == 0) {
            heads.insert(heads.end(), key.begin(), key.end());
            head_ends.push_back(heads.size());
        }
        ++n;
        total += key.size();
        for (const char c : key) high += static_cast<unsigned char>(c) >= 0x80;
        return ok_status();
    }));
    QM_TRY(check());

    std::optional<CharCode> code;
    if (!(30 * high < 4 * total)) {
        Tally tally;
        QM_TRY(source.each([&](std::string_view key) -> Status {
            QM_TRY(per_key.key());
            tally.add(as_bytes(key));
            return ok_status();
        }));
        QM_TRY(check());
        code = tally.choose_for(tally.total());
    }
    if (code) {
        std::vector<std::uint8_t> coded;
        std::uint64_t start = 0;
        for (std::uint64_t& end : head_ends) {
            if (!code->encode_key(ByteView(heads).subspan(start, end - start), coded)) return changed();
            start = end;
            end = coded.size();
        }
        heads.swap(coded);
    }

    const Geometry g(n, block);
    const Offsets packed_heads = packed_offsets(head_ends);
    std::uint64_t head_prefix = common_head(heads, packed_heads, g.blocks);
    std::vector<std::uint64_t>().swap(head_ends);

    // Samples, tables and phrases.
    std::vector<fsst::Table> tables;
    Phrases phrases;
    const std::size_t threads = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>({g.shards, available_threads(), 21})));
    std::optional<std::vector<std::vector<ByteView>>> thinned;
    std::vector<std::uint8_t> thinned_bytes;
    {
        SampleTaker taker(g);
        Coder coder{code, {}};
        std::uint64_t s = 0;
        QM_TRY(source.each([&](std::string_view key) -> Status {
            QM_TRY(per_key.key());
            if (s >= n) return changed();
            ByteView stored;
            if (!coder.of(key, stored)) return changed();
            taker.take(s++, stored);
            return ok_status();
        }));
        QM_TRY(check());
        const auto pieces = taker.take_pieces();
        // Training and mining run on worker threads: asked before and after.
        tables = train_shards(pieces, threads);
        QM_TRY(check());
        // Mining reads only a thinned share of the samples: those are copied
        // out, so that the rest goes before mining's own memory is taken.
        thinned = phrase_samples(pieces, tables, n);
        if (thinned) thinned_bytes = copy_samples(*thinned);
    }
    if (thinned) phrases = mine_thinned(*thinned, tables, n, threads);
    thinned.reset();
    std::vector<std::uint8_t>().swap(thinned_bytes);
    QM_TRY(check());

    QM_TRY(blob::write_atomically_with(path, [&](blob::FileWriter& file) -> Status {
        QM_TRY(blob::write_zeros(file, HEADER_BYTES));
        QM_TRY(file.write(ByteView(heads)));
        QM_TRY(file.write(packed_heads.anchors.bytes()));
        QM_TRY(file.write(packed_heads.packed.bytes()));

        ShardWriter shards(g, tables, phrases, file);
        Coder coder{code, {}};
        std::uint64_t s = 0;
        QM_TRY(source.each([&](std::string_view key) -> Status {
            QM_TRY(per_key.key());
            if (s >= n) return changed();
            ByteView stored;
            if (!coder.of(key, stored)) return changed();
            return shards.push(s++, stored);
        }));
        QM_TRY(shards.finish());
        QM_TRY(check());

        std::vector<std::uint8_t> tables_bytes, codes_bytes, phrases_bytes, chars_bytes;
        write_codecs(shards.codecs, tables_bytes);
        for (const auto& [entry, restart] : shards.codes) {
            entry.write_to(codes_bytes);
            restart.write_to(codes_bytes);
        }
        const bool tiered = std::any_of(shards.codecs.begin(), shards.codecs.end(),
                                        [](const Codec& c) { return c.kind == Codec::Kind::Tiered; });
        (tiered ? phrases.dict : phrase::Dict()).write_to(phrases_bytes);
        if (code) code->write_to(chars_bytes);
        if (tables_bytes.size() > U32 || codes_bytes.size() > U32 || phrases_bytes.size() > U32 ||
            chars_bytes.size() > U32) {
            return IndexError::format(SECTION_TOO_LONG);
        }
        QM_TRY(write_vec(file, tables_bytes));
        QM_TRY(write_vec(file, codes_bytes));
        QM_TRY(write_vec(file, phrases_bytes));
        if (s != n) return changed();

        const Offsets block_offsets = packed_offsets(shards.block_offsets);
        QM_TRY(file.write(block_offsets.anchors.bytes()));
        QM_TRY(file.write(block_offsets.packed.bytes()));
        std::uint64_t widest = 0;
        for (std::size_t u = 0; u < shards.micro_offsets.size(); ++u) {
            shards.micro_offsets[u] -= shards.block_offsets[u / g.mpb];
            widest = std::max(widest, shards.micro_offsets[u]);
        }
        const std::uint32_t micro_width = offsets::bit_length(widest);
        QM_TRY(write_vec(file, offsets::packed_pack(shards.micro_offsets, micro_width)));
        QM_TRY(write_vec(file, chars_bytes));

        // The payload checksum, read back from the file.
        QM_TRY(file.flush());
        const std::uint64_t end = file.position();
        BlockHasher hasher;
        std::vector<std::uint8_t> piece(READ_BACK_BYTES);
        for (std::uint64_t at = HEADER_BYTES; at < end; at += piece.size()) {
            QM_TRY(check());
            const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BACK_BYTES, end - at));
            QM_TRY(file.read_at(at, std::span<std::uint8_t>(piece.data(), len)));
            hasher.update(piece.data(), len);
        }
        std::array<std::uint8_t, HEADER_BYTES> header{};
        (code ? BDX4 : BDX3)
            .encode(header, {n, block, heads.size(), shards.payload, tables_bytes.size(), hasher.finish(),
                             packed_heads.width, block_offsets.width, offsets::SHIFT, micro_width, g.micro,
                             blocks_per_shard_for(block), codes_bytes.size(), head_prefix, phrases_bytes.size(),
                             chars_bytes.size()});
        QM_TRY(blob::write_header_at_start(file, header));
        return check();
    }));
    return n;
}

Result<std::uint64_t> DictIndex::build_to_file_runs(const StringStream& keys, std::string_view path,
                                                    std::uint64_t block, const SourceFailed& failed,
                                                    std::uint64_t budget) {
    QM_TRY(blob::check_target(path));
    if (block == 0 || block > MAX_BLOCK) return IndexError::format(BLOCK_OUT_OF_RANGE);
    const SourceCheck check(failed, ITERABLE_RAISED);
    extsort::Sorter sorter{std::string(path), budget, check};
    KeyCheck per_key(check);
    while (const std::optional<std::string_view> key = keys()) {
        QM_TRY(sorter.push(*key, KEY_TOO_LONG));
        QM_TRY(per_key.key());
    }
    QM_TRY(check());
    QM_TRY_ASSIGN(Replay* source, sorter.finish());
    QM_TRY(check());
    if (source != &sorter.run()) sorter.run().release();
    return write_sorted(*source, path, block, failed);
}

}  // namespace quembrel
