/*
 * Builds one seed-byte level. LevelPlan::make fixes the bucket count, slice, gap and chunk cut. A
 * ChunkSource hands chunks out in increasing index order with their keys; the source is a sorted
 * slice, a bucket-ordered stream or an unsorted slice grouped by chunk. LevelBuilder's workers
 * seed each chunk except its trailing gap, and a gap is seeded once both neighbouring chunks are
 * placed. A chunk's window is ORed into the level map only after both neighbouring gaps have read
 * it, and the last chunk's gap waits for finish, which seeds it against the whole level. Keys of
 * buckets left at seed byte 0 come back in chunk, gap, end-gap order.
 */
#include "hashing/mphf/levels.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "storage/index_error.hpp"
#include "hashing/mphf/seed_run.hpp"
#include "storage/threads.hpp"

namespace quembrel::mphf {

// ---------------------------------------------------------------------------
// Geometry

LevelPlan LevelPlan::make(std::uint64_t k, bool later_level) {
    LevelPlan p;
    p.k = k;
    const std::uint64_t wanted = (2 * k + 8) / 9;  // ceil(2k / 9)
    p.buckets = std::max<std::uint64_t>(wanted, 1);
    // shift is log2(slice / 64): 256 gives 2, 512 gives 3 and 1024 gives 4. align therefore rounds
    // to multiples of 64 << shift, which equals slice.
    p.slice = k < 4096 ? 256 : k < 32768 ? 512 : 1024;
    p.shift = static_cast<std::uint32_t>(std::countr_zero(p.slice / 64));
    const std::uint64_t b = p.buckets;
    if (!later_level && wanted >= 262144) {
        // Full chunks of 65,536, then eight to eleven chunks of 16,384 (the
        // last up to 32,767), so the tail of the level is spread over workers.
        const std::uint64_t t = (b - 196608) >> 16;
        for (std::uint64_t i = 0; i <= t; ++i) p.starts.push_back(i * 65536);
        const std::uint64_t rest_start = (t + 1) * 65536;
        const std::uint64_t rest = b - rest_start;
        p.starts.push_back(rest_start);
        const std::uint64_t extra = ((rest - 32768) >> 14) + 1;
        for (std::uint64_t j = 1; j <= extra; ++j) p.starts.push_back(rest_start + 16384 * j);
    } else {
        // c is an eighth of the level clamped to [floor_size, 65536]. A level with fewer than two
        // chunks' worth of buckets stays one chunk, and the last chunk absorbs the remainder
        // through chunk_end. Example: level 0 with b = 222223 gives c = 27777 and eight chunks,
        // the last one 27784 buckets long.
        const std::uint64_t floor_size = later_level ? 4096 : 16384;
        const std::uint64_t c = std::min<std::uint64_t>(std::max(b >> 3, floor_size), 65536);
        if (b < 2 * c) {
            p.starts.push_back(0);
        } else {
            for (std::uint64_t i = 0; i < b / c; ++i) p.starts.push_back(i * c);
        }
    }
    // reach is the number of buckets whose home slots span slice + 2 slots, since base grows by k
    // / buckets per bucket; the 128-bit product cannot overflow. Example: k = 1000000, b = 222223,
    // slice 1024 gives reach = ceil(228000798 / 1000000) = 229 and gap = 230.
    const std::uint64_t reach = static_cast<std::uint64_t>(
        ((static_cast<unsigned __int128>(p.slice + 2) * b) + k - 1) / k);  // ceil((slice + 2) B / k)
    p.gap = std::min(b >> 1, reach + 1);
    return p;
}

// The longest chunk in buckets, gap included; it sizes every worker's ends buffer and the stream's
// key reservation.
std::uint64_t LevelPlan::max_chunk_buckets() const noexcept {
    std::uint64_t m = 0;
    for (std::uint64_t i = 0; i < chunks(); ++i) m = std::max(m, chunk_end(i) - starts[i]);
    return m;
}

// ---------------------------------------------------------------------------
// Buckets of a run

void bucket_ends(std::span<const std::uint64_t> keys, std::uint64_t buckets, std::uint64_t first,
                 std::span<std::uint32_t> ends) {
    QM_INVARIANT(!ends.empty(), "a run has a boundary per bucket and one more");
    const std::uint64_t nb = ends.size() - 1;
    // A stream that runs far past its promise piles the surplus into the last
    // chunk; its ends must still count in 32 bits.
    QM_INVARIANT(keys.size() <= UINT32_MAX, "a chunk's keys fit 32-bit bucket ends");
    // Each key writes its index + 1 at its bucket's entry, so the last key of a bucket wins, and a
    // running maximum then fills the empty buckets. Example: nb = 3 with keys in buckets first,
    // first and first + 2 gives [0, 2, 0, 3] after the loop and [0, 2, 2, 3] after the maximum.
    // With no keys every end stays 0.
    std::fill(ends.begin(), ends.end(), 0);
    std::uint64_t previous = 0;
    for (std::uint64_t t = 0; t < keys.size(); ++t) {
        const std::uint64_t b = fastrange(keys[t], buckets);
        QM_INVARIANT(b >= first && b - first < nb, "every key of a chunk lies in its buckets");
        // Out-of-order keys would land in a neighbour's bucket and break the
        // level silently.
        QM_INVARIANT(b - first >= previous, "keys come in bucket order");
        previous = b - first;
        ends[previous + 1] = static_cast<std::uint32_t>(t + 1);
    }
    for (std::uint64_t j = 1; j <= nb; ++j) ends[j] = std::max(ends[j], ends[j - 1]);
}

void bumped_keys(std::span<const std::uint64_t> keys, std::span<const std::uint32_t> ends,
                 std::span<const std::uint8_t> seeds, std::vector<std::uint64_t>& out) {
    // ends has one entry more than the buckets covered, and seeds needs at least as many entries
    // as those buckets. A bumped bucket's keys are appended in their stored order.
    for (std::uint64_t j = 0; j + 1 < ends.size(); ++j)
        if (seeds[j] == 0) out.insert(out.end(), keys.begin() + ends[j], keys.begin() + ends[j + 1]);
}

namespace {

// ---------------------------------------------------------------------------
// Chunk sources: hand out chunks in increasing order with their keys.

struct Worker {
    std::vector<std::uint64_t> keys;  // the chunk's keys when they are not read in place
    std::vector<std::uint32_t> ends;  // largest chunk's buckets + 2
    std::vector<std::uint64_t> ramp;  // slots held back while the chunk is seeded
};

struct Taken {
    std::uint64_t chunk = 0;
    // Points either into the source's slice or into the worker's own keys buffer, so it is valid
    // only until that worker's next take.
    std::span<const std::uint64_t> keys;
    bool ends_ready = false;  // the source already filled worker.ends
};

// Each take hands out the next chunk index, so chunks leave in increasing order however many
// workers call it. delivered reports how many keys the source supplied, for comparison with k.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    // The next chunk in order, or false when none is left or the level failed.
    virtual bool take(Worker& worker, Taken& taken) = 0;
    virtual std::uint64_t delivered() const = 0;
    // Reserves the worker's own key buffer.
    virtual void prepare(Worker&) {}
};

// A slice in bucket order: chunks are read in place.
class SortedSource final : public ChunkSource {
public:
    SortedSource(const LevelPlan& plan, std::span<const std::uint64_t> keys, const std::atomic<bool>& failed)
        : keys_(keys), failed_(failed) {
        // offsets_[i] is the first key whose bucket is at least starts[i], found by binary search,
        // which relies on the slice being sorted by bucket. offsets_[chunks] closes the last
        // chunk.
        offsets_.resize(plan.chunks() + 1);
        for (std::uint64_t i = 0; i < plan.chunks(); ++i) {
            const std::uint64_t start = plan.starts[i];
            offsets_[i] = static_cast<std::uint64_t>(
                std::partition_point(keys.begin(), keys.end(),
                                     [&](std::uint64_t x) { return plan.bucket_of(x) < start; }) -
                keys.begin());
        }
        offsets_[plan.chunks()] = keys.size();
    }
    bool take(Worker&, Taken& taken) override {
        // After a failure no chunk goes out, so the other workers drain.
        if (failed_.load(std::memory_order_relaxed)) return false;
        // No lock is needed: fetch_add gives every caller a distinct index, and indices past the
        // last chunk just return false.
        const std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i + 1 >= offsets_.size()) return false;
        taken.chunk = i;
        taken.keys = keys_.subspan(offsets_[i], offsets_[i + 1] - offsets_[i]);
        taken.ends_ready = false;
        return true;
    }
    std::uint64_t delivered() const override { return keys_.size(); }

private:
    std::span<const std::uint64_t> keys_;
    const std::atomic<bool>& failed_;
    std::vector<std::uint64_t> offsets_;
    std::atomic<std::uint64_t> next_{0};
};

