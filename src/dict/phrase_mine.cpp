/*
 * Picks the phrases that a dictionary's samples would gain most from, over up to three counting
 * rounds. mine thins the samples and pairs each non-empty list with its table as a pool. When more
 * than PILOT_SIZE samples remain, it first counts a thinned pilot and gives up unless the pilot's
 * phrases pass worth. Each round parses every pool under the previous round's phrases and counts
 * runs of one to three tokens into CandidateMaps, split by chunk of pools and by fingerprint
 * partition. It then merges each partition's maps across chunks into a RankedList and takes the
 * best across partitions through a heap. Candidates passing the keep rule replace the previous
 * phrases; an empty round, or a first round that worth rejects, ends mining with no phrases.
 */
#include "dict/phrase_mine.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>

#include "storage/index_error.hpp"
#include "storage/threads.hpp"

namespace quembrel::phrase {

namespace {

// The rough total that thin keeps: its stride is the sample total over this cap, rounded up.
constexpr std::size_t SAMPLE_CAP = 400000;
// The rough number of samples the pilot counts, taken as an even stride over all pools.
constexpr std::size_t PILOT_SIZE = 6250;
// The rough number of samples worth takes from each pool it checks, split alternately between
// training and held out.
constexpr std::size_t WORTH_SAMPLES = 2048;
// The most chunks of pools counted apart; mine_thinned sizes the chunks so that their number never
// exceeds this.
constexpr std::size_t CHUNKS = 16;
// The candidates a round may hold across its maps before it prunes at the median score.
constexpr std::size_t ENTRY_CAP = 262144;
// The candidates kept by the pilot and by the first two rounds; the third keeps the budget
// instead, and all are capped by a quarter of the samples.
constexpr std::size_t ROUND_KEEP = 32768;

// Rounds the quotient up, e.g. ceil_div(10, 4) = 3; b must be nonzero.
constexpr std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// The keep rule: score x scale > 6 x length + 18, without overflow.
bool kept(std::uint64_t score, std::uint64_t scale, std::uint64_t len) {
    // Integer division keeps the rule exact: score > floor(X / scale) holds just when score x
    // scale > X. For len 4 and scale 3, X is 42 and the floor is 14, so 15 passes (45 > 42) and 14
    // fails (42).
    return score > (6 * len + 18) / scale;
}

// The prefix packs the first 8 bytes big-endian, with zeros past len, so comparing prefixes as
// integers orders entries as their first bytes do. For example, the bytes 0x61 0x62 give
// 0x6162000000000000.
Ranked ranked_of(const Candidate& c) {
    std::uint64_t prefix = 0;
    for (std::uint32_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < c.len ? c.bytes[i] : 0);
    return Ranked{c.score, prefix, c.bytes, c.len};
}

// Brings the best `count` entries to the front in rank order.
void sort_front(std::vector<Ranked>& entries, std::size_t count) {
    // Clamps count to the size and skips nth_element when the whole vector is sorted anyway.
    count = std::min(count, entries.size());
    if (count < entries.size()) {
        std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(), rank);
    }
    std::sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), rank);
}

// The ranked candidates of several partitions, taken best first up to keep,
// through a heap of each partition's next entry.
std::vector<Ranked> take_best(std::vector<RankedList>& lists, std::size_t keep) {
    // A list's current best entry; the heap holds at most one entry per list.
    struct Head {
        const Ranked* entry;
        std::size_t list;
    };
    // priority_queue keeps its largest element on top, so ordering by "b ranks before a" puts the
    // best-ranked entry there.
    auto worse = [](const Head& a, const Head& b) { return rank(*b.entry, *a.entry); };
    std::priority_queue<Head, std::vector<Head>, decltype(worse)> heap(worse);
    for (std::size_t q = 0; q < lists.size(); ++q) {
        if (const Ranked* r = lists[q].next()) heap.push(Head{r, q});
    }
    std::vector<Ranked> taken;
    while (taken.size() < keep && !heap.empty()) {
        const Head h = heap.top();
        heap.pop();
        taken.push_back(*h.entry);
        // The taken entry's list offers its next entry, so the heap always holds each unfinished
        // list's best remaining entry and entries leave in rank order across all lists.
        if (const Ranked* r = lists[h.list].next()) heap.push(Head{r, h.list});
    }
    return taken;
}

