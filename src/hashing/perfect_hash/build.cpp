// In-memory construction of a perfect-hash index.
//
// Ids are a function of the key set: of the keys sharing a first word, the
// byte-smallest holds the slot and the others take the tail ids, all tails in
// byte order. Byte order therefore matters only inside runs of an equal first
// word (which is also where exact repeats meet) and among the tail keys, so
// the build never sorts the whole key list by bytes. It hashes every key on
// all workers, scatters (first word, position) entries into buckets of the
// top bits of the first word, sorts each bucket by word, and sorts by bytes
// only inside runs of one word and across the (rare) tails. Placement and the
// arena copy run on the same contiguous shares.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "storage/pages.hpp"
#include "storage/stop.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "hashing/perfect_hash/common.hpp"
#include "hashing/perfect_hash/in_memory.hpp"
#include "storage/threads.hpp"

namespace quembrel {

namespace {

using perfect_hash::KEY_TOO_LONG;
using perfect_hash::MAX_KEYS;
using perfect_hash::NOT_PERFECT;
using perfect_hash::Parts;
using perfect_hash::TOO_MANY_KEYS;

constexpr std::uint32_t NO_KEY = std::numeric_limits<std::uint32_t>::max();
// Keys per worker below which another thread costs more than it saves.
constexpr std::size_t KEYS_PER_THREAD = 4096;
constexpr std::size_t MAX_THREADS = 64;
// Entries per bucket aimed at: a bucket sorts inside the processor's caches.
constexpr std::size_t KEYS_PER_BUCKET = 2048;
constexpr unsigned MAX_BUCKET_BITS = 16;
// Keys hashed or copied ahead of the one at hand: their bytes lie anywhere.
constexpr std::size_t AHEAD = 16;
constexpr std::size_t SLOT_BATCH = 512;

enum class Role : std::uint8_t { Slot, Tail, Repeat };

// One key of the build list: its first word, its position among the keys,
// its fingerprint byte and what it becomes.
struct Entry {
    std::uint64_t h1;
    std::uint32_t key;
    std::uint8_t fp;
    Role role;
};
static_assert(sizeof(Entry) == 16, "entries are sorted and scattered as 16 bytes");

// Filled before any read, so never zeroed.
struct Entries {
    std::unique_ptr<Entry[]> data;
    std::size_t size = 0;
    static Entries allocate(std::size_t n) { return {std::make_unique_for_overwrite<Entry[]>(n), n}; }
};

struct Share {
    std::size_t lo;
    std::size_t hi;
};

// Worker t's contiguous share of count items.
Share share(std::size_t count, std::size_t workers, std::size_t t) noexcept {
    return {count * t / workers, count * (t + 1) / workers};
}

void prefetch_key(std::string_view k) noexcept {
    if (k.empty()) return;
    __builtin_prefetch(k.data());
    __builtin_prefetch(k.data() + k.size() - 1);
}

// Equal bytes. A list of borrowed strings often holds the very same string
// many times, and those need no comparison.
bool same_bytes(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.data() == b.data() || a == b);
}

// ---- ordering ---------------------------------------------------------------

// The build list sorted by first word, with roles resolved.
struct Ordered {
    Entries entries;
    std::vector<std::uint64_t> distinct_before;  // slot holders before worker t's entries
    std::vector<std::size_t> cuts;               // worker t's entries are [cuts[t], cuts[t + 1])
    std::vector<hash::Collision> tails;          // first word and entry position, in byte order
};

// Resolves a run of entries sharing a first word: in byte order, the first
// holds the slot, one equal to the entry before it is a repeat, every other
// is a tail (its position is added to `tails`).
void resolve_run(Entry* first, Entry* last, const Entry* base, std::span<const std::string_view> keys,
                 std::vector<hash::Collision>& tails) {
    std::sort(first, last, [&](const Entry& a, const Entry& b) {
        const std::string_view ka = keys[a.key], kb = keys[b.key];
        if (same_bytes(ka, kb)) return a.key < b.key;
        return ka < kb;
    });
    first->role = Role::Slot;
    for (Entry* e = first + 1; e != last; ++e) {
        if (same_bytes(keys[e->key], keys[(e - 1)->key])) {
            e->role = Role::Repeat;
        } else {
            e->role = Role::Tail;
            tails.push_back(hash::Collision{e->h1, static_cast<std::uint32_t>(e - base)});
        }
    }
}

// Hashes every key, sorts the entries by first word and resolves the runs.
// Fails when a key is too long to store, or as interrupted between passes
// once the command is stopped.
Result<Ordered> order_keys(std::span<const std::string_view> keys, std::size_t workers) {
    const std::size_t n = keys.size();
    const unsigned bits = std::min<unsigned>(std::bit_width(n / KEYS_PER_BUCKET), MAX_BUCKET_BITS);
    const std::size_t buckets = std::size_t{1} << bits;
    auto bucket_of = [bits](std::uint64_t h1) noexcept -> std::size_t { return bits == 0 ? 0 : h1 >> (64 - bits); };

    // Pass 1: bucket sizes per worker. Pass 2 hashes again: cheaper than
    // holding every word until the sizes are known.
    std::vector<std::size_t> cursor(workers * buckets, 0);
    std::atomic<bool> too_long{false};
    run_scoped(workers, [&](std::size_t t) {
        const Share s = share(n, workers, t);
        std::size_t* count = cursor.data() + t * buckets;
        for (std::size_t i = s.lo; i < s.hi; ++i) {
            if (i + AHEAD < s.hi) prefetch_key(keys[i + AHEAD]);
            if (keys[i].size() > MAX_KEYS) {
                too_long.store(true, std::memory_order_relaxed);
                return;
            }
            ++count[bucket_of(hash::hash_pair(keys[i]).h1)];
        }
    });
    if (too_long.load()) return IndexError::format(KEY_TOO_LONG);
    QM_TRY(stop::check());

    // Bucket b starts at start[b]; within it, worker t's keys follow worker t-1's.
    std::vector<std::size_t> start(buckets + 1, 0);
    for (std::size_t b = 0; b < buckets; ++b) {
        std::size_t at = start[b];
        for (std::size_t t = 0; t < workers; ++t) {
            const std::size_t c = cursor[t * buckets + b];
            cursor[t * buckets + b] = at;
            at += c;
        }
        start[b + 1] = at;
    }

    // Pass 2: scatter.
    Ordered out;
    out.entries = Entries::allocate(n);
    Entry* const entries = out.entries.data.get();
    run_scoped(workers, [&](std::size_t t) {
        const Share s = share(n, workers, t);
        std::size_t* next = cursor.data() + t * buckets;
        for (std::size_t i = s.lo; i < s.hi; ++i) {
            if (i + AHEAD < s.hi) prefetch_key(keys[i + AHEAD]);
            const hash::HashPair h = hash::hash_pair(keys[i]);
            entries[next[bucket_of(h.h1)]++] =
                Entry{h.h1, static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(h.h2), Role::Slot};
        }
    });
    cursor = {};
    QM_TRY(stop::check());

    // Pass 3: each worker sorts whole buckets, so a run of one word never
    // crosses two workers; the buckets are shared out by entry count.
    std::vector<std::size_t> first_bucket(workers + 1, buckets);
    first_bucket[0] = 0;
    for (std::size_t t = 1, b = 0; t < workers; ++t) {
        const std::size_t target = share(n, workers, t).lo;
        while (b < buckets && start[b] < target) ++b;
        first_bucket[t] = b;
    }
    out.cuts.resize(workers + 1);
    for (std::size_t t = 0; t <= workers; ++t) out.cuts[t] = start[first_bucket[t]];

    std::vector<std::uint64_t> slots(workers, 0);
    std::vector<std::vector<hash::Collision>> tails(workers);
    run_scoped(workers, [&](std::size_t t) {
        for (std::size_t b = first_bucket[t]; b < first_bucket[t + 1]; ++b) {
            std::sort(entries + start[b], entries + start[b + 1], [](const Entry& x, const Entry& y) {
                return x.h1 != y.h1 ? x.h1 < y.h1 : x.key < y.key;
            });
        }
        std::uint64_t own = 0;
        const std::size_t hi = out.cuts[t + 1];
        for (std::size_t i = out.cuts[t]; i < hi;) {
            std::size_t j = i + 1;
            while (j < hi && entries[j].h1 == entries[i].h1) ++j;
            if (j - i > 1) resolve_run(entries + i, entries + j, entries, keys, tails[t]);
            ++own;
            i = j;
        }
        slots[t] = own;
    });
    QM_TRY(stop::check());

    out.distinct_before.assign(workers + 1, 0);
    std::size_t tail_count = 0;
    for (std::size_t t = 0; t < workers; ++t) {
        out.distinct_before[t + 1] = out.distinct_before[t] + slots[t];
        tail_count += tails[t].size();
    }
    out.tails.reserve(tail_count);
    for (std::vector<hash::Collision>& part : tails) {
        out.tails.insert(out.tails.end(), part.begin(), part.end());
        part = {};
    }
    // Tails of different words are put in byte order here; no two are equal.
    std::sort(out.tails.begin(), out.tails.end(), [&](const hash::Collision& a, const hash::Collision& b) {
        return keys[entries[a.index].key] < keys[entries[b.index].key];
    });
    return out;
}

// The first words of the slot holders, ascending: each worker writes its own
// range's words at the count of slots before it.
Pages<std::uint64_t> distinct_words(const Ordered& ordered, std::size_t workers) {
    Pages<std::uint64_t> distinct = Pages<std::uint64_t>::allocate(ordered.distinct_before[workers]);
    const Entry* const entries = ordered.entries.data.get();
    run_scoped(workers, [&](std::size_t t) {
        std::uint64_t* out = distinct.data() + ordered.distinct_before[t];
        for (std::size_t i = ordered.cuts[t]; i < ordered.cuts[t + 1]; ++i) {
            if (entries[i].role == Role::Slot) *out++ = entries[i].h1;
        }
    });
    return distinct;
}

// ---- placement --------------------------------------------------------------

// The key position and fingerprint byte of every id.
struct Placement {
    Mphf mphf;
    Pages<std::uint32_t> order;
    Pages<std::uint8_t> fps;
};

// Builds the perfect hash over the distinct words and gives every slot holder
// its slot and every tail its tail id. The perfect hash must map the slot
// holders onto 0 .. d-1 one to one.
Result<Placement> place(const Entries& list, Pages<std::uint64_t> distinct, std::span<const hash::Collision> tails,
                        bool fingerprints, std::size_t workers) {
    const std::size_t d = distinct.size();
    const std::size_t n = d + tails.size();
    QM_TRY_ASSIGN(Mphf mphf, Mphf::build_with_threads(distinct.span(), available_threads()));
    distinct = {};
    QM_TRY(stop::check());

    Pages<std::uint32_t> order = Pages<std::uint32_t>::allocate(n);
    Pages<std::uint8_t> fps = Pages<std::uint8_t>::allocate(fingerprints ? n : 0);
    run_scoped(workers, [&](std::size_t t) {
        const Share s = share(n, workers, t);
        std::fill(order.data() + s.lo, order.data() + s.hi, NO_KEY);
    });

    const Entry* const entries = list.data.get();
    std::atomic<bool> broken{false};
    run_scoped(workers, [&](std::size_t t) {
        std::array<std::uint64_t, SLOT_BATCH> words;
        std::array<std::uint64_t, SLOT_BATCH> slots;
        std::array<const Entry*, SLOT_BATCH> holders;
        std::size_t m = 0;
        auto flush = [&] {
            mphf.index_all_into({words.data(), m}, {slots.data(), m});
            for (std::size_t k = 0; k < m; ++k) {
                const std::uint64_t slot = slots[k];
                std::uint32_t empty = NO_KEY;
                if (slot >= d || !std::atomic_ref<std::uint32_t>(order[slot]).compare_exchange_strong(
                                     empty, holders[k]->key, std::memory_order_relaxed)) {
                    broken.store(true, std::memory_order_relaxed);
                    continue;
                }
                if (fingerprints) fps[slot] = holders[k]->fp;
            }
            m = 0;
        };
        const Share s = share(list.size, workers, t);
        for (std::size_t i = s.lo; i < s.hi; ++i) {
            if (entries[i].role != Role::Slot) continue;
            words[m] = entries[i].h1;
            holders[m] = &entries[i];
            if (++m == SLOT_BATCH) flush();
        }
        flush();
    });
    if (broken.load()) return IndexError::format(NOT_PERFECT);
    QM_TRY(stop::check());

    for (std::size_t j = 0; j < tails.size(); ++j) {
        QM_INVARIANT(tails[j].index < list.size, "a tail lies inside the build list");
        const Entry& e = entries[tails[j].index];
        order[d + j] = e.key;
        if (fingerprints) fps[d + j] = e.fp;
    }
    return Placement{std::move(mphf), std::move(order), std::move(fps)};
}

// The arena of the keys in id order, copied on all workers straight into its
// final buffer.
Result<StringArena> arena_by_id(std::span<const std::string_view> keys, const Placement& placed,
                                bool fingerprints, std::size_t workers) {
    const std::size_t n = placed.order.size();
    const std::uint32_t* const order = placed.order.data();
    std::vector<std::uint64_t> bytes_before(workers + 1, 0);
    std::atomic<bool> too_long{false};
    std::optional<arena::Prefix> prefix;
    {
        Pages<std::uint32_t> lengths = Pages<std::uint32_t>::allocate(n);
        run_scoped(workers, [&](std::size_t t) {
            const Share s = share(n, workers, t);
            std::uint64_t sum = 0;
            for (std::size_t id = s.lo; id < s.hi; ++id) {
                if (id + AHEAD < s.hi) __builtin_prefetch(&keys[order[id + AHEAD]]);
                const std::size_t len = keys[order[id]].size();
                if (len > std::numeric_limits<std::uint32_t>::max()) {
                    too_long.store(true, std::memory_order_relaxed);
                    return;
                }
                lengths[id] = static_cast<std::uint32_t>(len);
                sum += len;
            }
            bytes_before[t + 1] = sum;
        });
        if (too_long.load()) return IndexError::format(KEY_TOO_LONG);
        for (std::size_t t = 0; t < workers; ++t) bytes_before[t + 1] += bytes_before[t];
        std::optional<std::span<const std::uint8_t>> per_key;
        if (fingerprints) per_key = placed.fps.span();
        prefix = StringArena::prefix_for_lengths(lengths.span(), per_key);
    }
    QM_TRY(stop::check());
    QM_INVARIANT(prefix->data_len == bytes_before[workers], "the arena holds every key's bytes");

    const std::size_t head = prefix->prefix.size();
    const std::size_t data = static_cast<std::size_t>(prefix->data_len);
    Pages<std::uint8_t> bytes = Pages<std::uint8_t>::allocate(head + data + prefix->overflow.size());
    std::memcpy(bytes.data(), prefix->prefix.data(), head);
    if (!prefix->overflow.empty()) {
        std::memcpy(bytes.data() + head + data, prefix->overflow.data(), prefix->overflow.size());
    }
    prefix.reset();
    run_scoped(workers, [&](std::size_t t) {
        const Share s = share(n, workers, t);
        std::uint8_t* at = bytes.data() + head + bytes_before[t];
        for (std::size_t id = s.lo; id < s.hi; ++id) {
            if (id + AHEAD < s.hi) prefetch_key(keys[order[id + AHEAD]]);
            const std::string_view k = keys[order[id]];
            if (!k.empty()) std::memcpy(at, k.data(), k.size());
            at += k.size();
        }
    });
    QM_TRY(stop::check());

    Result<StringArena> arena = StringArena::from_shared(SharedBytes::from_pages(std::move(bytes)));
    if (!arena.ok()) internal_failure("freshly built arena is valid");
    return std::move(arena).value();
}

// The shared end of both in-memory routes.
Result<Parts> finish(std::span<const std::string_view> keys, Entries list, Pages<std::uint64_t> distinct,
                     std::vector<hash::Collision> tails, bool fingerprints, std::size_t workers) {
    const std::uint64_t d = distinct.size();
    const std::uint64_t n = d + tails.size();
    QM_TRY_ASSIGN(Placement placed, place(list, std::move(distinct), tails, fingerprints, workers));
    list = {};
    QM_TRY_ASSIGN(StringArena arena, arena_by_id(keys, placed, fingerprints, workers));
    return Parts{std::move(arena), perfect_hash::side_table(tails, d), std::move(placed.mphf), n};
}

Parts empty_parts(bool fingerprints) { return Parts{StringArena::build_exact({}, fingerprints), {}, std::nullopt, 0}; }

}  // namespace