// A stream in non-decreasing bucket order, read chunk by chunk under a mutex.
class StreamSource final : public ChunkSource {
public:
    StreamSource(const LevelPlan& plan, KeySource& source, const std::atomic<bool>& failed)
        : plan_(plan), source_(source), failed_(failed) {}

    void prepare(Worker& worker) override {
        // m is the expected key count of the largest chunk when the k keys spread evenly over the
        // buckets, plus 4 sqrt(m) of slack. This is only a capacity hint, so a fuller chunk still
        // grows the vector.
        const std::uint64_t m = static_cast<std::uint64_t>(
            (static_cast<unsigned __int128>(plan_.k) * plan_.max_chunk_buckets()) / plan_.buckets);
        worker.keys.reserve(m + 4 * static_cast<std::uint64_t>(std::sqrt(static_cast<double>(m))));
    }

    bool take(Worker& worker, Taken& taken) override {
        // The whole read runs under the mutex, so the stream is consumed in order and each chunk's
        // keys are one contiguous stretch of it. Seeding happens after the lock is released.
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_.load(std::memory_order_relaxed) || next_ >= plan_.chunks()) return false;
        const std::uint64_t i = next_++;
        const bool last = i + 1 == plan_.chunks();
        // The last chunk takes every remaining key, so limit is never consulted for it.
        const std::uint64_t limit = last ? 0 : plan_.starts[i + 1];
        // The buffer is reused on every take, which is why taken.keys lives only until this
        // worker's next call.
        worker.keys.clear();
        auto belongs = [&](std::uint64_t x) { return last || plan_.bucket_of(x) < limit; };
        if (held_) {
            // A held key beyond this chunk means the chunk has no keys: it goes out empty and the
            // key stays held for a later chunk.
            if (!belongs(*held_)) return hand_out(i, worker, taken);
            worker.keys.push_back(*held_);
            held_.reset();
        }
        while (!ended_) {
            const std::optional<std::uint64_t> x = source_.next();
            if (!x) {
                ended_ = true;
                break;
            }
            // Every key read from the stream is counted once, including the one that ends up held.
            ++read_;
            if (!belongs(*x)) {
                held_ = x;  // the first key of a later chunk
                break;
            }
            worker.keys.push_back(*x);
        }
        return hand_out(i, worker, taken);
    }
    std::uint64_t delivered() const override { return read_; }

