/*
 * Turns hashed keys into the sorted, de-duplicated canonical list of (h1, h2) pairs that the
 * compact and closed hash engines are built from, and builds the minimal perfect hash over its
 * distinct h1 values. In memory, split_pairs sorts, removes exact repeats, moves every pair whose
 * h1 repeats into the side table with tail ids, builds the hash over one representative per h1 and
 * then overwrites each h1 with its slot. For streamed input, intake spills sorted runs through
 * Scratch, merges them by h1 prefix range into segment files, and reads those back through
 * Segments, Source and Reps in order. The hash must be built before any h1 is overwritten, because
 * it reads the representatives from the same pairs.
 */
#include "hashing/hash_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "storage/blob.hpp"
#include "storage/file_reader.hpp"
#include "storage/threads.hpp"
#include "storage/work_dir.hpp"

namespace quembrel::compact_hash {

// Error texts for one engine; callers pass the set for the engine they build so that shared steps
// report under its name.
const KindText COMPACT_TEXT = {
    "compact-hash: more than u32::MAX keys; ids are u32",
    "compact-hash: construction was not minimal/perfect",
    "compact-hash: side-table ids are not the tail id range",
};
const KindText CLOSED_TEXT = {
    "closed-hash: more than u32::MAX keys; ids are u32",
    "closed-hash: construction was not minimal/perfect",
    "closed-hash: side-table ids are not the tail id range",
};

std::atomic<std::uint64_t> SCRATCH_SEQ{0};

namespace {

// Ids are u32, so a build with more distinct pairs than this is rejected; ids 0 .. n-1 then always
// fit.
constexpr std::uint64_t MAX_KEYS = 0xFFFF'FFFFu;
// Minimum pairs per thread before sorting or slot rewriting is split across threads; below it one
// thread does the work.
constexpr std::size_t SORT_MIN_PER_BUCKET = 4096;
// A spill writes through a 1 MiB buffer, which holds 65536 16-byte records.
constexpr std::size_t SPILL_BUFFER = std::size_t{1} << 20;
constexpr std::size_t SPILL_CHUNK_PAIRS = 4096;
// Each merge thread uses one output buffer plus one read buffer per run file.
constexpr std::size_t MERGE_OUT_BUFFER = std::size_t{1} << 20;
constexpr std::size_t MERGE_READ_BUFFER = std::size_t{1} << 16;
constexpr std::size_t SEGMENT_BUFFER = std::size_t{1} << 20;

// A scratch record is 16 bytes: h1 at offset 0 and h2 at offset 8.
inline void store_pair(std::uint8_t* p, const KeyPair& k) noexcept {
    blob::put_u64(p, k.h1);
    blob::put_u64(p + 8, k.h2);
}
inline KeyPair load_pair(const std::uint8_t* p) noexcept { return KeyPair{blob::get_u64(p), blob::get_u64(p + 8)}; }

// The top 10 bits of h1, giving 1024 prefix values. Because the prefix only grows as h1 grows,
// each prefix occupies one contiguous stretch of a sorted run.
inline std::size_t prefix_of(std::uint64_t h1) noexcept { return static_cast<std::size_t>(h1 >> 54); }

}  // namespace

// ---- small POSIX helpers ----------------------------------------------------

Result<Fd> open_read(const std::string& path) { return open_private_file(work_dir::base(), path); }

// For example, numbered("m", 3) gives "m3".
std::string numbered(const char* letter, std::uint64_t number) {
    std::string name(letter);
    name += std::to_string(number);
    return name;
}

// The error for a scratch file that ends partway through a record or holds fewer records than its
// table recorded.
IndexError torn() {
    return IndexError::io(IoError::with_message(IoError::Kind::Other, "compact-hash: a scratch file is torn"));
}

// ---- in-memory steps ------------------------------------------------------

void sort_run(std::span<KeyPair> pairs, std::size_t threads) {
    // Uses between 1 and 256 buckets. Small inputs take one plain sort, because splitting them
    // across threads would not pay off.
    const std::size_t b = std::min<std::size_t>(std::max<std::size_t>(threads, 1), 256);
    if (b == 1 || pairs.size() < b * SORT_MIN_PER_BUCKET) {
        std::sort(pairs.begin(), pairs.end(), pair_less);
        return;
    }
    // Bucket order follows h1 order, so sorting each bucket sorts the whole.
    auto bucket_of = [b](const KeyPair& p) noexcept {
        // Scales the top 32 bits of h1 onto [0, b) without changing their order. For example, with
        // b = 4 and h1 >> 32 = 0x80000000, the pair lands in bucket 2.
        return static_cast<std::size_t>(((p.h1 >> 32) * b) >> 32);
    };
    // Counts are stored one slot to the right, so the prefix sum leaves start[i] at the first
    // position of bucket i.
    std::vector<std::size_t> start(b + 1, 0), cursor(b), end(b);
    for (const KeyPair& p : pairs) ++start[bucket_of(p) + 1];
    for (std::size_t i = 0; i < b; ++i) start[i + 1] += start[i];
    for (std::size_t i = 0; i < b; ++i) {
        cursor[i] = start[i];
        end[i] = start[i + 1];
    }
    // In-place permutation: each swap puts one pair into its own bucket.
    for (std::size_t i = 0; i < b; ++i) {
        // Positions before cursor[i] already hold pairs of bucket i. After a swap, the incoming
        // pair sits at cursor[i] and is examined on the next pass. Every swap settles one pair for
        // good, so the loop ends.
        while (cursor[i] < end[i]) {
            const std::size_t home = bucket_of(pairs[cursor[i]]);
            if (home == i) {
                ++cursor[i];
            } else {
                std::swap(pairs[cursor[i]], pairs[cursor[home]]);
                ++cursor[home];
            }
        }
    }
    // The buckets are disjoint ranges, so each thread sorts its own range without locking.
    run_scoped(b, [&](std::size_t i) {
        std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(start[i]),
                  pairs.begin() + static_cast<std::ptrdiff_t>(start[i + 1]), pair_less);
    });
}