// Copies the passing candidates out of the sample bytes they point into, keeping the order of
// taken.
std::vector<std::string> phrases_kept(std::span<const Ranked> taken, std::uint64_t scale) {
    std::vector<std::string> out;
    for (const Ranked& r : taken) {
        if (kept(r.score, scale, r.len)) out.emplace_back(reinterpret_cast<const char*>(r.bytes), r.len);
    }
    return out;
}

// Takes every step-th sample from the first. A list of 10 with step 3 keeps indices 0, 3, 6 and 9,
// which ceil_div(10, 3) = 4 reserves exactly; step must be nonzero.
std::vector<ByteView> every(std::span<const ByteView> samples, std::size_t step) {
    std::vector<ByteView> out;
    out.reserve(ceil_div(samples.size(), step));
    for (std::size_t i = 0; i < samples.size(); i += step) out.push_back(samples[i]);
    return out;
}

}  // namespace

// Uses the same fold as round (add each byte, then finish with the length), so a phrase's
// fingerprint equals the one its run was counted under.
std::uint64_t fingerprint(ByteView bytes) noexcept {
    Fingerprint f;
    for (std::uint8_t b : bytes) f.add(b);
    return f.finish(bytes.size());
}

// ---------------------------------------------------------------- CandidateMap

CandidateMap::CandidateMap() : slots_(1024, 0) {}

// Rebuilds the slot index over the current entries, whose positions do not change. slots must be a
// power of two, because probes wrap with the mask slots - 1.
void CandidateMap::rehash(std::size_t slots) {
    slots_.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t s = Mix{}(entries_[i].fp) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
}

// Probes linearly from Mix of fp. Candidates match by fingerprint alone, so two byte strings with
// one fp share a score and keep the first bytes added.
void CandidateMap::add(std::uint64_t fp, std::uint64_t g, const std::uint8_t* bytes, std::uint32_t len) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = Mix{}(fp) & mask;
    while (slots_[s] != 0) {
        Candidate& c = entries_[slots_[s] - 1];
        if (c.fp == fp) {
            c.score += g;
            return;
        }
        s = (s + 1) & mask;
    }
    entries_.push_back(Candidate{fp, g, bytes, len});
    slots_[s] = static_cast<std::uint32_t>(entries_.size());
    // Keeps the load at or below one half. The 513th entry in 1024 slots gives 1026 > 1024 and
    // doubles the slots to 2048, so every probe meets an empty slot.
    if (entries_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
}

std::vector<Candidate> CandidateMap::take_entries() noexcept {
    // Releases the slots, then resets the map to a fresh one of 1024 slots.
    std::vector<std::uint32_t>().swap(slots_);
    std::vector<Candidate> out = std::move(entries_);
    *this = CandidateMap();
    return out;
}

void CandidateMap::compact() {
    // Swapping with an empty vector gives back the slots' memory, which clear would keep.
    std::vector<std::uint32_t>().swap(slots_);
    entries_.shrink_to_fit();
}

void CandidateMap::drop_at_most(std::uint64_t floor) {
    // erase_if shifts the survivors down, which changes their indices, so the slot index is
    // rebuilt at its current size.
    std::erase_if(entries_, [floor](const Candidate& c) { return c.score <= floor; });
    rehash(slots_.size());
}

// ---------------------------------------------------------------- round