private:
    static bool hand_out(std::uint64_t i, Worker& worker, Taken& taken) {
        taken.chunk = i;
        taken.keys = worker.keys;
        taken.ends_ready = false;
        return true;
    }

    const LevelPlan& plan_;
    KeySource& source_;
    const std::atomic<bool>& failed_;
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::uint64_t read_ = 0;
    std::optional<std::uint64_t> held_;
    bool ended_ = false;
};

// An unsorted slice, distributed into chunks one group of chunks at a time:
// a first pass counts the keys per chunk and per piece of the input and marks
// each key's group in two bits; a group is then copied out by picking its keys
// through the marks, and each chunk is sorted by bucket when a worker takes it.
class Grouped final : public ChunkSource {
public:
    Grouped(const LevelPlan& plan, std::span<const std::uint64_t> keys, std::uint64_t threads,
            const std::atomic<bool>& failed)
        : plan_(plan), keys_(keys), failed_(failed) {
        const std::uint64_t c = plan.chunks();
        // block_shift_ is the largest power of two, up to 2^16, that divides every chunk start.
        // Each block of 2^block_shift_ buckets therefore lies inside one chunk, and chunk_of finds
        // the chunk with a table lookup. Example: starts at multiples of 16384 give 14, and any
        // odd start gives 0, one block per bucket.
        block_shift_ = 16;
        for (std::uint64_t i = 1; i < c; ++i)
            block_shift_ = std::min<std::uint32_t>(block_shift_, static_cast<std::uint32_t>(std::countr_zero(plan.starts[i])));
        const std::uint64_t blocks = ((plan.buckets - 1) >> block_shift_) + 1;
        chunk_of_block_.resize(blocks);
        for (std::uint64_t i = 0; i < c; ++i) {
            const std::uint64_t last_block = (plan.chunk_end(i) - 1) >> block_shift_;
            for (std::uint64_t q = plan.starts[i] >> block_shift_; q <= last_block; ++q)
                chunk_of_block_[q] = static_cast<std::uint32_t>(i);
        }
        // There are at most four groups, numbered by position as floor(u * start / buckets). The
        // numbering is non-decreasing in the chunk index and fits the two-bit marks. Example:
        // eight equal chunks give groups 0, 0, 1, 1, 2, 2, 3, 3.
        const std::uint64_t u = std::min<std::uint64_t>(c, 4);
        group_of_chunk_.resize(c);
        for (std::uint64_t i = 0; i < c; ++i)
            group_of_chunk_[i] = static_cast<std::uint8_t>(
                (static_cast<unsigned __int128>(u) * plan.starts[i]) / plan.buckets);

        const std::uint64_t n = keys.size();
        const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
        // A piece is one thread's share rounded up to a multiple of 32 keys, and at least 65536
        // keys. Every mark word then belongs to a single piece, and only that piece's thread
        // writes it.
        const std::uint64_t per = ((n + t - 1) / t + 31) / 32 * 32;
        piece_ = std::max<std::uint64_t>(per, 65536);
        pieces_ = n == 0 ? 0 : (n + piece_ - 1) / piece_;
        // A single chunk needs no marks, because every key is in group 0.
        marked_ = c >= 2;
        counts_.assign(pieces_ * c, 0);
        if (marked_) marks_.assign((n + 31) / 32, 0);
        run_scoped(pieces_, [&](std::size_t p) { mark(p); });

        // Offsets of each chunk inside its group's buffer.
        chunk_keys_.assign(c, 0);
        for (std::uint64_t p = 0; p < pieces_; ++p)
            for (std::uint64_t i = 0; i < c; ++i) chunk_keys_[i] += counts_[p * c + i];
        chunk_offset_.assign(c, 0);
        std::uint64_t largest_group = 0, in_group = 0;
        // chunk_offset_ restarts at 0 whenever the group changes, so the buffer only needs room
        // for the largest group.
        for (std::uint64_t i = 0; i < c; ++i) {
            if (i > 0 && group_of_chunk_[i] != group_of_chunk_[i - 1]) in_group = 0;
            chunk_offset_[i] = in_group;
            in_group += chunk_keys_[i];
            largest_group = std::max(largest_group, in_group);
        }
        buffer_.resize(largest_group);
        // Group 0 is loaded up front to match loaded_ = 0. Chunk 0 starts at bucket 0 and is
        // therefore always in group 0.
        load(0);
    }