void dedup(std::vector<KeyPair>& pairs) {
    // Sorting first puts repeats next to each other, so std::unique removes every pair whose h1
    // and h2 both repeat.
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

// Expects sorted, de-duplicated input. The first pair of each h1 group stays as its
// representative, and every later pair goes to the side table. For example, with h1 values [5, 5,
// 5, 9], m becomes 2 and the two side entries get ids 2 and 3. The side table stays in (h1, h2)
// order, which side_search needs.
std::vector<SideEntry> collect_side(std::span<const KeyPair> canonical, std::uint64_t& m) {
    std::vector<SideEntry> side;
    for (std::size_t i = 1; i < canonical.size(); ++i) {
        if (canonical[i].h1 == canonical[i - 1].h1) side.push_back(SideEntry{canonical[i].h1, canonical[i].h2, 0});
    }
    m = canonical.size() - side.size();
    for (std::size_t k = 0; k < side.size(); ++k) side[k].id = static_cast<std::uint32_t>(m + k);
    return side;
}

// Replaces each representative's h1 with its slot and each repeat's h1 with TAIL_SLOT. For
// example, with 10000 pairs and 2 threads, each thread gets 5000 pairs; that is at least 4096, so
// two chunks of 5000 run in parallel.
void slots_in_place(std::span<KeyPair> pairs, const Mphf& mphf, std::size_t threads) {
    const std::size_t n = pairs.size();
    if (n == 0) return;
    const bool parallel = threads >= 2 && n / threads >= SORT_MIN_PER_BUCKET;
    const std::size_t chunk = std::max<std::size_t>(parallel ? (n + threads - 1) / threads : n, 1);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    // Whether each chunk starts inside an h1 group, recorded before any rewrite.
    std::vector<char> continues(chunks, 0);
    // This runs before any rewrite, because another chunk may already have overwritten the h1 just
    // before this chunk's start.
    for (std::size_t k = 1; k < chunks; ++k) continues[k] = pairs[k * chunk].h1 == pairs[k * chunk - 1].h1;
    auto rewrite = [&](std::size_t k) {
        const std::size_t lo = k * chunk, hi = std::min(lo + chunk, n);
        // The first pair of a chunk takes its repeat flag from continues rather than from a
        // comparison.
        std::uint64_t previous = pairs[lo].h1;
        bool repeat = continues[k] != 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint64_t h1 = pairs[i].h1;
            if (i > lo) repeat = h1 == previous;
            previous = h1;
            pairs[i].h1 = repeat ? TAIL_SLOT : mphf.index(h1);
        }
    };
    if (chunks == 1) {
        rewrite(0);
    } else {
        run_scoped(chunks, rewrite);
    }
}