std::size_t perfect_hash::build_threads(std::size_t keys) noexcept {
    return std::clamp<std::size_t>(keys / KEYS_PER_THREAD, 1, std::min(available_threads(), MAX_THREADS));
}

Result<Parts> perfect_hash::build_parts(std::vector<std::string_view> keys, bool fingerprints, std::size_t threads) {
    // Entry positions are u32; a longer list must first shrink to its key set.
    if (keys.size() > MAX_KEYS) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        if (keys.size() > MAX_KEYS) return IndexError::format(TOO_MANY_KEYS);
    }
    if (keys.empty()) return empty_parts(fingerprints);
    const std::size_t workers = std::clamp<std::size_t>(threads, 1, keys.size());

    QM_TRY_ASSIGN(Ordered ordered, order_keys(keys, workers));
    Pages<std::uint64_t> distinct = distinct_words(ordered, workers);
    QM_TRY(stop::check());
    return finish(keys, std::move(ordered.entries), std::move(distinct), std::move(ordered.tails), fingerprints,
                  workers);
}

Result<PerfectHashIndex> PerfectHashIndex::build(std::span<const std::string_view> keys) {
    return build_views(std::vector<std::string_view>(keys.begin(), keys.end()), false);
}

Result<PerfectHashIndex> PerfectHashIndex::build_views(std::vector<std::string_view> keys, bool fingerprints) {
    const std::size_t threads = perfect_hash::build_threads(keys.size());
    QM_TRY_ASSIGN(Parts parts, perfect_hash::build_parts(std::move(keys), fingerprints, threads));
    return PerfectHashIndex(std::move(parts.arena), std::move(parts.side), std::move(parts.mphf), parts.n);
}