void round(std::span<const Pool> pools, std::span<const Row> trie, std::uint32_t phrase_count, std::size_t entry_cap,
           std::span<CandidateMap> maps) {
    const std::size_t q = maps.size();
    QM_INVARIANT(q >= 1, "phrase: a counting round needs at least one map");
    Scratch scratch;
    std::vector<std::uint32_t> own_price;  // a phrase's price in bytes without phrases, 0 until known
    std::vector<std::uint64_t> scores;
    struct Run {
        std::uint64_t fp, g;
        const std::uint8_t* bytes;
        std::uint32_t len, map;
    };
    std::vector<Run> runs;
    for (const Pool& pool : pools) {
        const fsst::Encoder encoder = pool.table->encoder();
        // Prices depend on the pool's table, so they are reset for each pool; a phrase code
        // indexes this vector, so codes must stay below phrase_count.
        own_price.assign(phrase_count, 0);
        for (ByteView sample : pool.samples) {
            if (sample.empty()) continue;
            // The cheapest parse under the mining limits; read_out leaves its tokens as spans of
            // the sample in scratch.spans.
            parse(sample, encoder, trie, Limits::mining(), scratch);
            read_out(sample.size(), scratch);
            // parse below reuses costs and tokens only; the spans stay.
            const std::span<const Span> spans = scratch.spans;
            for (std::size_t k = 0; k < spans.size(); ++k) {
                Fingerprint f;
                std::uint64_t len = 0;
                std::uint64_t coded = 0;
                const std::uint8_t* start = sample.data() + spans[k].pos;
                // Each run starts at token k and grows by one token, up to three, stopping before
                // its bytes exceed MAX_PHRASE_LEN. The fingerprint and lengths extend in place, so
                // each longer run builds on the shorter one.
                for (std::size_t j = k; j < spans.size() && j < k + 3; ++j) {
                    const Span& s = spans[j];
                    if (len + s.len > MAX_PHRASE_LEN) break;
                    for (std::uint64_t i = 0; i < s.len; ++i) f.add(sample[s.pos + i]);
                    len += s.len;
                    // A symbol costs one coded byte; any other token kind costs two.
                    coded += s.kind == SYMBOL ? 1 : 2;
                    std::uint64_t g;
                    if (j == k) {
                        // A single token counts only when it is already a phrase. Its gain is its
                        // price without phrases, in bytes, less 2; it is parsed once per phrase
                        // per pool, with 0 marking a price not yet known, and prices under 3 gain
                        // nothing.
                        if (s.kind != PHRASE) continue;
                        std::uint32_t& price = own_price[s.code];
                        if (price == 0) {
                            price = parse(sample.subspan(s.pos, s.len), encoder, trie, Limits::off(), scratch) / 8;
                        }
                        if (price < 3) continue;
                        g = price - 2;
                    } else {
                        // A multi-token run needs at least 3 bytes and more than 2 coded bytes.
                        // Three symbols (coded 3) gain 1, while two symbols (coded 2) are skipped.
                        if (len < 3 || coded <= 2) continue;
                        g = coded - 2;
                    }
                    const std::uint64_t fp = f.finish(len);
                    // The partition comes from the fingerprint's top half; prefetching its slot
                    // now lets the later add find it already loaded.
                    const std::size_t at = partition_of(fp, q);
                    maps[at].prefetch_slot(fp);
                    runs.push_back(Run{fp, g, start, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(at)});
                }
            }
            // The sample's runs are gathered first so that their slots, then
            // their entries, are fetched together; they are added in the order
            // they were found.
            for (const Run& r : runs) maps[r.map].prefetch_entry(r.fp);
            for (const Run& r : runs) maps[r.map].add(r.fp, r.g, r.bytes, r.len);
            runs.clear();
            std::size_t total = 0;
            for (const CandidateMap& m : maps) total += m.size();
            // Pruning drops every candidate scoring at most the median. With 262145 entries, mid
            // is index 131072, so at least 131073 entries go; when all scores are equal, every
            // candidate goes.
            if (total > entry_cap) {
                scores.clear();
                for (const CandidateMap& m : maps) {
                    for (const Candidate& c : m.entries()) scores.push_back(c.score);
                }
                const auto mid = scores.begin() + static_cast<std::ptrdiff_t>(scores.size() / 2);
                std::nth_element(scores.begin(), mid, scores.end());
                const std::uint64_t floor = *mid;
                for (CandidateMap& m : maps) m.drop_at_most(floor);
            }
        }
    }
}