    void prepare(Worker& worker) override {
        worker.keys.reserve(*std::max_element(chunk_keys_.begin(), chunk_keys_.end()));
    }

    bool take(Worker& worker, Taken& taken) override {
        std::unique_lock<std::mutex> claim(claim_mutex_);
        if (failed_.load(std::memory_order_relaxed) || next_ >= plan_.chunks()) return false;
        const std::uint64_t i = next_++;
        const std::uint32_t group = group_of_chunk_[i];
        if (group != loaded_) {
            // Chunks go out in order, so each group is loaded once, after every
            // reader of the previous one has finished.
            std::unique_lock<std::shared_mutex> exclusive(buffer_lock_);
            load(group);
        }
        // The shared lock is taken before the claim is released. A later claimer that must load
        // the next group then waits on the exclusive lock until this chunk has been copied out of
        // the buffer.
        std::shared_lock<std::shared_mutex> reading(buffer_lock_);
        claim.unlock();

        // Stable counting sort of the chunk by bucket; the counts become the
        // bucket ends.
        const std::uint64_t first = plan_.starts[i];
        const std::uint64_t nb = plan_.chunk_end(i) - first;
        const std::uint64_t* src = buffer_.data() + chunk_offset_[i];
        const std::uint64_t count = chunk_keys_[i];
        std::uint32_t* ends = worker.ends.data();
        // Bucket x's count goes to ends[x + 2], and the prefix sum turns ends[x + 1] into bucket
        // x's start. The scatter advances that start to the bucket's end, leaving ends[0..nb] in
        // the bucket_ends layout. Example: counts [2, 0, 1] give [0, 0, 2, 0, 1], then [0, 0, 2,
        // 2, 3], then [0, 2, 2, 3, 3].
        std::fill(ends, ends + nb + 2, 0);
        for (std::uint64_t t = 0; t < count; ++t) {
            const std::uint64_t b = plan_.bucket_of(src[t]);
            QM_INVARIANT(b >= first && b - first < nb, "every key of a chunk lies in its buckets");
            ++ends[b - first + 2];
        }
        for (std::uint64_t j = 2; j <= nb + 1; ++j) ends[j] += ends[j - 1];
        worker.keys.resize(count);
        for (std::uint64_t t = 0; t < count; ++t) {
            const std::uint64_t b = plan_.bucket_of(src[t]);
            worker.keys[ends[b - first + 1]++] = src[t];
        }
        taken.chunk = i;
        taken.keys = worker.keys;
        // This stops the builder from recomputing ends from keys it already sorted.
        taken.ends_ready = true;
        return true;
    }
    std::uint64_t delivered() const override { return keys_.size(); }

private:
    // The low bit of every two-bit field; multiplied by a group, it repeats that group in all 32
    // fields.
    static constexpr std::uint64_t GROUP_PATTERN = 0x5555555555555555ULL;

    std::uint64_t chunk_of(std::uint64_t x) const noexcept {
        return chunk_of_block_[plan_.bucket_of(x) >> block_shift_];
    }

