// Sizes: every candidate built over a small corpus, or modelled from trial
// indexes over the two draws of a large one.
//
// The models: each hash kind is a line of bytes against key count through
// builds on half the hash draw and all of it (the perfect-hash line without
// its key bytes, which are added back whole); the string index a rate per key
// from the run draw; a dictionary a sum of rates per entry, per block, per
// shard and per key, where the rates that depend on the mix of keys (the
// suffix code and the phrases) come from the hash draw and those that depend
// on neighbours (entry headers, offsets, tables) from the runs of consecutive
// keys, at each offered block size.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dict/dict_index.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "planner/planner.hpp"
#include "storage/stop.hpp"
#include "storage/threads.hpp"
#include "string_index/string_index.hpp"

namespace quembrel {

namespace {

using dict_index::ByteView;

constexpr std::uint64_t PRICED_BLOCKS[3] = {32, 256, 1024};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

ByteView bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view text_of(ByteView b) noexcept { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::vector<ByteView> byte_views(std::span<const std::string_view> keys) {
    std::vector<ByteView> out;
    out.reserve(keys.size());
    for (std::string_view k : keys) out.push_back(bytes_of(k));
    return out;
}

Shape shape_of(std::span<const ByteView> keys) {
    ShapeWalk walk;
    for (ByteView k : keys) walk.push(text_of(k));
    return walk.shape();
}
Shape shape_of(std::span<const std::string_view> keys) {
    ShapeWalk walk;
    for (std::string_view k : keys) walk.push(k);
    return walk.shape();
}

// A model's value as a byte count: negative or not a number is 0, past the
// range the largest count.
std::uint64_t saturate(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Threads for a dictionary of n keys at block b: one per 64 blocks, at most
// one per processor.
std::size_t dict_threads(std::uint64_t n, std::uint64_t b) noexcept {
    const std::uint64_t per = ceil_div(n, b) / 64;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(available_threads(), per)));
}

Result<std::uint64_t> weigh_dict(std::span<const std::string_view> keys, std::uint64_t b) {
    if (b == 0 || b > dict_index::MAX_BLOCK) return IndexError::format(dict_index::BLOCK_OUT_OF_RANGE);
    const std::size_t t = dict_threads(keys.size(), b);
    std::vector<ByteView> views(keys.size());
    const std::size_t per = std::max<std::size_t>(1, ceil_div(keys.size(), t));
    run_scoped(keys.size() > 1 ? t : 1, [&](std::size_t r) {
        const std::size_t from = std::min(keys.size(), r * per), to = std::min(keys.size(), from + per);
        for (std::size_t i = from; i < to; ++i) views[i] = bytes_of(keys[i]);
    });
    QM_TRY(dict_index::sort_distinct(views, t));
    QM_TRY_ASSIGN(const DictIndex d, DictIndex::from_view(std::move(views), b, dict_index::micro_for(b)));
    return d.serialized_len();
}

Result<std::uint64_t> weigh_one(std::span<const std::string_view> keys, const Candidate& c) {
    switch (c.kind) {
        case IndexKind::CompactHashIndex: {
            QM_TRY_ASSIGN(const CompactHashIndex i, CompactHashIndex::build(keys));
            return i.serialized_len();
        }
        case IndexKind::ClosedHashIndex: {
            QM_TRY_ASSIGN(const ClosedHashIndex i, ClosedHashIndex::build(keys));
            return i.serialized_len();
        }
        case IndexKind::PerfectHashIndex: {
            QM_TRY_ASSIGN(const PerfectHashIndex i, PerfectHashIndex::build(keys));
            return i.serialized_len();
        }
        case IndexKind::StringIndex: {
            QM_TRY_ASSIGN(const StringIndex i, StringIndex::build(keys));
            return i.serialized_len();
        }
        case IndexKind::DictIndex: return weigh_dict(keys, c.block.value_or(256));
    }
    internal_failure("a candidate names a kind the planner prices");
}

// The three hash kinds over one slice: compact, closed, and perfect less the
// slice's key bytes.
Result<std::array<double, 3>> measure_hashes(std::span<const std::string_view> keys) {
    double key_bytes = 0.0;
    for (std::string_view k : keys) key_bytes += static_cast<double>(k.size());
    std::array<double, 3> out{};
    {
        auto built = keys.empty() ? CompactHashIndex::build_from_pairs({}, 8) : CompactHashIndex::build(keys);
        QM_TRY_ASSIGN(const CompactHashIndex i, std::move(built));
        out[0] = static_cast<double>(i.serialized_len());
    }
    {
        QM_TRY_ASSIGN(const ClosedHashIndex i, ClosedHashIndex::build(keys));
        out[1] = static_cast<double>(i.serialized_len());
    }
    {
        QM_TRY_ASSIGN(const PerfectHashIndex i, PerfectHashIndex::build(keys));
        out[2] = static_cast<double>(i.serialized_len()) - key_bytes;
    }
    return out;
}

// Rate sets of blocks 32, 256 and 1024: the code and phrase rates of the
// hash-draw dictionary, the rest from the run-draw dictionary of each block.
std::array<Rates, 3> dict_fits(const DictIndex& hash_dict, const Shape& h, std::uint64_t corpus_keys,
                               std::span<const DictIndex> run_dicts, const Shape& r, std::uint64_t run_keys) {
    QM_INVARIANT(run_dicts.size() == 3, "one fit a priced block");
    const Rates a = Rates::read(hash_dict, h, corpus_keys);
    std::array<Rates, 3> out;
    for (std::size_t i = 0; i < 3; ++i) {
        Rates rb = Rates::read(run_dicts[i], r, run_keys);
        out[i] = {PRICED_BLOCKS[i], a.code, rb.header, rb.blocks, rb.shard, a.phrase};
    }
    return out;
}

// The dictionary's shard count for Z keys at block M: blocks per shard as the
// format caps them.
double shards_for(double blocks, std::uint64_t block) noexcept {
    const std::uint64_t g = dict_index::blocks_per_shard_for(block);
    return std::max(std::ceil(blocks / static_cast<double>(g)), 1.0);
}

// Mean length, neighbour shared prefix and distance-32 shared prefix of a shape.
struct Means {
    double m, s1, s32;
};
Means means_of(const Shape& s) noexcept {
    const double m = static_cast<double>(s.bytes) / static_cast<double>(std::max<std::uint64_t>(s.keys, 1));
    const double s1 = static_cast<double>(s.shared) /
                      static_cast<double>(std::max<std::uint64_t>(s.keys > 0 ? s.keys - 1 : 0, 1));
    const double s32 = s.pairs32 > 0 ? static_cast<double>(s.shared32) / static_cast<double>(s.pairs32) : s1;
    return {m, s1, s32};
}

// corpus × coded / raw, in 128 bits, rounded down; unchanged for raw 0.
std::uint64_t rescaled(std::uint64_t corpus, std::uint64_t coded, std::uint64_t raw) noexcept {
    if (raw == 0) return corpus;
    const unsigned __int128 p = static_cast<unsigned __int128>(corpus) * coded / raw;
    return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(p);
}

}  // namespace

Rates Rates::read(const DictIndex& dict, const Shape& shape, std::uint64_t k) {
    const std::uint64_t c = dict.block;
    QM_INVARIANT(c != 0, "a dictionary's block is at least 1");
    const SectionBytes s = dict.sections();
    const Means mm = means_of(shape);
    const double x = static_cast<double>(s.entries) * (mm.m - mm.s1) + static_cast<double>(s.restarts) * (mm.m - mm.s32);
    Rates r;
    r.code = x > 0.0 ? static_cast<double>(s.restart_codes + s.entry_codes) / x : 1.0;
    const std::uint64_t runs = s.restarts + s.entries;
    r.header = runs > 0 ? static_cast<double>(s.restart_headers + s.restart_wide + s.entry_headers + s.entry_wide) /
                              static_cast<double>(runs)
                        : 0.0;
    const std::uint64_t blocks = ceil_div(shape.keys, c);
    // A dictionary of no keys has no block; its offsets stand for one.
    r.blocks = static_cast<double>(s.head_ends + s.block_offsets + s.micro_offsets) /
               static_cast<double>(std::max<std::uint64_t>(blocks, 1));
    const double shards = shards_for(static_cast<double>(blocks), c);
    r.shard = static_cast<double>(s.tables + s.header_codes) / shards;
    r.phrase = static_cast<double>(s.phrases) / static_cast<double>(std::max<std::uint64_t>(k, 1));
    return r;
}

namespace {

// The string index's bytes per key over the run draw.
Result<double> string_rate_of(std::span<const std::string_view> run_draw) {
    QM_TRY_ASSIGN(const StringIndex s, StringIndex::build(run_draw));
    return static_cast<double>(s.serialized_len()) / static_cast<double>(std::max<std::size_t>(run_draw.size(), 1));
}

// The dictionary's part of a sample: the shape in stored bytes, the fixed
// bytes of a character code, and the three rate sets.
struct DictPart {
    Shape shape;
    double fixed = 0.0;
    std::array<Rates, 3> rates;
};

Result<DictPart> dict_part(std::span<const std::string_view> hash_draw, std::span<const std::string_view> run_draw,
                           const Shape& corpus, std::size_t cpus) {
    DictPart out;
    // A code is tried only when bytes of 0x80 or above are at least 2/15 of the key bytes.
    std::optional<CharCode> code;
    if (static_cast<unsigned __int128>(corpus.high_bytes) * 30 >= static_cast<unsigned __int128>(corpus.bytes) * 4) {
        Tally tally;
        for (std::string_view k : hash_draw) tally.add(bytes_of(k));
        for (std::string_view k : run_draw) tally.add(bytes_of(k));
        code = tally.choose_for(corpus.bytes);
    }

    std::vector<ByteView> h_keys = byte_views(hash_draw), r_keys = byte_views(run_draw);
    std::vector<std::uint8_t> h_coded, r_coded;
    Shape h_shape, r_shape;
    out.shape = corpus;
    if (!code) {
        h_shape = shape_of(hash_draw);
        r_shape = shape_of(run_draw);
    } else {
        auto h = dict_index::encode_all(*code, h_keys);
        auto r = dict_index::encode_all(*code, r_keys);
        QM_INVARIANT(h && r, "a code chosen over both draws spells both");
        const Shape h_raw = shape_of(hash_draw), r_raw = shape_of(run_draw);
        h_coded = std::move(h->first);
        r_coded = std::move(r->first);
        h_keys = dict_index::views(h_coded, h->second);
        r_keys = dict_index::views(r_coded, r->second);
        h_shape = shape_of(h_keys);
        r_shape = shape_of(r_keys);
        out.shape.bytes = rescaled(corpus.bytes, h_shape.bytes, h_raw.bytes);
        out.shape.shared = rescaled(corpus.shared, r_shape.shared, r_raw.shared);
        out.shape.shared32 = rescaled(corpus.shared32, r_shape.shared32, r_raw.shared32);
        out.fixed = static_cast<double>(code->serialized_len());
    }

    // The hash-draw dictionary at block 256, its phrases mined with the
    // budget of the whole corpus, which the run-draw dictionaries share.
    const std::size_t train = std::min<std::size_t>(cpus, 21);
    std::vector<fsst::Table> tables;
    dict_index::Phrases phrases;
    {
        QM_TRY(stop::check());
        const auto pieces = dict_index::build_pieces(h_keys, 256, 16, true);
        tables = dict_index::train_shards(pieces, train);
        QM_TRY(stop::check());
        phrases = dict_index::mine_phrases(pieces, tables, corpus.keys, train);
        QM_TRY(stop::check());
    }
    const std::size_t assemble =
        std::max<std::size_t>(1, std::min<std::size_t>(cpus, (h_keys.size() + 255) / 16384));
    const DictIndex hash_dict = DictIndex::from_vocabulary(h_keys, 256, 16, assemble, tables, phrases);
    QM_TRY(stop::check());
    QM_TRY_ASSIGN(const std::vector<DictIndex> run_dicts, DictIndex::plan_builds(r_keys, phrases, PRICED_BLOCKS));
    out.rates = dict_fits(hash_dict, h_shape, corpus.keys, run_dicts, r_shape, r_keys.size());
    return out;
}

}  // namespace

Result<Sample> Sample::of(std::span<const std::string_view> hash_draw, std::span<const std::string_view> run_draw,
                          const Shape& corpus) {
    const std::size_t cpus = available_threads();
    // The three groups of trial builds share nothing, so they run side by
    // side; each result is what it would be alone, and a failure is reported
    // in the order the groups would run one after another.
    std::optional<Result<double>> string;
    std::optional<Result<DictPart>> dict;
    std::optional<Result<HashFits>> hashes;
    run_scoped(cpus > 1 ? 3 : 1, [&](std::size_t i) {
        if (i == 0) dict.emplace(dict_part(hash_draw, run_draw, corpus, cpus));
        if (i == 1 || cpus == 1) string.emplace(string_rate_of(run_draw));
        if (i == 2 || cpus == 1) hashes.emplace(estimate::hash_fits(hash_draw));
    });
    if (!string->ok()) return std::move(*string).error();
    if (!dict->ok()) return std::move(*dict).error();
    if (!hashes->ok()) return std::move(*hashes).error();

    Sample out;
    out.string_rate = string->value();
    const DictPart& d = dict->value();
    out.rates = d.rates;
    out.shape = d.shape;
    out.dict_fixed = d.fixed;
    const HashFits& fits = hashes->value();
    out.compact = fits.compact;
    out.closed = fits.closed;
    out.perfect = fits.perfect;
    return out;
}

namespace estimate {

Result<std::vector<Estimate>> weigh(std::span<const std::string_view> keys, std::span<const Candidate> candidates) {
    std::vector<Estimate> out;
    out.reserve(candidates.size());
    for (const Candidate& c : candidates) {
        QM_TRY_ASSIGN(const std::uint64_t bytes, weigh_one(keys, c));
        std::optional<std::uint64_t> block;
        if (c.kind == IndexKind::DictIndex) block = c.block.value_or(256);
        out.push_back({block, bytes, true, c.kind});
    }
    return out;
}

Result<HashFits> hash_fits(std::span<const std::string_view> hash_draw) {
    const std::size_t h = hash_draw.size();
    QM_TRY_ASSIGN(const auto half, measure_hashes(hash_draw.first(h / 2)));
    QM_TRY_ASSIGN(const auto whole, measure_hashes(hash_draw));
    const double d = static_cast<double>(std::max<std::size_t>(h - h / 2, 1));
    std::array<Fit, 3> fits;
    for (std::size_t i = 0; i < 3; ++i) {
        const double slope = (whole[i] - half[i]) / d;
        fits[i] = {whole[i] - slope * static_cast<double>(h), slope};
    }
    return HashFits{fits[0], fits[1], fits[2]};
}

std::vector<Estimate> model(std::uint64_t n, std::uint64_t bytes, const Sample& sample,
                            std::span<const Candidate> candidates) {
    const double nd = static_cast<double>(n);
    std::vector<Estimate> out;
    out.reserve(candidates.size());
    for (const Candidate& c : candidates) {
        double v = 0.0;
        std::optional<std::uint64_t> block;
        switch (c.kind) {
            case IndexKind::CompactHashIndex: v = nd * sample.compact.slope + sample.compact.intercept; break;
            case IndexKind::ClosedHashIndex: v = nd * sample.closed.slope + sample.closed.intercept; break;
            case IndexKind::PerfectHashIndex:
                v = static_cast<double>(bytes) + (nd * sample.perfect.slope + sample.perfect.intercept);
                break;
            case IndexKind::StringIndex: v = sample.string_rate * nd; break;
            case IndexKind::DictIndex: {
                const std::uint64_t M = c.block.value_or(256);
                QM_INVARIANT(M != 0, "a priced block is at least 1");
                block = M;
                // The nearest measured block; the earlier one on a tie.
                const Rates* rates = &sample.rates[0];
                for (const Rates& r : sample.rates) {
                    const auto gap = [M](std::uint64_t b) { return b > M ? b - M : M - b; };
                    if (gap(r.block) < gap(rates->block)) rates = &r;
                }
                const std::uint64_t q = dict_index::micro_for(M);
                const double R = static_cast<double>(ceil_div(M, q) - 1);
                const Shape& s = sample.shape;
                const double Z = static_cast<double>(s.keys);
                const double B = static_cast<double>(ceil_div(s.keys, M));
                const double SH = shards_for(B, M);
                const Means mm = means_of(s);
                const double E = (Z - B - R * B) * (mm.m - mm.s1) + R * B * (mm.m - mm.s32);
                v = 72.0;
                v += rates->shard * SH;
                v += rates->phrase * Z;
                v += mm.m * B;
                v += rates->header * (Z - B);
                v += rates->code * E;
                v += rates->blocks * B;
                v += sample.dict_fixed;
                break;
            }
        }
        out.push_back({block, saturate(v), false, c.kind});
    }
    return out;
}

}  // namespace estimate

}  // namespace quembrel
