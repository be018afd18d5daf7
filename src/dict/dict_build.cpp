// The in-memory build: key preparation, the character-code decision, shard
// samples and training, phrase selection and the assembly from encoded
// shards. Every parallel step cuts its work into contiguous ranges and joins
// the results in range order, so the dictionary never depends on the thread
// count.
#include <algorithm>
#include <cstring>

#include "dict/dict_index.hpp"
#include "storage/checked_sort.hpp"
#include "storage/stop.hpp"
#include "storage/threads.hpp"

namespace quembrel {

namespace dict_index {

namespace {

// Rounds up, so ceil_div(10, 3) is 4 and ceil_div(9, 3) is 3; b must not be zero.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

// Orders byte strings as unsigned bytes compared left to right, with a proper prefix sorting
// first: "ab" comes before "abc", and "abc" before "abd".
int compare(ByteView a, ByteView b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    // memcmp is only reached with a nonzero length, so an empty view whose data pointer may be
    // null never gets to it.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Keys cut into consecutive ranges of ceil(n / threads) keys, one scoped
// worker per range; body(range index, first key, end key).
template <class Body>
std::size_t in_ranges(std::size_t n, std::size_t threads, Body&& body) {
    // The range length is ceil(n / threads), at least 1, with zero threads taken as one. For n =
    // 10 and threads = 4 it is 3, giving the ranges [0,3), [3,6), [6,9) and [9,10).
    const std::size_t c = std::max<std::size_t>(1, static_cast<std::size_t>(ceil_div(n, std::max<std::size_t>(threads, 1))));
    // There can be fewer ranges than threads: n = 9 and threads = 4 give 3 ranges of 3. Callers
    // that size their per-range arrays by threads must read only the first `ranges` entries.
    const std::size_t ranges = n == 0 ? 0 : static_cast<std::size_t>(ceil_div(n, c));
    run_scoped(ranges, [&](std::size_t r) { body(r, r * c, std::min(n, (r + 1) * c)); });
    return ranges;
}

// The key bytes at or above 0x80, eight at a time.
std::uint64_t high_bytes(ByteView key) noexcept {
    // Shifting right by 7 and masking with ONES leaves each byte's top bit as 0 or 1 in that byte.
    // Multiplying by ONES sums all eight bytes into the top byte, and the shift by 56 reads that
    // sum out.
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) count += (((blob::get_u64(key.data() + i) >> 7) & ONES) * ONES) >> 56;
    // The last 0 to 7 bytes are read zero-padded. The padding bytes have no top bit set, so they
    // add nothing to the count.
    const std::uint64_t tail = padded_word(key.data() + i, key.size() - i);
    return count + ((((tail >> 7) & ONES) * ONES) >> 56);
}

// Whether the keys call for a tally: at least 2/15 of their bytes >= 0x80.
bool worth_tallying(std::uint64_t total, std::uint64_t high) noexcept { return !(30 * high < 4 * total); }

}  // namespace

// The result is a divisor of block, or block itself when none is found. Examples: 1024 gives 32
// and 256 gives 16. For 100, c is 10 and the upward search from 16 finds 20. For 37 neither search
// finds a divisor, so it returns 37.
std::uint64_t micro_for(std::uint64_t block) noexcept {
    if (block == 0) return 1;
    std::uint64_t c = 0;
    while ((c + 1) * (c + 1) <= block) ++c;
    // When the root is below 32, the first search tries divisors upward from max(root, 16) to 31.
    // If that finds nothing, the search below tries 32 down to 2.
    if (c < 32) {
        for (std::uint64_t i = std::max<std::uint64_t>(c, 16); i <= 31; ++i) {
            if (block % i == 0) return i;
        }
    }
    for (std::uint64_t d = 32; d >= 2; --d) {
        if (block % d == 0) return d;
    }
    // This is reached only when no divisor lies in 2..32, for example block 1 or a prime above 32.
    // Then there is one microblock per block.
    return block;
}

std::size_t build_threads(std::uint64_t n, std::uint64_t block) noexcept {
    // This is one worker per 64 blocks, capped by the processor count and never below 1. For n =
    // 1,000,000 and block 64 there are 15,625 blocks, giving 244 before the cap.
    const std::uint64_t per = ceil_div(n, std::max<std::uint64_t>(block, 1)) / 64;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(available_threads(), per)));
}