    // Counts piece p's keys per chunk and packs each key's group into its two-bit field. lo is a
    // multiple of 32, so a word is flushed at each 32-key boundary and at the piece's end.
    void mark(std::uint64_t p) {
        const std::uint64_t c = plan_.chunks();
        const std::uint64_t lo = p * piece_, hi = std::min<std::uint64_t>(keys_.size(), lo + piece_);
        std::uint32_t* counts = counts_.data() + p * c;
        std::uint64_t word = 0;
        for (std::uint64_t t = lo; t < hi; ++t) {
            const std::uint64_t chunk = chunk_of(keys_[t]);
            ++counts[chunk];
            if (marked_) {
                word |= std::uint64_t{group_of_chunk_[chunk]} << (2 * (t & 31));
                if ((t & 31) == 31 || t + 1 == hi) {
                    QM_INVARIANT((t >> 5) < marks_.size(), "a word every 32 keys");
                    marks_[t >> 5] = word;
                    word = 0;
                }
            }
        }
    }

    // Copies every key of `group` to its chunk's place in the buffer: one copy
    // thread per piece, each writing its own stretch of every chunk.
    void load(std::uint32_t group) {
        const std::uint64_t c = plan_.chunks();
        run_scoped(pieces_, [&](std::size_t p) {
            // at[i] starts at the chunk's offset plus the keys the earlier pieces hold for it. The
            // pieces therefore write disjoint stretches, and each chunk keeps the input order of
            // its keys.
            std::vector<std::uint64_t> at(c, 0);
            for (std::uint64_t i = 0; i < c; ++i) {
                if (group_of_chunk_[i] != group) continue;
                at[i] = chunk_offset_[i];
                for (std::uint64_t q = 0; q < p; ++q) at[i] += counts_[q * c + i];
            }
            const std::uint64_t lo = p * piece_, hi = std::min<std::uint64_t>(keys_.size(), lo + piece_);
            if (!marked_) {
                for (std::uint64_t t = lo; t < hi; ++t) buffer_[at[0]++] = keys_[t];
                return;
            }
            const std::uint64_t wanted = GROUP_PATTERN * group;
            for (std::uint64_t w = lo >> 5; w <= (hi - 1) >> 5; ++w) {
                QM_INVARIANT(w < marks_.size(), "a word every 32 keys");
                const std::uint64_t diff = marks_[w] ^ wanted;
                // A field matches when both bits of diff are 0. OR with diff >> 1 folds each
                // field's high bit onto its low bit, and the mask keeps only low bits, so each set
                // bit marks a key of the group at position countr_zero / 2. Example: group 2 is
                // binary 10, and a field holding 10 gives diff 00 and matches.
                std::uint64_t match = ~(diff | (diff >> 1)) & GROUP_PATTERN;
                const std::uint64_t valid = std::min<std::uint64_t>(hi - 32 * w, 32);
                // Fields past hi hold zeros, which would match group 0, so they are masked off.
                if (valid < 32) match &= (std::uint64_t{1} << (2 * valid)) - 1;
                for (; match != 0; match &= match - 1) {
                    const std::uint64_t x = keys_[32 * w + (static_cast<std::uint64_t>(std::countr_zero(match)) >> 1)];
                    buffer_[at[chunk_of(x)]++] = x;
                }
            }
        });
        loaded_ = group;
    }

    const LevelPlan& plan_;
    std::span<const std::uint64_t> keys_;
    const std::atomic<bool>& failed_;
    std::uint32_t block_shift_ = 16;
    std::vector<std::uint32_t> chunk_of_block_;
    std::vector<std::uint8_t> group_of_chunk_;
    std::uint64_t piece_ = 0, pieces_ = 0;
    bool marked_ = false;
    std::vector<std::uint32_t> counts_;  // per piece, per chunk
    std::vector<std::uint64_t> marks_;   // 2-bit group per key
    std::vector<std::uint64_t> chunk_keys_, chunk_offset_;
    std::vector<std::uint64_t> buffer_;  // one group at a time
    std::mutex claim_mutex_;
    std::shared_mutex buffer_lock_;
    std::uint64_t next_ = 0;
    std::uint32_t loaded_ = 0;
};

// ---------------------------------------------------------------------------
// Placement

// What a seeded chunk leaves for the gaps next to it.
struct Piece {
    // map is the chunk's window after seeding, with its ramp bits cleared, and base is the slot
    // where that window starts. gap_keys are the gap's keys, and gap_ends their bucket ends
    // rebased to start at 0.
    Map map;
    std::uint64_t base = 0;
    std::vector<std::uint64_t> gap_keys;
    std::vector<std::uint32_t> gap_ends;
};

// Holds a placed chunk's piece until release moves it out. The mutex guards the piece against the
// two gaps that read it and the release that takes it.
struct PieceSlot {
    std::mutex mutex;
    std::optional<Piece> piece;
};

