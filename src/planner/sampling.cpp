// The corpus side of the planner: the shape of the sorted distinct keys and
// the two bounded draws taken in the same single walk.
#include <algorithm>
#include <bit>
#include <cstring>

#include "planner/planner.hpp"

namespace quembrel {

namespace {

// Equal leading bytes up to the shorter length, eight at a time.
std::uint64_t common_prefix(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    // Eight-byte words are loaded with memcpy, which allows unaligned reads; the loop stops at the
    // last whole word and the byte loop finishes the remainder.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        // On little-endian machines the lowest-addressed byte is the least significant, so
        // trailing zero bits over 8 count the equal bytes: a first difference at byte 3 sets a bit
        // among 24 to 31, giving i + 3.
        if (x != y) {
            // The first differing byte is the lowest-addressed one.
            if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(x ^ y) / 8;
            else return i + std::countl_zero(x ^ y) / 8;
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

void ShapeWalk::push(std::string_view key) {
    // a is the count before this key, so ring slot (a-1) mod 32 holds the previous key and slot a
    // mod 32 the key 32 places back, which is read before being overwritten; at a = 40 those are
    // keys 39 and 8.
    const std::uint64_t a = shape_.keys;
    shape_.bytes += key.size();
    for (unsigned char c : key) shape_.high_bytes += c >= 0x80;
    if (a > 0) shape_.shared += common_prefix(key, ring_[(a - 1) % RING]);
    if (a >= RING) {
        shape_.shared32 += common_prefix(key, ring_[a % RING]);
        shape_.pairs32 += 1;
    }
    // The first 32 keys grow the ring; later ones reuse a slot's buffer.
    if (ring_.size() < RING) ring_.emplace_back(key);
    else ring_[a % RING].assign(key.data(), key.size());
    shape_.keys = a + 1;
}

namespace estimate {

std::uint64_t sampling_hash(std::string_view key) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

}  // namespace estimate

// ---- the hash draw -------------------------------------------------------------

template <class K>
void HashSample<K>::offer(std::uint64_t hash, std::string_view key) {
    // Once a trim has run, the threshold is the largest hash kept, so a larger hash cannot be
    // among the k smallest; a tie is admitted. Trimming only at 2k bounds the buffer to 2k
    // entries.
    if (hash > threshold_) return;
    entries_.emplace_back(hash, K(key));
    if (k_ != 0 && entries_.size() >= 2 * k_) trim();
}

template <class K>
void HashSample<K>::trim() {
    if (entries_.size() <= k_) return;
    const auto by_hash = [](const auto& a, const auto& b) { return a.first < b.first; };
    // nth_element leaves the k smallest hashes in front, unordered, so the threshold needs a scan.
    std::nth_element(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(k_), entries_.end(), by_hash);
    entries_.resize(k_);
    std::uint64_t widest = 0;
    for (const auto& e : entries_) widest = std::max(widest, e.first);
    threshold_ = k_ == 0 ? ~std::uint64_t{0} : widest;
}

template <class K>
std::vector<K> HashSample<K>::finish() && {
    trim();
    std::vector<K> keys;
    keys.reserve(entries_.size());
    for (auto& e : entries_) keys.push_back(std::move(e.second));
    // Swapping with an empty vector releases the buffer; keys come out sorted by key, not by hash.
    std::vector<std::pair<std::uint64_t, K>>().swap(entries_);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// ---- the run draw --------------------------------------------------------------

template <class K>
void RunSample<K>::offer(std::string_view key) {
    const std::uint64_t p = offered_++;
    // Keys at positions 0, 4096, 8192 and so on each start a run, kept or dropped on that first
    // key's hash alone; the rest of the run follows that decision.
    if (p % run_length_ == 0) {
        open_ = false;
        pending_ = true;
        pending_hash_ = estimate::sampling_hash(key);
        if (pending_hash_ <= threshold_) {
            runs_.emplace_back(pending_hash_, std::vector<K>{K(key)});
            open_ = true;
            open_index_ = runs_.size() - 1;
            // This trim can evict the run just opened.
            if (runs_.size() >= 2 * k_) trim();
        }
        pending_ = false;
    } else if (open_) {
        runs_[open_index_].second.emplace_back(key);
    }
}

template <class K>
void RunSample<K>::trim() {
    if (runs_.size() <= k_) return;
    // The open run is found again by its hash because nth_element moves it; if it was evicted, the
    // keys still to come in that run are dropped.
    const std::optional<std::uint64_t> open_hash =
        open_ ? std::optional<std::uint64_t>(runs_[open_index_].first) : std::nullopt;
    const auto by_hash = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::nth_element(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(k_), runs_.end(), by_hash);
    runs_.resize(k_);
    std::uint64_t widest = 0;
    for (const auto& r : runs_) widest = std::max(widest, r.first);
    threshold_ = runs_.empty() ? ~std::uint64_t{0} : widest;
    if (open_hash) {
        open_ = false;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].first == *open_hash) {
                open_ = true;
                open_index_ = i;
                break;
            }
        }
    }
}

template <class K>
std::vector<K> RunSample<K>::finish() && {
    trim();
    std::vector<K> keys;
    for (auto& r : runs_) {
        for (K& k : r.second) keys.push_back(std::move(k));
    }
    std::vector<std::pair<std::uint64_t, std::vector<K>>>().swap(runs_);
    // Each run is ascending, but runs sit in hash order, so the joined keys need sorting.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The member templates are defined only here, so these four instantiations are the ones other
// files can use.
template class HashSample<std::string>;
template class HashSample<std::string_view>;
template class RunSample<std::string>;
template class RunSample<std::string_view>;

namespace estimate {

std::pair<std::vector<std::string_view>, std::vector<std::string_view>> draws(
    std::span<const std::string_view> keys) {
    // One pass feeds both draws; the results view the caller's keys, which must outlive them.
    HashSample<std::string_view> hashes;
    RunSample<std::string_view> runs;
    for (std::string_view k : keys) {
        hashes.offer(sampling_hash(k), k);
        runs.offer(k);
    }
    return {std::move(hashes).finish(), std::move(runs).finish()};
}

}  // namespace estimate

}  // namespace quembrel