Offsets packed_offsets(std::span<const std::uint64_t> values) {
    const std::uint32_t width = offsets::delta_width(values);
    return Offsets::from_packed(offsets::pack(values, width), width);
}

// The function writes nothing when fewer than one whole slot fits or fewer than two workers are
// asked for. The caller's own fill then takes the page faults alone.
void touch_in_parallel(std::uint8_t* at, std::size_t bytes, std::size_t slot, std::size_t threads) {
    const std::size_t n = bytes / slot;
    if (n == 0 || threads < 2) return;
    // Chunks of whole slots; a zero byte lands in the first slot of each chunk
    // and in every slot 4 KiB after it. The fill overwrites them all.
    const std::size_t per = std::max<std::size_t>(1, static_cast<std::size_t>(ceil_div(n, threads)));
    // The stride is in slots. For a 16-byte slot it is 256 slots, so each 4 KiB of the chunk gets
    // one store. A slot wider than 4 KiB gets a store in every slot.
    const std::size_t stride = std::max<std::size_t>(1, 4096 / slot);
    run_scoped(static_cast<std::size_t>(ceil_div(n, per)), [&](std::size_t c) {
        // The volatile pointer keeps the compiler from dropping stores whose values are
        // overwritten before anything reads them.
        volatile std::uint8_t* const bytes_at = at;
        for (std::size_t i = c * per; i < std::min(n, (c + 1) * per); i += stride) bytes_at[i * slot] = 0;
    });
}

// ---- sorting ---------------------------------------------------------------------

bool strictly_ascending(std::span<const ByteView> keys) noexcept {
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (compare(keys[i - 1], keys[i]) >= 0) return false;
    }
    return true;
}

// The pass keeps the first of each run of equal keys in place. Later keeps are exchanged into
// position kept + 1. For [a, a, b, c], swaps give [a, b, c, a], and resize trims it to [a, b, c].
Result<bool> dedup_ascending(std::vector<ByteView>& views) {
    if (views.empty()) return true;
    std::size_t kept = 0;
    KeyCheck per_key{SourceCheck()};
    for (std::size_t i = 1; i < views.size(); ++i) {
        // According to the header, this per-key check is where a stopped command turns into an
        // interrupted error, partway through the pass.
        QM_TRY(per_key.key());
        const int c = compare(views[i], views[kept]);
        if (c == 0) continue;
        // A descent means the input was not sorted. Returning false, rather than failing, lets
        // sort_distinct fall back to sorting the permuted views.
        if (c < 0) return false;
        std::swap(views[++kept], views[i]);  // exchanged, so nothing is lost on a later descent
    }
    views.resize(kept + 1);
    return true;
}