Result<PerfectHashIndex> PerfectHashIndex::build_with_collisions(std::span<const std::string_view> keys,
                                                                 std::span<const std::uint64_t> first_words,
                                                                 const std::vector<std::uint8_t>* fingerprints,
                                                                 std::uint64_t /*byte_total*/) {
    QM_INVARIANT(first_words.size() == keys.size(), "one first word per key");
    QM_INVARIANT(fingerprints == nullptr || fingerprints->size() == keys.size(), "one fingerprint per key");
    if (keys.size() > MAX_KEYS) return IndexError::format(TOO_MANY_KEYS);
    if (keys.empty()) {
        return PerfectHashIndex(StringArena::build_exact({}, fingerprints != nullptr), {}, std::nullopt, 0);
    }
    const hash::Split split = hash::split_collisions(first_words);
    return place_keys(keys, first_words, fingerprints, split.distinct, split.collisions);
}

// The build list of the general route is the keys in build order.
Result<PerfectHashIndex> PerfectHashIndex::place_keys(std::span<const std::string_view> keys,
                                                      std::span<const std::uint64_t> first_words,
                                                      const std::vector<std::uint8_t>* fingerprints,
                                                      std::span<const std::uint64_t> distinct,
                                                      std::span<const hash::Collision> collisions) {
    const std::size_t n = keys.size();
    QM_INVARIANT(distinct.size() + collisions.size() == n, "every key is distinct or a collision");
    Entries list = Entries::allocate(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t fp = fingerprints != nullptr ? (*fingerprints)[i] : 0;
        list.data[i] = Entry{first_words[i], static_cast<std::uint32_t>(i), fp, Role::Slot};
    }
    for (const hash::Collision& c : collisions) {
        QM_INVARIANT(c.index < n, "a collided key index lies inside the key list");
        list.data[c.index].role = Role::Tail;
    }
    Pages<std::uint64_t> words = Pages<std::uint64_t>::allocate(distinct.size());
    std::copy(distinct.begin(), distinct.end(), words.begin());
    QM_TRY_ASSIGN(Parts parts,
                  finish(keys, std::move(list), std::move(words),
                         std::vector<hash::Collision>(collisions.begin(), collisions.end()), fingerprints != nullptr,
                         perfect_hash::build_threads(n)));
    return PerfectHashIndex(std::move(parts.arena), std::move(parts.side), std::move(parts.mphf), parts.n);
}

std::vector<perfect_hash::SideEntry> perfect_hash::side_table(std::span<const hash::Collision> collisions,
                                                              std::uint64_t d) {
    std::vector<SideEntry> side;
    side.reserve(collisions.size());
    for (std::size_t k = 0; k < collisions.size(); ++k) {
        side.push_back({collisions[k].h1, static_cast<std::uint32_t>(d + k)});
    }
    std::sort(side.begin(), side.end(), by_word_then_id);
    return side;
}

}  // namespace quembrel