// Needs side sorted by h1. lower_bound finds the first entry of the h1 group, and the loop scans
// that group for h2.
std::optional<std::uint32_t> side_search(std::span<const SideEntry> side, std::uint64_t h1,
                                         std::uint64_t h2) noexcept {
    auto it = std::lower_bound(side.begin(), side.end(), h1,
                               [](const SideEntry& e, std::uint64_t v) { return e.h1 < v; });
    for (; it != side.end() && it->h1 == h1; ++it) {
        if (it->h2 == h2) return it->id;
    }
    return std::nullopt;
}

// Appends 20-byte entries with h1 at offset 0, h2 at 8 and id at 16.
void append_side_bytes(std::vector<std::uint8_t>& out, std::span<const SideEntry> side) {
    const std::size_t at = out.size();
    out.resize(at + side.size() * SIDE_ENTRY_BYTES);
    std::uint8_t* p = out.data() + at;
    for (const SideEntry& e : side) {
        blob::put_u64(p, e.h1);
        blob::put_u64(p + 8, e.h2);
        blob::put_u32(p + 16, e.id);
        p += SIDE_ENTRY_BYTES;
    }
}

// The entries are sorted into search order whatever order they were stored in. Their ids must be
// exactly n - entries .. n - 1, each once. For example, with n = 10 and 3 entries, the ids must be
// {7, 8, 9}; a repeated id breaks the run and fails.
Result<std::vector<SideEntry>> read_side(const std::uint8_t* bytes, std::uint32_t entries, std::uint64_t n,
                                         const char* bad_side) {
    std::vector<SideEntry> side(entries);
    for (std::uint32_t k = 0; k < entries; ++k) {
        const std::uint8_t* p = bytes + std::size_t{k} * SIDE_ENTRY_BYTES;
        side[k] = SideEntry{blob::get_u64(p), blob::get_u64(p + 8), blob::get_u32(p + 16)};
    }
    std::sort(side.begin(), side.end(), [](const SideEntry& a, const SideEntry& b) {
        if (a.h1 != b.h1) return a.h1 < b.h1;
        if (a.h2 != b.h2) return a.h2 < b.h2;
        return a.id < b.id;
    });
    std::vector<std::uint32_t> ids(entries);
    for (std::uint32_t k = 0; k < entries; ++k) ids[k] = side[k].id;
    std::sort(ids.begin(), ids.end());
    const std::uint64_t first = n - entries;  // the caller checked entries <= n
    for (std::uint32_t k = 0; k < entries; ++k) {
        if (ids[k] != first + k) return IndexError::format(bad_side);
    }
    return side;
}

// Takes the pairs by value and returns them as the column, with h1 replaced by the slot or
// TAIL_SLOT. Between steps, stop::check can end the build early with its error.
Result<Split> split_pairs(std::vector<KeyPair> pairs, std::size_t threads, const KindText& text) {
    sort_run(pairs, threads);
    QM_TRY(stop::check());
    dedup(pairs);
    Split split;
    split.n = pairs.size();
    if (split.n > MAX_KEYS) return IndexError::format(text.too_many);
    // An empty key set gets no side table and no perfect hash.
    if (split.n == 0) return split;
    split.side = collect_side(pairs, split.m);
    QM_TRY(stop::check());
    // The hash reads the representatives from pairs, so this step must come before slots_in_place
    // overwrites h1.
    QM_TRY_ASSIGN(Mphf mphf, build_mphf(split.m, Source::over(pairs), threads));
    QM_TRY(stop::check());
    slots_in_place(pairs, mphf, threads);
    QM_TRY(stop::check());
    split.mphf.emplace(std::move(mphf));
    split.column = std::move(pairs);
    return split;
}

// ---- scratch space ----------------------------------------------------------