namespace {

// A key seen through the 8 bytes it has at some depth: their big-endian word
// (zero-padded) decides the order unless two words are equal, and then the
// byte count left decides it unless both keys go on past the word.
struct Chunked {
    std::uint64_t word;
    ByteView key;
};

// Bytes left after depth, with every count above 8 taken as 9: equal words
// with 9 on both sides still have to be compared further on.
inline std::uint64_t left_after(ByteView key, std::size_t depth) noexcept {
    // A key reaching this depth has at least `depth` bytes. This holds because deeper ranges are
    // pushed only for keys with 9 or more bytes left at the previous depth.
    return std::min<std::uint64_t>(key.size() - depth, 9);
}

inline bool chunk_less(const Chunked& a, const Chunked& b, std::size_t depth) noexcept {
    // Words are compared as big-endian integers, so integer order matches byte order. With zero
    // padding, "ab" and "ab\0" get equal words, and the remaining byte counts, 2 and 3, then put
    // "ab" first.
    if (a.word != b.word) return a.word < b.word;
    return left_after(a.key, depth) < left_after(b.key, depth);
}

// Sorts keys sharing their first `depth` bytes (0 at the start) in key order:
// each round sorts a range by one 8-byte word, then goes on past the word only
// inside runs of keys equal so far. Comparing words instead of calling memcmp
// on every comparison is what makes long shared prefixes (URLs, paths) cheap.
// The ranges still to sort wait on an explicit stack, so a key of any length
// cannot deepen the call stack. A command stopped meanwhile fails it as
// interrupted, the views left as they were.
Status sort_by_words(std::vector<ByteView>& views) {
    // Ranges of at most this many keys are sorted by comparing whole suffixes from depth.
    // Computing words for so few keys would cost more than it saves.
    constexpr std::size_t SMALL = 16;
    std::vector<Chunked> items(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) items[i].key = views[i];
    struct Range {
        std::size_t from, to, depth;
    };
    std::vector<Range> pending{{0, items.size(), 0}};
    KeyCheck per_key{SourceCheck()};
    while (!pending.empty()) {
        const Range r = pending.back();
        pending.pop_back();
        Chunked* const lo = items.data() + r.from;
        Chunked* const hi = items.data() + r.to;
        const std::size_t depth = r.depth;
        if (r.to - r.from <= SMALL) {
            std::sort(lo, hi, [depth](const Chunked& a, const Chunked& b) {
                return compare(a.key.subspan(depth), b.key.subspan(depth)) < 0;
            });
            QM_TRY(per_key.keys(r.to - r.from));
            continue;
        }
        for (Chunked* it = lo; it != hi; ++it) {
            const std::size_t left = it->key.size() - depth;
            // The byte swap turns the zero-padded little-endian load into a big-endian word, so
            // the first key byte is the most significant.
            it->word = __builtin_bswap64(padded_word(it->key.data() + depth, left));
            QM_TRY(per_key.key());
        }
        QM_TRY(sort_checked(lo, hi, [depth](const Chunked& a, const Chunked& b) { return chunk_less(a, b, depth); }));
        for (Chunked* run = lo; run != hi;) {
            Chunked* end = run + 1;
            while (end != hi && end->word == run->word && left_after(end->key, depth) == left_after(run->key, depth)) ++end;
            // A run with fewer than 9 bytes left is made of identical keys, so it needs no further
            // sorting. Only runs whose keys all extend past this word are sorted again from depth
            // + 8.
            if (end - run > 1 && left_after(run->key, depth) == 9) {
                pending.push_back({static_cast<std::size_t>(run - items.data()), static_cast<std::size_t>(end - items.data()),
                                   depth + 8});
            }
            QM_TRY(per_key.keys(static_cast<std::uint64_t>(end - run)));
            run = end;
        }
    }
    for (std::size_t i = 0; i < views.size(); ++i) views[i] = items[i].key;
    return ok_status();
}

}  // namespace