// placed_ marks seeded chunks, and claimed_ lets a single worker place each gap. pending_ counts
// the neighbouring gaps a chunk still waits for before its window may join the level map.
class LevelBuilder {
public:
    LevelBuilder(const LevelPlan& plan, Level& level, Map& map)
        : plan_(plan), level_(level), map_(map), c_(plan.chunks()), placed_(c_), claimed_(c_), pending_(c_),
          slots_(std::make_unique<PieceSlot[]>(c_)), chunk_bumped_(c_), gap_bumped_(c_) {
        for (std::uint64_t i = 0; i < c_; ++i) {
            placed_[i].store(0, std::memory_order_relaxed);
            claimed_[i].store(0, std::memory_order_relaxed);
            // Gap g sits between chunks g and g + 1, so the two end chunks wait for one gap, inner
            // chunks for two, and a lone chunk for none. Example: c = 3 gives pending 1, 2, 1.
            pending_[i].store((i > 0 ? 1 : 0) + (i + 1 < c_ ? 1 : 0), std::memory_order_relaxed);
        }
    }

    // Set when any worker throws, so that every source stops handing out chunks.
    std::atomic<bool> failed{false};

    void work(ChunkSource& source) {
        Worker worker;
        // The two spare entries let Grouped's counting sort use ends[nb + 1].
        worker.ends.resize(plan_.max_chunk_buckets() + 2);
        source.prepare(worker);
        try {
            Taken taken;
            while (source.take(worker, taken)) {
                const std::uint64_t nb = plan_.chunk_end(taken.chunk) - plan_.starts[taken.chunk];
                const std::span<std::uint32_t> ends(worker.ends.data(), nb + 1);
                if (!taken.ends_ready) bucket_ends(taken.keys, plan_.buckets, plan_.starts[taken.chunk], ends);
                place_chunk(taken.chunk, taken.keys, ends, worker);
                // Placing chunk i may complete gap i - 1 or gap i. try_gap acts only when both
                // chunks of a gap are placed, and whichever of the two workers comes second sees
                // both flags.
                if (taken.chunk > 0) try_gap(taken.chunk - 1);
                try_gap(taken.chunk);
            }
        } catch (...) {
            // The exception still propagates after the flag is set.
            failed.store(true);
            throw;
        }
    }

    // After every worker has joined: the end gap against the whole level.
    std::vector<std::uint64_t> finish() {
        QM_INVARIANT(end_gap_.has_value(), "the last chunk ends the level");
        for (std::uint64_t g = 0; g + 1 < c_; ++g) QM_INVARIANT(gap_bumped_[g].has_value(), "every gap was placed");
        // The end gap is the last gap buckets of the level. It is seeded against the full level
        // map with base 0, so its candidate slots may wrap to the level's start.
        const std::uint64_t first = plan_.buckets - plan_.gap;
        const std::span<std::uint8_t> seeds(level_.seed_bytes.data() + first, plan_.gap);
        seed_run(level_, end_gap_->gap_keys, end_gap_->gap_ends, seeds, map_, 0);

        // Bumped keys are joined by chunk index, then by gap index, then from the end gap, so
        // their order does not depend on which worker did what.
        std::uint64_t total = 0;
        for (const auto& v : chunk_bumped_) total += v.size();
        for (const auto& v : gap_bumped_) total += v ? v->size() : 0;
        std::vector<std::uint64_t> bumped;
        bumped.reserve(total + end_gap_->gap_keys.size());
        for (auto& v : chunk_bumped_) bumped.insert(bumped.end(), v.begin(), v.end());
        for (auto& v : gap_bumped_)
            if (v) bumped.insert(bumped.end(), v->begin(), v->end());
        bumped_keys(end_gap_->gap_keys, end_gap_->gap_ends, seeds, bumped);
        return bumped;
    }

private:
    void place_chunk(std::uint64_t i, std::span<const std::uint64_t> keys, std::span<const std::uint32_t> ends,
                     Worker& worker) {
        const std::uint64_t start = plan_.starts[i];
        const std::uint64_t end = plan_.chunk_end(i);
        QM_INVARIANT(end - start >= plan_.gap, "a chunk holds its gap");
        const std::uint64_t placed = end - plan_.gap - start;  // buckets seeded with the chunk
        Piece piece;
        // The window starts at the aligned home slot of the chunk's first bucket. It reaches slice
        // slots past the home of the first gap bucket, capped at k.
        piece.base = plan_.align(plan_.base(start));
        const std::uint64_t reach = plan_.base(end - plan_.gap) + plan_.slice;
        // Only a window from slot 0 may wrap around the level's end.
        QM_INVARIANT(piece.base == 0 || reach <= plan_.k, "a chunk's window stays inside its level");
        const std::uint64_t window_end = std::min(plan_.k, reach);
        piece.map = Map::window(piece.base, window_end, plan_.shift);

        // The ramp: hold back a thinning selection of the first slice slots,
        // for the gap before this chunk (or the end gap wrapping around).
        const std::uint64_t first_home = plan_.base(start);
        const std::uint64_t ramp_len = std::min(plan_.k - first_home, plan_.slice);
        worker.ramp.clear();
        for (std::uint64_t m = 0; m < ramp_len; ++m) {
            // The draw depends only on the chunk start and m, so the ramp is the same under every
            // schedule. x has 52 bits, and the threshold falls linearly from RAMP_SCALE towards 0,
            // so slot m is held with chance about 0.966 (slice - m) / slice. Example: slice 1024
            // and m = 512 give about 0.48. The product stays below 2^62.
            const std::uint64_t x = splitmix(m ^ ((start << 20) ^ PHI)) >> 12;
            if (x < (plan_.slice - m) * RAMP_SCALE / plan_.slice) {
                const std::uint64_t q = first_home + m - piece.base;
                piece.map.set(q);
                worker.ramp.push_back(q);
            }
        }
        const std::span<std::uint8_t> seeds(level_.seed_bytes.data() + start, placed);
        const std::span<const std::uint32_t> placed_ends = ends.subspan(0, placed + 1);
        seed_run(level_, keys, placed_ends, seeds, piece.map, piece.base);
        for (std::uint64_t q : worker.ramp) piece.map.clear(q);

        std::vector<std::uint64_t> bumped;
        bumped_keys(keys, placed_ends, seeds, bumped);
        chunk_bumped_[i] = std::move(bumped);

        // cut is the index of the first gap key, and the gap ends are rebased so that gap_ends[0]
        // = 0. Example: ends[placed] = 5000 and ends[placed + 1] = 5003 give gap_ends [0, 3, ...].
        const std::uint32_t cut = ends[placed];
        piece.gap_keys.assign(keys.begin() + cut, keys.begin() + ends[placed + plan_.gap]);
        piece.gap_ends.resize(plan_.gap + 1);
        for (std::uint64_t j = 0; j <= plan_.gap; ++j) piece.gap_ends[j] = ends[placed + j] - cut;

        {
            // The slot is filled before placed_ is set, so a worker that sees the flag also finds
            // the piece.
            std::lock_guard<std::mutex> lock(slots_[i].mutex);
            slots_[i].piece = std::move(piece);
        }
        // Sequentially consistent, with the loads in try_gap: the two workers
        // that place a gap's neighbours each store their flag and then load
        // the other's. With release/acquire both loads may see the old value
        // (the store can wait in a store buffer) and the gap is never placed.
        placed_[i].store(1, std::memory_order_seq_cst);
        // A lone chunk has no gap to wait for. (With neighbours, the pending
        // count may already be falling on another worker: never read it here.)
        if (c_ == 1) release(i);
    }