// ---------------------------------------------------------------- ranking

bool rank(const Ranked& a, const Ranked& b) noexcept {
    // Orders by score descending, then the 8-byte prefix, then the remaining bytes by memcmp, then
    // the shorter first when one is a prefix of the other. Identical entries are unordered both
    // ways, which keeps this a strict weak order for sort and nth_element.
    if (a.score != b.score) return a.score > b.score;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = std::memcmp(a.bytes, b.bytes, std::min(a.len, b.len));
    return c != 0 ? c < 0 : a.len < b.len;
}

// Entries before sorted are already in rank order. When cursor first reaches that boundary, the
// rest is sorted once, so a list prepared with a sorted front pays for a full sort only when drawn
// past it.
const Ranked* RankedList::next() {
    if (cursor == entries.size()) return nullptr;
    if (cursor == sorted) {
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(cursor), entries.end(), rank);
        sorted = entries.size();
    }
    return &entries[cursor++];
}

namespace {

// The bucket of a fingerprint in merging: bits 24 to 31, which the partition
// (taken from the top half) leaves spread.
constexpr unsigned MERGE_BUCKET_BITS = 8;
constexpr std::size_t MERGE_BUCKETS = std::size_t{1} << MERGE_BUCKET_BITS;
inline std::size_t merge_bucket(std::uint64_t fp) noexcept { return (fp >> 24) & (MERGE_BUCKETS - 1); }

// Groups a map's candidates by bucket in place (one counting pass, one pass
// of cycles); ends[b] is where bucket b ends. The order inside a bucket is
// left open.
void group_by_bucket(std::vector<Candidate>& run, std::array<std::size_t, MERGE_BUCKETS + 1>& ends) {
    // The counting pass: bucket sizes give each bucket its range, from ends[b] to ends[b + 1].
    std::array<std::size_t, MERGE_BUCKETS> count{};
    for (const Candidate& c : run) ++count[merge_bucket(c.fp)];
    std::array<std::size_t, MERGE_BUCKETS> next{};
    ends[0] = 0;
    for (std::size_t b = 0; b < MERGE_BUCKETS; ++b) {
        next[b] = ends[b];
        ends[b + 1] = ends[b] + count[b];
    }
    // next[b] is bucket b's first position not yet known to hold one of its own entries. An entry
    // from another bucket is swapped to that bucket's next position, where it stays for good, so
    // each swap settles one entry and the pass makes at most one swap per candidate.
    for (std::size_t b = 0; b < MERGE_BUCKETS; ++b) {
        while (next[b] < ends[b + 1]) {
            const std::size_t to = merge_bucket(run[next[b]].fp);
            if (to == b) {
                ++next[b];
            } else {
                std::swap(run[next[b]], run[next[to]++]);
            }
        }
    }
}

}  // namespace