Status Scratch::spill(std::vector<KeyPair>& buffer) {
    // Each run is sorted and de-duplicated before it is written. After the prefix sum, table[p] is
    // the index of the first pair with prefix p, and table[1024] is the run's length.
    sort_run(buffer, threads_);
    dedup(buffer);
    Table table{};
    for (const KeyPair& p : buffer) ++table[prefix_of(p.h1) + 1];
    for (std::size_t i = 1; i <= PREFIX_RANGES; ++i) table[i] += table[i - 1];

    QM_TRY(dir());
    // Run files are named by their run index, which merge uses to open them again.
    QM_TRY_ASSIGN(Fd fd, dir_.create_file(std::to_string(tables_.size())));
    std::vector<std::uint8_t> out;
    out.reserve(SPILL_BUFFER);
    for (std::size_t at = 0; at < buffer.size(); at += SPILL_CHUNK_PAIRS) {
        const std::size_t count = std::min(SPILL_CHUNK_PAIRS, buffer.size() - at);
        if (out.size() + count * 16 > SPILL_BUFFER) {
            QM_TRY(write_all(fd.get(), out.data(), out.size()));
            out.clear();
        }
        const std::size_t base = out.size();
        out.resize(base + count * 16);
        for (std::size_t i = 0; i < count; ++i) store_pair(out.data() + base + i * 16, buffer[at + i]);
    }
    QM_TRY(write_all(fd.get(), out.data(), out.size()));
    // close is checked because a write error can first show up there.
    if (::close(fd.release()) != 0) return IndexError::io_errno(errno);
    // The table is kept only for a run that is wholly on disk.
    tables_.push_back(table);
    buffer.clear();
    return ok_status();
}

namespace {

// One run file's span of a merge group; the readers of all groups share the
// run files' descriptors, which positioned reads leave alone.
struct RunSpan {
    // Reads one run's pairs for one prefix range, starting at byte first * 16.
    FileReader reader;
    std::uint64_t left = 0;  // pairs still to take

    RunSpan() = default;
    RunSpan(int fd, std::uint64_t first, std::uint64_t pairs, std::span<std::uint8_t> buffer)
        : reader(fd, first * 16, pairs * 16, buffer), left(pairs) {
        reader.on_short_file(torn);
    }

    // A file shorter than the recorded span returns torn() rather than a partial pair.
    Result<KeyPair> take() {
        std::uint8_t record[16];
        QM_TRY(reader.read_exact(record, 16));
        --left;
        return load_pair(record);
    }
};

struct HeapItem {
    KeyPair pair;
    std::size_t run;
};
// std heap functions keep the greatest first; this makes the least come first.
inline bool heap_after(const HeapItem& a, const HeapItem& b) noexcept {
    if (a.pair.h1 != b.pair.h1) return a.pair.h1 > b.pair.h1;
    if (a.pair.h2 != b.pair.h2) return a.pair.h2 > b.pair.h2;
    return a.run > b.run;
}

// written counts the distinct pairs emitted by one group. tails counts those pairs that share
// their h1 with the pair written just before them.
struct GroupCount {
    std::uint64_t written = 0;
    std::uint64_t tails = 0;
};

}  // namespace