Status sort_distinct(std::vector<ByteView>& views, std::size_t threads) {
    const std::size_t n = views.size();
    bool ascending;
    // This is a parallel check for already sorted input. Each range is tested on its own, then the
    // key pairs across each seam between ranges are tested.
    if (threads >= 2 && n >= 2) {
        std::vector<char> ok(threads, 1);
        const std::span<const ByteView> all(views);
        const std::size_t ranges = in_ranges(n, threads, [&](std::size_t r, std::size_t from, std::size_t to) {
            ok[r] = strictly_ascending(all.subspan(from, to - from));
        });
        ascending = std::all_of(ok.begin(), ok.begin() + static_cast<std::ptrdiff_t>(ranges), [](char c) { return c; });
        // This recomputes the range length the same way in_ranges does, so r * c is exactly the
        // first key of range r.
        const std::size_t c = std::max<std::size_t>(1, static_cast<std::size_t>(ceil_div(n, threads)));
        for (std::size_t r = 1; ascending && r < ranges; ++r) ascending = compare(views[r * c - 1], views[r * c]) < 0;
    } else {
        ascending = strictly_ascending(views);
    }
    if (ascending) return ok_status();
    // Input that ascends with repeats only needs them dropped. A true descent makes
    // dedup_ascending return false and leads on to the full sort.
    QM_TRY_ASSIGN(const bool deduplicated, dedup_ascending(views));
    if (deduplicated) return ok_status();
    QM_TRY(sort_by_words(views));
    QM_TRY_ASSIGN(const bool sorted, dedup_ascending(views));
    // After sort_by_words the keys are non-descending. The dedup can then only drop repeats and
    // must report success.
    QM_INVARIANT(sorted, "keys are ascending once sorted");
    return ok_status();
}

// ---- the character code -------------------------------------------------------------

std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint64_t>>> encode_all(
    const CharCode& code, std::span<const ByteView> keys) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> ends;
    ends.reserve(keys.size());
    for (const ByteView key : keys) {
        // Each key's code is appended to the shared buffer. A single key that cannot be encoded
        // drops the whole run.
        if (!code.encode_key(key, bytes)) return std::nullopt;
        // Ends are running totals over the buffer. Keys coded to 3 and 2 bytes give ends [3, 5],
        // so the second key is bytes [3, 5).
        ends.push_back(bytes.size());
    }
    return std::pair{std::move(bytes), std::move(ends)};
}

std::vector<ByteView> views(ByteView bytes, std::span<const std::uint64_t> ends) {
    std::vector<ByteView> out;
    out.reserve(ends.size());
    std::uint64_t start = 0;
    for (const std::uint64_t end : ends) {
        // Ends must not decrease and must stay inside the buffer. Each view spans from the
        // previous end, starting at 0, to its own end.
        QM_INVARIANT(end >= start && end <= bytes.size(), "a coded key lies inside its buffer");
        out.push_back(bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        start = end;
    }
    return out;
}

namespace {

std::optional<CharCode> choose_code(std::span<const ByteView> keys, std::size_t threads) {
    // With fewer than two keys there is a single range, so no workers are split off for one key.
    const std::size_t t = keys.size() >= 2 ? threads : 1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts(std::max<std::size_t>(t, 1));
    in_ranges(keys.size(), t, [&](std::size_t r, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            counts[r].first += keys[i].size();
            counts[r].second += high_bytes(keys[i]);
        }
    });
    std::uint64_t total = 0, high = 0;
    for (const auto& [bytes, h] : counts) {
        total += bytes;
        high += h;
    }
    // This returns none unless high * 30 >= total * 4. With 150 key bytes, 20 high bytes pass (600
    // against 600), but 19 do not (570).
    if (!worth_tallying(total, high)) return std::nullopt;
    std::vector<Tally> tallies(std::max<std::size_t>(t, 1));
    const std::size_t ranges = in_ranges(keys.size(), t, [&](std::size_t r, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) tallies[r].add(keys[i]);
    });
    Tally merged;
    // Per-range tallies are merged in range order into one tally. The code is then chosen over the
    // total of all keys.
    for (std::size_t r = 0; r < ranges; ++r) merged.merge(std::move(tallies[r]));
    return merged.choose_for(merged.total());
}

}  // namespace

// ---- samples, tables and phrases --------------------------------------------------------