std::vector<Ranked> merge(std::vector<CandidateMap>&& maps, std::size_t keep) {
    if (maps.empty()) return {};
    std::size_t base = 0;
    // The base is the largest map; since the test is >=, ties go to the later index.
    for (std::size_t i = 1; i < maps.size(); ++i) {
        if (maps[i].size() >= maps[base].size()) base = i;
    }
    // Summing through one growing map would hold every candidate of the
    // partition twice over (the maps, then the sum and its ranked copy).
    // Instead each map's candidates are grouped in place by a fingerprint
    // bucket, and bucket by bucket the maps are summed through a small map
    // (the base first, then the others in order, so a candidate keeps the
    // base's bytes, else the first map's). The ranked entries are cut back to
    // the best `keep` whenever they reach twice that: a partition's working
    // memory is its maps, one bucket's sum and 2 x keep entries.
    std::vector<std::vector<Candidate>> runs(maps.size());
    std::vector<std::array<std::size_t, MERGE_BUCKETS + 1>> ends(maps.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        runs[i] = maps[i].take_entries();
        group_by_bucket(runs[i], ends[i]);
        total += runs[i].size();
    }
    // take_entries left each map fresh but empty; swapping releases them before the summing
    // starts.
    std::vector<CandidateMap>().swap(maps);

    // Entries are cut back to keep each time they reach cap. When keep is at least half the total,
    // cap is the total and only the final cut can apply. For example, keep 100 of 1000 gives cap
    // 200, cut back to 100 whenever 200 are held.
    const std::size_t cap = keep >= total / 2 ? total : 2 * keep;
    std::vector<Ranked> out;
    out.reserve(cap);
    auto cut = [&] {
        if (out.size() <= keep) return;
        // nth_element brings the best keep entries to the front, in no particular order, before
        // the rest are dropped.
        std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(), rank);
        out.resize(keep);
    };
    std::vector<std::size_t> order;
    // The base goes first, so its bytes are the ones a summed candidate keeps.
    order.push_back(base);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i != base) order.push_back(i);
    }
    std::vector<Candidate> sums;
    std::vector<std::uint32_t> slots;
    for (std::size_t b = 0; b < MERGE_BUCKETS; ++b) {
        std::size_t most = 0;
        // most bounds the distinct fingerprints of bucket b across all maps.
        for (std::size_t i = 0; i < runs.size(); ++i) most += ends[i][b + 1] - ends[i][b];
        if (most == 0) continue;
        // The table is a power of two, at least 2 x most and at least 16, so load stays at or
        // below one half. For example, 20 candidates give 64 slots.
        std::size_t size = 16;
        while (size < 2 * most) size *= 2;
        slots.assign(size, 0);
        sums.clear();
        const std::size_t mask = size - 1;
        for (const std::size_t i : order) {
            for (std::size_t k = ends[i][b]; k < ends[i][b + 1]; ++k) {
                const Candidate& c = runs[i][k];
                std::size_t s = Mix{}(c.fp) & mask;
                while (slots[s] != 0 && sums[slots[s] - 1].fp != c.fp) s = (s + 1) & mask;
                if (slots[s] != 0) {
                    sums[slots[s] - 1].score += c.score;
                } else {
                    sums.push_back(c);
                    slots[s] = static_cast<std::uint32_t>(sums.size());
                }
            }
        }
        for (const Candidate& c : sums) {
            out.push_back(ranked_of(c));
            if (out.size() == cap) cut();
        }
    }
    // The ranked entries point into the samples, not into runs, so runs can go before the final
    // cut.
    std::vector<std::vector<Candidate>>().swap(runs);
    cut();
    out.shrink_to_fit();
    return out;
}

// ---------------------------------------------------------------- worth