// Merges all runs into one file per prefix range. Groups cover disjoint, ascending ranges of
// prefixes, so reading the files in group order gives one globally sorted list. An h1 group never
// crosses two groups, so adding up the per-group tails is exact.
Result<Merged> Scratch::merge() {
    const std::size_t runs = tables_.size();
    QM_INVARIANT(runs > 0 && dir_.exists(), "a merge follows a spill");
    std::array<std::uint64_t, PREFIX_RANGES + 1> totals{};
    for (std::size_t i = 0; i < PREFIX_RANGES; ++i) {
        std::uint64_t sum = 0;
        for (const Table& t : tables_) sum += t[i + 1] - t[i];
        totals[i + 1] = totals[i] + sum;
    }
    const std::size_t e = std::max<std::size_t>(threads_, 1);
    std::vector<std::size_t> cuts{0};
    if (threads_ >= 2) {
        for (std::size_t k = 1; k < threads_; ++k) {
            // The product is done in 128 bits so k * total cannot overflow. For example, with 4
            // threads and 1000 pairs, the targets are 250, 500 and 750, and each cut is the first
            // prefix whose running total reaches its target.
            const auto target = static_cast<std::uint64_t>(
                (static_cast<unsigned __int128>(k) * totals[PREFIX_RANGES]) / e);
            std::size_t c = PREFIX_RANGES;
            for (std::size_t i = 0; i <= PREFIX_RANGES; ++i) {
                if (totals[i] >= target) {
                    c = i;
                    break;
                }
            }
            // A cut equal to the previous one would make an empty group, so it is skipped.
            if (c > cuts.back()) cuts.push_back(c);
        }
    }
    // The last group always reaches the end of the prefix range.
    if (cuts.back() != PREFIX_RANGES) cuts.push_back(PREFIX_RANGES);
    const std::size_t groups = cuts.size() - 1;

    std::vector<Fd> files;
    files.reserve(runs);
    for (std::size_t r = 0; r < runs; ++r) {
        QM_TRY_ASSIGN(Fd fd, dir_.open_file(std::to_string(r)));
        files.push_back(std::move(fd));
    }
    Merged merged;
    for (std::size_t g = 0; g < groups; ++g) merged.paths.push_back(file(numbered("m", g)));

    // Each thread's slice holds the output buffer followed by one read buffer per run.
    const std::size_t slice = runs * MERGE_READ_BUFFER + MERGE_OUT_BUFFER;
    std::vector<std::uint8_t> memory(e * slice, 0);
    std::atomic<std::size_t> claim{0};
    std::vector<std::vector<GroupCount>> counts(e);
    std::vector<std::optional<IndexError>> failures(e);

    auto merge_thread = [&](std::size_t t) {
        std::uint8_t* out = memory.data() + t * slice;
        std::uint8_t* reads = out + MERGE_OUT_BUFFER;
        std::vector<RunSpan> spans(runs);
        std::vector<HeapItem> heap;
        heap.reserve(runs);
        auto fail = [&](IndexError err) { failures[t].emplace(std::move(err)); };
        for (;;) {
            // Threads claim groups through a shared counter until none are left.
            const std::size_t g = claim.fetch_add(1);
            if (g >= groups) return;
            const std::size_t lo = cuts[g], hi = cuts[g + 1];
            auto created = dir_.create_file(numbered("m", g));
            if (!created.ok()) return fail(std::move(created).error());
            Fd sink = std::move(created).value();
            heap.clear();
            for (std::size_t r = 0; r < runs; ++r) {
                const Table& table = tables_[r];
                // Within a sorted run, the pairs of prefixes lo .. hi - 1 are exactly the records
                // table[lo] .. table[hi] - 1.
                spans[r] = RunSpan(files[r].get(), table[lo], table[hi] - table[lo],
                                   std::span(reads + r * MERGE_READ_BUFFER, MERGE_READ_BUFFER));
                if (spans[r].left == 0) continue;
                auto first = spans[r].take();
                if (!first.ok()) return fail(std::move(first).error());
                heap.push_back(HeapItem{first.value(), r});
                std::push_heap(heap.begin(), heap.end(), heap_after);
            }
            GroupCount count;
            std::size_t used = 0;
            std::optional<KeyPair> last;
            while (!heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), heap_after);
                HeapItem item = heap.back();
                heap.pop_back();
                // Each run is already free of repeats, but the same pair can appear in more than
                // one run; only the first copy is written.
                if (!(last && *last == item.pair)) {
                    if (last && last->h1 == item.pair.h1) ++count.tails;
                    if (MERGE_OUT_BUFFER - used < 16) {
                        if (auto st = write_all(sink.get(), out, used); !st.ok()) return fail(std::move(st).error());
                        used = 0;
                    }
                    store_pair(out + used, item.pair);
                    used += 16;
                    ++count.written;
                    last = item.pair;
                }
                // Taking the next pair from the same run keeps at most one heap item per run, so
                // the heap yields pairs in ascending order.
                RunSpan& span = spans[item.run];
                if (span.left > 0) {
                    auto next = span.take();
                    if (!next.ok()) return fail(std::move(next).error());
                    heap.push_back(HeapItem{next.value(), item.run});
                    std::push_heap(heap.begin(), heap.end(), heap_after);
                }
            }
            if (auto st = write_all(sink.get(), out, used); !st.ok()) return fail(std::move(st).error());
            if (::close(sink.release()) != 0) return fail(IndexError::io_errno(errno));
            counts[t].push_back(count);
        }
    };
    run_scoped(e, merge_thread);
    // The error of the lowest-numbered failed thread is returned. Threads that did not fail went
    // on claiming and writing groups.
    for (std::size_t t = 0; t < e; ++t) {
        if (failures[t]) return std::move(*failures[t]);
    }
    for (const auto& list : counts) {
        for (const GroupCount& c : list) {
            merged.n += c.written;
            merged.tails += c.tails;
        }
    }
    return merged;
}