std::vector<std::vector<ByteView>> build_pieces(std::span<const ByteView> keys, std::uint64_t block,
                                                std::uint64_t micro, bool every) {
    QM_INVARIANT(block > 0 && micro > 0, "samples come from blocks and microblocks of at least one key");
    const std::uint64_t n = keys.size();
    // A shard holds blocks_per_shard_for(block) whole blocks. For block 64 that is 1,024 blocks,
    // or 65,536 keys.
    const std::uint64_t per_shard = block * blocks_per_shard_for(block);
    // At least one sample list is made. An empty key set yields one empty list, because its single
    // shard has start == end.
    const std::uint64_t shards = std::max<std::uint64_t>(1, ceil_div(ceil_div(n, block), blocks_per_shard_for(block)));
    std::vector<std::vector<ByteView>> pieces(static_cast<std::size_t>(shards));
    for (std::uint64_t k = 0; k < shards; ++k) {
        const std::uint64_t start = k * per_shard;
        const std::uint64_t end = std::min(n, start + per_shard);
        if (start >= end) continue;
        // Unless every key is wanted, windows of 256 consecutive keys are taken every 256 * step
        // keys. A full shard of 65,536 keys has step 6, so windows start every 1,536 keys: 43
        // windows, about 11,000 keys.
        const std::uint64_t step = every ? 1 : std::max<std::uint64_t>(1, (end - start) / 10000);
        for (std::uint64_t w = start; w < end; w += 256 * step) {
            for (std::uint64_t p = w; p < std::min(end, w + 256); ++p) {
                const std::uint64_t i = p % block;
                // Block heads are skipped as samples, since heads are stored whole rather than
                // front-coded.
                if (i == 0) continue;
                // The sample is the part of the key after its common prefix with a reference key.
                // The reference is the key micro positions back when the key starts a microblock,
                // and the previous key otherwise.
                const ByteView ref = keys[static_cast<std::size_t>(i % micro == 0 ? p - micro : p - 1)];
                const ByteView key = keys[static_cast<std::size_t>(p)];
                pieces[static_cast<std::size_t>(k)].push_back(key.subspan(common_prefix(ref, key)));
            }
        }
    }
    return pieces;
}

std::vector<fsst::Table> train_shards(std::span<const std::vector<ByteView>> samples, std::size_t threads) {
    const std::size_t shards = samples.size();
    std::vector<fsst::Table> tables(shards);
    // Every shard's table is trained to the full fsst::MAX_SYMBOLS from that shard's own sample
    // list.
    auto train = [&](std::size_t k) { tables[k] = fsst::Table::train_to(samples[k], fsst::MAX_SYMBOLS); };
    if (shards <= 1 || threads <= 1) {
        for (std::size_t k = 0; k < shards; ++k) train(k);
        return tables;
    }
    // Each worker trains a contiguous group of ceil(shards / threads) shards. For 10 shards on 4
    // threads that is groups of 3, 3, 3 and 1.
    const std::size_t chunk = static_cast<std::size_t>(ceil_div(shards, threads));
    // A stopped command leaves tables untrained; its caller fails at its next check.
    const stop::Token token;
    run_scoped(static_cast<std::size_t>(ceil_div(shards, chunk)), [&](std::size_t c) {
        // The stop test sits between shards. A stop leaves the remaining tables
        // default-constructed rather than cutting a training short.
        for (std::size_t k = c * chunk; k < std::min(shards, (c + 1) * chunk) && !token.stopping(); ++k) train(k);
    });
    return tables;
}

Phrases mine_phrases(std::span<const std::vector<ByteView>> samples, std::span<const fsst::Table> tables,
                     std::uint64_t n, std::size_t threads) {
    const auto thinned = phrase_samples(samples, tables, n);
    return thinned ? mine_thinned(*thinned, tables, n, threads) : Phrases::none();
}

std::optional<std::vector<std::vector<ByteView>>> phrase_samples(std::span<const std::vector<ByteView>> samples,
                                                                 std::span<const fsst::Table> tables,
                                                                 std::uint64_t n) {
    // Below 16,384 keys no phrases are mined. The same holds when phrase::packed_only is true for
    // these samples and tables.
    if (n < 16384) return std::nullopt;
    if (phrase::packed_only(samples, tables)) return std::nullopt;
    return phrase::thin(samples);
}