    void try_gap(std::uint64_t g) {
        // The last chunk has no gap after it here; its tail is the end gap that finish places.
        if (g + 1 >= c_) return;
        if (placed_[g].load(std::memory_order_seq_cst) == 0 || placed_[g + 1].load(std::memory_order_seq_cst) == 0)
            return;
        // Both neighbours' workers may pass the check above, and the exchange lets only one of
        // them place the gap.
        if (claimed_[g].exchange(1, std::memory_order_acq_rel) != 0) return;
        place_gap(g);
    }

    void place_gap(std::uint64_t g) {
        const std::uint64_t end = plan_.starts[g + 1];
        // The gap's buckets are [end - gap, end), the tail of chunk g. Its window runs from the
        // aligned home of its first bucket to slice slots past the home of chunk g + 1's first
        // bucket.
        const std::uint64_t first = end - plan_.gap;
        const std::uint64_t base = plan_.align(plan_.base(first));
        const std::uint64_t reach = plan_.base(end) + plan_.slice;
        QM_INVARIANT(reach <= plan_.k, "a gap's window stays inside its level");
        Map window = Map::window(base, reach, plan_.shift);
        const std::span<std::uint8_t> seeds(level_.seed_bytes.data() + first, plan_.gap);
        {
            // Slots are locked lower index first, so two gaps that share a chunk cannot deadlock.
            std::lock_guard<std::mutex> left_lock(slots_[g].mutex);
            std::lock_guard<std::mutex> right_lock(slots_[g + 1].mutex);
            QM_INVARIANT(slots_[g].piece && slots_[g + 1].piece, "done follows set");
            const Piece& left = *slots_[g].piece;
            const Piece& right = *slots_[g + 1].piece;
            // The gap's window is the OR of both neighbours' windows, each shifted by merge_offset
            // from its own base. The right chunk's held-back ramp slots were cleared, so they are
            // free here.
            Map::merge(window, left.map, Map::merge_offset(left.base, base, plan_.shift));
            Map::merge(window, right.map, Map::merge_offset(right.base, base, plan_.shift));
            seed_run(level_, left.gap_keys, left.gap_ends, seeds, window, base);
            QM_INVARIANT(!gap_bumped_[g].has_value(), "a gap is placed once");
            bumped_keys(left.gap_keys, left.gap_ends, seeds, gap_bumped_[g].emplace());
        }
        {
            // Every merge into the level map goes through map_mutex_, because gaps and releases
            // run on different workers.
            std::lock_guard<std::mutex> lock(map_mutex_);
            Map::merge(map_, window, Map::merge_offset(base, 0, plan_.shift));
        }
        // The worker whose decrement reaches 0 releases that chunk, so each chunk is released
        // once.
        if (pending_[g].fetch_sub(1, std::memory_order_acq_rel) == 1) release(g);
        if (pending_[g + 1].fetch_sub(1, std::memory_order_acq_rel) == 1) release(g + 1);
    }