// ---- reading the canonical list ------------------------------------------------

Result<Segments> Segments::open(std::vector<std::string> paths) {
    // Opens the first file and keeps the rest in reverse order, so the next file to open is always
    // at the back.
    QM_INVARIANT(!paths.empty(), "the merge wrote a file per range");
    QM_TRY_ASSIGN(Fd fd, open_read(paths.front()));
    Segments s;
    s.fd_ = std::move(fd);
    s.buffer_ = std::make_unique<std::uint8_t[]>(SEGMENT_BUFFER);
    std::reverse(paths.begin(), paths.end());
    paths.pop_back();
    s.rest_ = std::move(paths);
    return s;
}

// Returns as many whole records as the buffer holds and keeps a partial record at the front for
// the next call. It returns false only when every file is used up. Bytes left over at the end of a
// file make it torn, even if the next file would complete the record.
Result<bool> Segments::fill(std::vector<KeyPair>& batch) {
    batch.clear();
    for (;;) {
        QM_TRY_ASSIGN(const std::size_t got,
                      blob::read_up_to(fd_.get(), buffer_.get() + buffered_, SEGMENT_BUFFER - buffered_));
        buffered_ += got;
        if (buffered_ >= 16) {
            const std::size_t whole = buffered_ / 16;
            batch.resize(whole);
            for (std::size_t i = 0; i < whole; ++i) batch[i] = load_pair(buffer_.get() + i * 16);
            const std::size_t rest = buffered_ % 16;
            std::memmove(buffer_.get(), buffer_.get() + whole * 16, rest);
            buffered_ = rest;
            return true;
        }
        if (buffered_ > 0) return torn();
        if (rest_.empty()) return false;
        QM_TRY_ASSIGN(Fd next, open_read(rest_.back()));
        rest_.pop_back();
        fd_ = std::move(next);
    }
}

// Borrows the span, so the pairs must outlive the Source.
Source Source::over(std::span<const KeyPair> pairs) {
    Source s;
    s.memory_ = pairs;
    return s;
}

Result<Source> Source::over(std::vector<std::string> paths) {
    QM_TRY_ASSIGN(Segments segments, Segments::open(std::move(paths)));
    Source s;
    s.segments_.emplace(std::move(segments));
    s.batch_.reserve(BATCH_PAIRS);
    return s;
}

Result<Source> Source::of(const Pairs& pairs) {
    if (const auto* memory = std::get_if<std::vector<KeyPair>>(&pairs)) return Source::over(std::span(*memory));
    return Source::over(std::get<std::vector<std::string>>(pairs));
}

// An empty batch marks the end. In-memory pairs are handed out in chunks of BATCH_PAIRS.
Result<std::span<const KeyPair>> Source::next_batch() {
    if (segments_) {
        QM_TRY_ASSIGN(const bool more, segments_->fill(batch_));
        if (!more) return std::span<const KeyPair>{};
        return std::span<const KeyPair>(batch_);
    }
    const std::size_t take = std::min(BATCH_PAIRS, memory_.size());
    std::span<const KeyPair> out = memory_.first(take);
    memory_ = memory_.subspan(take);
    return out;
}

// Yields each distinct h1 once, which depends on the input being sorted. A read error is parked
// and ends the stream, so the hash builder sees too few keys.
std::optional<std::uint64_t> Reps::next() {
    for (;;) {
        if (at_ == batch_.size()) {
            if (ended_) return std::nullopt;
            auto batch = source_.next_batch();
            if (!batch.ok()) {
                parked_.emplace(std::move(batch).error());
                ended_ = true;
                return std::nullopt;
            }
            batch_ = batch.value();
            at_ = 0;
            if (batch_.empty()) {
                ended_ = true;
                return std::nullopt;
            }
        }
        const std::uint64_t h1 = batch_[at_++].h1;
        if (last_ && *last_ == h1) continue;
        last_ = h1;
        return h1;
    }
}