Phrases mine_thinned(std::span<const std::vector<ByteView>> thinned, std::span<const fsst::Table> tables,
                     std::uint64_t n, std::size_t threads) {
    // The phrase budget is n / 8, but at least 4,096 and at most phrase::MAX_PHRASES. For 100,000
    // keys that is 12,500, unless the cap is lower.
    const std::uint64_t budget = std::min<std::uint64_t>(std::max<std::uint64_t>(n / 8, 4096), phrase::MAX_PHRASES);
    const std::vector<std::string> list =
        phrase::mine_thinned(thinned, tables, n, budget, std::max<std::size_t>(threads, 1));
    Phrases out;
    // The trie and the dictionary are built from the same mined list, so their phrase sets match.
    out.trie = phrase::Trie::of(list);
    out.dict = phrase::Dict::of(list);
    return out;
}

}  // namespace dict_index

using namespace dict_index;

// ---- the assembly --------------------------------------------------------------------

DictIndex DictIndex::from_vocabulary(std::span<const ByteView> keys, std::uint64_t block, std::uint64_t micro,
                                     std::size_t threads, std::span<const fsst::Table> tables,
                                     const Phrases& phrases) {
    QM_INVARIANT(block > 0 && micro > 0 && threads > 0 && !tables.empty(),
                 "an assembly has blocks, microblocks, threads and tables");
    const std::uint64_t n = keys.size();
    const std::uint64_t B = ceil_div(n, block);
    const std::uint64_t S = blocks_per_shard_for(block);
    // This is the microblock count per block. Block 1024 with micro 32 gives 32, and a micro equal
    // to the block gives 1.
    const std::uint64_t mpb = ceil_div(block, micro);
    // R is the key count of each worker's range, rounded to whole shards so every range starts on
    // a shard boundary. For n = 1,000,000, block 64 and 8 threads: 15,625 blocks, 1,954 per
    // thread, rounded up to 2 shards of 1,024 blocks, so R = 131,072 and there are 8 ranges.
    const std::uint64_t R = std::max<std::uint64_t>(1, S * block * ceil_div(ceil_div(B, threads), S));
    const std::uint64_t ranges = n == 0 ? 0 : ceil_div(n, R);

    std::vector<Part> parts(static_cast<std::size_t>(ranges));
    const stop::Token token;
    run_scoped(static_cast<std::size_t>(ranges), [&](std::size_t r) {
        const std::uint64_t from = r * R, to = std::min(n, from + R);
        // from / block is the range's first global block. Because R is a whole number of shards,
        // that block is also a shard's first block.
        parts[r] = encode_range(keys.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)),
                                block, micro, tables, phrases, S, from / block, token);
    });
    // Parts left incomplete by a stop: the callers fail at their next check.
    if (token.stopping()) return DictIndex{};

    // These totals size the concatenated sections up front, so the merge below appends without
    // regrowing.
    std::uint64_t heads_len = 0, payload_len = 0, micro_len = 0, shards = 0;
    for (const Part& p : parts) {
        heads_len += p.heads.size();
        payload_len += p.payload.size();
        micro_len += p.micro_offsets.size();
        shards += p.codecs.size();
    }
    std::vector<std::uint8_t> heads, payload;
    std::vector<std::uint64_t> head_ends, block_offsets, micro_offsets;
    heads.reserve(static_cast<std::size_t>(heads_len));
    payload.reserve(static_cast<std::size_t>(payload_len));
    head_ends.reserve(static_cast<std::size_t>(B));
    block_offsets.reserve(static_cast<std::size_t>(B));
    if (mpb > 1) micro_offsets.reserve(static_cast<std::size_t>(micro_len));
    DictIndex d;
    d.tables.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(shards, 1)));
    d.header_codes.reserve(d.tables.capacity());
    for (Part& p : parts) {
        // A part's head ends and block offsets are local to the part's own buffers. Adding the
        // bytes already gathered, H and E, rebases them to the whole sections.
        const std::uint64_t H = heads.size(), E = payload.size();
        for (std::uint64_t v : p.head_ends) head_ends.push_back(v + H);
        for (std::uint64_t v : p.block_offsets) block_offsets.push_back(v + E);
        if (mpb > 1) {
            for (std::uint64_t v : p.micro_offsets) micro_offsets.push_back(v + E);
        }
        heads.insert(heads.end(), p.heads.begin(), p.heads.end());
        payload.insert(payload.end(), p.payload.begin(), p.payload.end());
        for (auto& codes : p.header_codes) d.header_codes.push_back(std::move(codes));
        for (auto& codec : p.codecs) d.tables.push_back(std::move(codec));
        // Each part is released once merged, so only one copy of its bytes is alive while the rest
        // are merged.
        p = Part{};
    }
    QM_INVARIANT(head_ends.size() == B && block_offsets.size() == B, "every block has a head and an offset");
    for (std::size_t u = 0; u < micro_offsets.size(); ++u) {
        // Entry u belongs to block u / mpb. Micro offsets are rebased from payload-wide offsets to
        // offsets from their block's start, which keeps the widest value, and so micro_width,
        // small.
        const std::uint64_t base = block_offsets[u / mpb];
        QM_INVARIANT(micro_offsets[u] >= base, "a microblock starts inside its block");
        micro_offsets[u] -= base;
    }
    // With no keys there are no shards. One empty header-code pair and a codec from the first
    // table are kept, so tables is never empty.
    if (d.tables.empty()) {
        d.header_codes.emplace_back(paircode::Code{}, paircode::Code{});
        d.tables.push_back(Codec::of_symbols(tables.front()));
    }
    const bool tiered = std::any_of(d.tables.begin(), d.tables.end(),
                                    [](const Codec& c) { return c.kind == Codec::Kind::Tiered; });
    // The phrase dictionary is kept only when some shard's codec is Tiered.
    if (tiered) d.phrases = phrases.dict;

    d.block = block;
    d.micro = micro;
    d.micro_per_block = mpb;
    d.n = n;
    d.blocks_per_shard = S;
    d.heads = SharedBytes::from_owned(std::move(heads));
    d.head_ends = packed_offsets(head_ends);
    d.block_offsets = packed_offsets(block_offsets);
    std::uint64_t widest = 0;
    for (std::uint64_t v : micro_offsets) widest = std::max(widest, v);
    // Micro offsets are packed at the bit length of their largest value, so the width is 0 when
    // there are none or all are 0.
    d.micro_width = offsets::bit_length(widest);
    d.micro_offsets = SharedBytes::from_owned(offsets::packed_pack(micro_offsets, d.micro_width));
    d.entries = SharedBytes::from_owned(std::move(payload));
    d.head_prefix = common_head(d.heads.bytes(), d.head_ends, B);
    d.head_words = samples_of(d.heads.bytes(), d.head_ends, B, d.head_prefix);
    // This call runs last because, per the header, it derives its aids from the fields set above.
    d.derive_aids();
    return d;
}