    // A chunk whose neighbouring gaps are placed: its window joins the level.
    void release(std::uint64_t i) {
        std::optional<Piece> piece;
        {
            // pending reached 0, so both gaps that read this piece have already run and it can be
            // moved out.
            std::lock_guard<std::mutex> lock(slots_[i].mutex);
            QM_INVARIANT(slots_[i].piece.has_value(), "a chunk is released once, after it is placed");
            piece = std::move(slots_[i].piece);
            slots_[i].piece.reset();
        }
        {
            std::lock_guard<std::mutex> lock(map_mutex_);
            Map::merge(map_, piece->map, Map::merge_offset(piece->base, 0, plan_.shift));
        }
        // The last chunk's gap keys become the end gap that finish seeds.
        if (i + 1 == c_) {
            std::lock_guard<std::mutex> lock(end_mutex_);
            QM_INVARIANT(!end_gap_.has_value(), "one chunk ends the level");
            end_gap_.emplace();
            end_gap_->gap_keys = std::move(piece->gap_keys);
            end_gap_->gap_ends = std::move(piece->gap_ends);
        }
    }

    // 0.966 * 2^52: the chance that the first ramp slot is held back.
    static constexpr std::uint64_t RAMP_SCALE = 0xf74bc6a7ef9dbULL;

    const LevelPlan& plan_;
    Level& level_;
    Map& map_;
    std::uint64_t c_;
    std::vector<std::atomic<std::uint8_t>> placed_;
    std::vector<std::atomic<std::uint8_t>> claimed_;
    std::vector<std::atomic<std::uint64_t>> pending_;
    std::unique_ptr<PieceSlot[]> slots_;
    std::vector<std::vector<std::uint64_t>> chunk_bumped_;
    std::vector<std::optional<std::vector<std::uint64_t>>> gap_bumped_;  // set once, when the gap is placed
    std::mutex map_mutex_;
    std::mutex end_mutex_;
    // Filled by the last chunk's release and read by finish after the workers are done.
    std::optional<Piece> end_gap_;
};

}  // namespace

BuiltLevel build_level(std::uint64_t k, Feed& feed, std::uint64_t threads, bool later_level) {
    const LevelPlan plan = LevelPlan::make(k, later_level);
    BuiltLevel out;
    out.level.slots = k;
    out.level.buckets = plan.buckets;
    out.level.slice = plan.slice;
    out.level.shift = plan.shift;
    out.level.mode_bits = 2;
    out.level.seed_bytes = Pages<std::uint8_t>::allocate(plan.buckets);
    // Seed bytes start at 0, the value that bumped_keys treats as bumped.
    std::fill(out.level.seed_bytes.begin(), out.level.seed_bytes.end(), std::uint8_t{0});
    out.map = Map::level(k, plan.shift);

    // The builder exists before the source, so that the source can watch builder.failed.
    LevelBuilder builder(plan, out.level, out.map);
    std::unique_ptr<ChunkSource> source;
    if (auto* sorted = std::get_if<SortedSlice>(&feed)) {
        source = std::make_unique<SortedSource>(plan, sorted->keys, builder.failed);
    } else if (auto* stream = std::get_if<KeyStream>(&feed)) {
        QM_INVARIANT(stream->source != nullptr, "a stream feed has a source");
        source = std::make_unique<StreamSource>(plan, *stream->source, builder.failed);
    } else {
        source = std::make_unique<Grouped>(plan, std::get<UnsortedSlice>(feed).keys, threads, builder.failed);
    }
    // At least one worker, and never more workers than chunks, since a chunk is the unit of work.
    const std::uint64_t workers = std::min<std::uint64_t>(std::max<std::uint64_t>(threads, 1), plan.chunks());
    run_scoped(workers, [&](std::size_t) { builder.work(*source); });
    // finish reads every gap's result and the end gap, so it runs only after run_scoped returns.
    out.bumped = builder.finish();
    out.delivered = source->delivered();
    return out;
}

}  // namespace quembrel::mphf