namespace {

// The representatives as the perfect hash's counted stream.
class RepsFeed final : public KeySource {
public:
    explicit RepsFeed(Reps& reps) noexcept : reps_(reps) {}
    std::optional<std::uint64_t> next() override { return reps_.next(); }

private:
    Reps& reps_;
};

}  // namespace

// m must equal the number of distinct h1 values in source. The parked error is checked first so
// that a short feed is reported by its real cause.
Result<Mphf> build_mphf(std::uint64_t m, Source source, std::size_t threads) {
    Reps reps(std::move(source));
    Feed feed(std::in_place_index<1>, KeyStream{std::make_unique<RepsFeed>(reps)});
    auto built = V2::build_from(m, std::move(feed), threads);
    // A read error cut the feed short; it, not the count mismatch, is the cause.
    if (auto parked = reps.take_error()) return std::move(*parked);
    // Moved straight from the result: through a named V2, g++ 12 takes an
    // absent level 0 for an uninitialised read.
    if (!built.ok()) return std::move(built).error();
    return Mphf(std::move(built).value());
}

// ---- streamed intake ------------------------------------------------------------

Result<Intake> intake(const StringSource& keys, const std::string& path, const KindText& text,
                      const SourceFailed& failed, const char* failed_text, const StreamTuning& tuning) {
    // Hashes every key into a buffer and spills a sorted run each time the buffer reaches the
    // budget. If nothing was spilled, the buffer is sorted in memory; otherwise the remainder is
    // spilled and all runs are merged into segment files. m is the number of distinct h1 values, n
    // minus the tails.
    const SourceCheck check(failed, failed_text);
    Intake in;
    in.threads = tuning.threads != 0 ? tuning.threads : available_threads();
    in.scratch = std::make_unique<Scratch>(path, in.threads);
    const std::uint64_t budget = std::max<std::uint64_t>(tuning.pair_budget, 1);
    std::vector<KeyPair> buffer;
    KeyCheck per_key(check);
    while (auto key = keys()) {
        const KeyPair pair = tuning.hash != nullptr ? tuning.hash(*key) : hash::hash_pair(*key);
        // The batch grows as pairs arrive, doubling up to the budget, so a
        // small corpus does not reserve the whole budget for its first pair.
        if (buffer.size() == buffer.capacity()) {
            // For example, capacity grows from 0 to 1024, then 2048, and so on, never past the
            // budget.
            buffer.reserve(std::min<std::uint64_t>(budget, std::max<std::uint64_t>(1024, 2 * buffer.capacity())));
        }
        buffer.push_back(pair);
        // spill clears the buffer but keeps its capacity for the next run.
        if (buffer.size() == budget) QM_TRY(in.scratch->spill(buffer));
        QM_TRY(per_key.key());
    }
    QM_TRY(check());

    std::uint64_t tails = 0;
    if (in.scratch->runs() == 0) {
        sort_run(buffer, in.threads);
        dedup(buffer);
        // Counts tails the same way merge does: pairs whose h1 equals that of the pair before
        // them.
        for (std::size_t i = 1; i < buffer.size(); ++i) tails += buffer[i].h1 == buffer[i - 1].h1;
        in.n = buffer.size();
        in.pairs = std::move(buffer);
    } else {
        if (!buffer.empty()) QM_TRY(in.scratch->spill(buffer));
        // Frees the buffer's memory before the merge allocates its own.
        std::vector<KeyPair>().swap(buffer);
        QM_TRY(check());
        QM_TRY_ASSIGN(Merged merged, in.scratch->merge());
        in.n = merged.n;
        tails = merged.tails;
        in.pairs = std::move(merged.paths);
    }
    QM_TRY(check());
    if (in.n > MAX_KEYS) return IndexError::format(text.too_many);
    in.m = in.n - tails;
    // When there are no keys, the intake is returned without a perfect hash.
    if (in.m == 0) return in;
    QM_TRY_ASSIGN(Source source, Source::of(in.pairs));
    QM_TRY_ASSIGN(Mphf mphf, build_mphf(in.m, std::move(source), in.threads));
    in.mphf.emplace(std::move(mphf));
    QM_TRY(check());
    return in;
}

}  // namespace quembrel::compact_hash