// ---- the pipeline ----------------------------------------------------------------------

Result<DictIndex> DictIndex::from_sorted_as(std::span<const ByteView> keys, std::uint64_t block, std::uint64_t micro,
                                            std::size_t threads, std::uint64_t total) {
    // Training and mining use at most 21 workers, while the assembly gets every thread given.
    const std::size_t train_threads = std::min<std::size_t>(threads, 21);
    std::vector<fsst::Table> tables;
    Phrases phrases;
    {
        // Every key is sampled only when the key count given differs from the keys passed in. The
        // samples live only in this scope and are freed before the assembly.
        const auto pieces = build_pieces(keys, block, micro, total != keys.size());
        QM_TRY(stop::check());
        tables = train_shards(pieces, train_threads);
        QM_TRY(stop::check());
        phrases = mine_phrases(pieces, tables, total, train_threads);
        QM_TRY(stop::check());
    }
    DictIndex d = from_vocabulary(keys, block, micro, threads, tables, phrases);
    QM_TRY(stop::check());
    return d;
}

Result<std::vector<DictIndex>> DictIndex::plan_builds(std::span<const ByteView> keys, const Phrases& phrases,
                                                      std::span<const std::uint64_t> blocks) {
    std::vector<DictIndex> out;
    out.reserve(blocks.size());
    for (const std::uint64_t block : blocks) {
        // A block size out of range fails the whole plan, and dictionaries already built are
        // dropped.
        if (block == 0 || block > MAX_BLOCK) return IndexError::format(BLOCK_OUT_OF_RANGE);
        const std::uint64_t micro = micro_for(block);
        const std::size_t t = build_threads(keys.size(), block);
        std::vector<fsst::Table> tables;
        {
            const auto pieces = build_pieces(keys, block, micro, false);
            // Tables are trained for each block size, because shard boundaries and samples depend
            // on the block. The phrase set comes from the caller and is shared.
            tables = train_shards(pieces, std::min<std::size_t>(t, 21));
        }
        QM_TRY(stop::check());
        out.push_back(from_vocabulary(keys, block, micro, t, tables, phrases));
        QM_TRY(stop::check());
    }
    return out;
}