bool worth(std::span<const Pool> pools, std::span<const std::string> phrases) {
    const Trie trie = Trie::of(phrases);
    const auto count = static_cast<std::uint32_t>(phrases.size());
    Scratch scratch;
    // Checks at most three pools spread over the list. With 7 pools, step is 3 and pools 0, 3 and
    // 6 are checked; with 2 pools, step is 1 and both are checked.
    const std::size_t step = std::max<std::size_t>(1, ceil_div(pools.size(), 3));
    for (std::size_t i = 0; i < pools.size(); i += step) {
        const Pool& pool = pools[i];
        // The stride r takes about WORTH_SAMPLES samples, alternately for training and holding
        // out. For example, 5000 samples give r = 3, so 1667 are taken: 834 for training and 833
        // held out.
        const std::size_t r = std::max<std::size_t>(1, ceil_div(pool.samples.size(), WORTH_SAMPLES));
        std::vector<ByteView> training, held_out;
        for (std::size_t j = 0, at = 0; j < pool.samples.size(); j += r, ++at) {
            (at % 2 == 0 ? training : held_out).push_back(pool.samples[j]);
        }
        // settle proposes a table from the training samples; with no proposal or nothing held out,
        // the pool is skipped.
        const auto proposal = settle(training, *pool.table, trie.rows, count, scratch);
        if (!proposal || held_out.empty()) continue;
        const fsst::Encoder with = proposal->table.encoder();
        const fsst::Encoder without = pool.table->encoder();
        const Limits limits = Limits::tiered(proposal->symbols, proposal->long_leads);
        std::uint64_t priced_with = 0, priced_without = 0;
        for (ByteView s : held_out) {
            // Both prices are in bytes. The first codes with the proposal and its tiered limits;
            // the second uses the pool's own table with the limits off.
            priced_with += parse(s, with, trie.rows, limits, scratch) / 8;
            priced_without += parse(s, without, trie.rows, Limits::off(), scratch) / 8;
        }
        // More than 3% smaller: with 1000 bytes without phrases, 969 passes (96900 < 97000) but
        // 970 does not.
        if (100 * priced_with < 97 * priced_without) return true;
    }
    return false;
}

// ---------------------------------------------------------------- mine

std::vector<std::vector<ByteView>> thin(std::span<const std::vector<ByteView>> samples) {
    std::size_t total = 0;
    for (const auto& list : samples) total += list.size();
    // One stride for every list, the total over SAMPLE_CAP rounded up. For example, 1,000,000
    // samples give step 3, and a list of 10 keeps 4.
    const std::size_t step = std::max<std::size_t>(1, ceil_div(total, SAMPLE_CAP));
    std::vector<std::vector<ByteView>> out;
    out.reserve(samples.size());
    for (const auto& list : samples) out.push_back(every(list, step));
    return out;
}

std::vector<std::string> mine(std::span<const std::vector<ByteView>> samples, std::span<const fsst::Table> tables,
                              std::uint64_t n, std::uint64_t budget, std::size_t threads) {
    return mine_thinned(thin(samples), tables, n, budget, threads);
}