Result<DictIndex> DictIndex::from_view(std::vector<ByteView> views, std::uint64_t block, std::uint64_t micro) {
    const std::uint64_t n = views.size();
    std::optional<CharCode> code = choose_code(views, build_threads(n, block));
    QM_TRY(stop::check());
    // Without a character code the keys are built as they are.
    if (!code) return from_sorted_as(views, block, micro, build_threads(n, block), n);

    const std::size_t t = build_threads(n, block);
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint64_t>>> coded(t);
    // Each range is coded into its own buffer. The views are then joined in range order, so the
    // coded keys keep the input order.
    const std::size_t ranges = in_ranges(views.size(), n >= 2 ? t : 1, [&](std::size_t r, std::size_t from, std::size_t to) {
        auto c = encode_all(*code, std::span<const ByteView>(views).subspan(from, to - from));
        // A code chosen from a tally over these same keys is expected to encode every one of them.
        QM_INVARIANT(c.has_value(), "a code chosen over the keys spells every one of them");
        coded[r] = std::move(*c);
    });
    std::vector<ByteView> coded_views;
    coded_views.reserve(views.size());
    for (std::size_t r = 0; r < ranges; ++r) {
        const std::vector<ByteView> v = dict_index::views(coded[r].first, coded[r].second);
        coded_views.insert(coded_views.end(), v.begin(), v.end());
    }
    // Swapping with an empty vector frees the raw view array before the build, while the coded
    // buffers stay alive for it.
    std::vector<ByteView>().swap(views);
    QM_TRY(stop::check());
    QM_TRY_ASSIGN(DictIndex d, from_sorted_as(coded_views, block, micro, t, n));
    d.char_code = std::move(code);
    // The raw route is derived here, after char_code has been set on the finished dictionary it
    // reads.
    d.raw_route_table = raw_route(d);
    return d;
}

Result<DictIndex> DictIndex::build_views(std::vector<ByteView> views, std::uint64_t block) {
    if (block == 0 || block > MAX_BLOCK) return IndexError::format(BLOCK_OUT_OF_RANGE);
    // The views are sorted and deduplicated in place, so they become strictly ascending as
    // from_view requires.
    QM_TRY(sort_distinct(views, build_threads(views.size(), block)));
    return from_view(std::move(views), block, micro_for(block));
}

Result<DictIndex> DictIndex::build_with_block(std::span<const std::string> keys, std::uint64_t block) {
    // The block is checked before any views are made, so a bad block costs no work. build_views
    // checks it again for callers that reach it directly.
    if (block == 0 || block > MAX_BLOCK) return IndexError::format(BLOCK_OUT_OF_RANGE);
    return build_views(view_of(keys, build_threads(keys.size(), block)), block);
}

}  // namespace quembrel