std::vector<std::string> mine_thinned(std::span<const std::vector<ByteView>> thinned,
                                      std::span<const fsst::Table> tables, std::uint64_t n, std::uint64_t budget,
                                      std::size_t threads) {
    QM_INVARIANT(threads >= 1, "phrase: mining needs at least one thread");
    // Counts every thinned list, including those past the last table, so it sets both keep_cap and
    // scale.
    std::uint64_t kept_samples = 0;
    for (const auto& list : thinned) kept_samples += list.size();
    std::vector<Pool> pools;
    // List i goes with table i; empty lists, and lists or tables past the shorter count, make no
    // pool.
    for (std::size_t i = 0; i < std::min(thinned.size(), tables.size()); ++i) {
        if (thinned[i].empty()) continue;
        pools.push_back(Pool{thinned[i], &tables[i]});
    }
    if (pools.empty()) return {};

    const std::size_t p = pools.size();
    // Pools split into at most CHUNKS chunks of chunk pools each. For example, 40 pools give chunk
    // 3 and 14 chunks, the last holding 1.
    const std::size_t chunk = ceil_div(p, CHUNKS);
    const std::size_t chunks = ceil_div(p, chunk);
    // Each worker takes per_worker consecutive chunks. With 14 chunks and 4 threads, per_worker is
    // 4, there are 4 workers (the last takes 2) and 4 partitions.
    const std::size_t partitions = std::max<std::size_t>(1, std::min(threads, chunks));
    const std::size_t per_worker = std::max<std::size_t>(1, ceil_div(chunks, threads));
    const std::size_t workers = ceil_div(chunks, per_worker);
    // keep_cap is a quarter of the kept samples; scale, n per kept sample and at least 1, is the
    // keep rule's multiplier.
    const std::uint64_t keep_cap = std::max<std::uint64_t>(1, kept_samples / 4);
    const std::uint64_t scale = std::max<std::uint64_t>(1, n / std::max<std::uint64_t>(kept_samples, 1));

    // A pilot on a few thousand samples gives up cheaply where phrases would not pay.
    std::size_t pooled = 0;
    for (const Pool& pool : pools) pooled += pool.samples.size();
    if (pooled > PILOT_SIZE) {
        // The pilot stride; pilot_samples is at least 1, because every pool is non-empty and every
        // keeps its first sample.
        const std::size_t s = ceil_div(pooled, PILOT_SIZE);
        std::vector<Pool> pilot;
        std::uint64_t pilot_samples = 0;
        for (const Pool& pool : pools) {
            pilot.push_back(Pool{every(pool.samples, s), pool.table});
            pilot_samples += pilot.back().samples.size();
        }
        const std::uint64_t pilot_scale = std::max<std::uint64_t>(1, n / pilot_samples);
        std::vector<CandidateMap> maps(1);
        // The pilot counts into one map with an empty trie and no phrases.
        round(pilot, Trie().rows, 0, ENTRY_CAP, maps);
        std::vector<Ranked> best = merge(std::move(maps), std::min<std::uint64_t>(keep_cap, ROUND_KEEP));
        // Sorts all kept entries so that the pilot phrases come out in rank order.
        sort_front(best, best.size());
        const std::vector<std::string> pilot_phrases = phrases_kept(best, pilot_scale);
        if (pilot_phrases.empty() || !worth(pools, pilot_phrases)) return {};
    }

    std::vector<std::string> phrases;
    for (int r = 1; r <= 3; ++r) {
        // The trie of the previous round's phrases, which is empty in round 1.
        const Trie trie = Trie::of(phrases);
        const auto count = static_cast<std::uint32_t>(phrases.size());
        // counted[c][q] is chunk c's map for partition q; each chunk is written only by the worker
        // that owns it.
        std::vector<std::vector<CandidateMap>> counted(chunks);
        run_scoped(workers, [&](std::size_t w) {
            for (std::size_t c = w * per_worker; c < std::min(chunks, (w + 1) * per_worker); ++c) {
                const std::size_t first = c * chunk;
                const std::size_t last = std::min(p, first + chunk);
                counted[c].resize(partitions);
                round(std::span<const Pool>(pools).subspan(first, last - first), trie.rows, count, ENTRY_CAP,
                      counted[c]);
                // Every chunk's candidates wait for the ranking; only the
                // chunks being counted need their slots and room to grow.
                for (CandidateMap& m : counted[c]) m.compact();
            }
        });
        const std::uint64_t keep = std::min<std::uint64_t>(r < 3 ? ROUND_KEEP : budget, keep_cap);
        std::vector<RankedList> lists(partitions);
        run_scoped(partitions, [&](std::size_t q) {
            std::vector<CandidateMap> maps;
            maps.reserve(chunks);
            // Partition q gathers every chunk's q-th map, moving it out so that each is merged
            // exactly once.
            for (auto& chunk_maps : counted) maps.push_back(std::move(chunk_maps[q]));
            lists[q].entries = merge(std::move(maps), keep);
            // Sorts twice an even share of keep up front, so take_best mostly draws from sorted
            // fronts. For example, keep 32768 over 4 partitions sorts 16384 entries per list.
            const std::size_t front = 2 * ceil_div(keep, partitions);
            sort_front(lists[q].entries, front);
            lists[q].sorted = std::min(front, lists[q].entries.size());
        });
        const std::vector<Ranked> taken = take_best(lists, keep);
        // The new phrases replace the previous round's rather than adding to them.
        phrases = phrases_kept(taken, scale);
        if (phrases.empty()) return {};
        if (r == 1 && !worth(pools, phrases)) return {};
    }
    return phrases;
}

}  // namespace quembrel::phrase
