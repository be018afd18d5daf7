// Double-array trie: what a bounds check on every slot load would cost.
//
//   double_array_bench [--keys N] [--reps N] [--mb N]
//
// The loader walks every slot once so that queries may read the slot array
// without a bounds check. This program measures the walks both ways over the
// same index: `id` over hits and misses, and `occurrences` over a text of
// words, each in its unchecked form (the engine's own query and a copy of its
// walk) and with a check of base + label against the slot count before every
// load. Medians of --reps runs; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "trie/double_array.hpp"

namespace {

using namespace quembrel;
using namespace quembrel::double_array;
using Clock = std::chrono::steady_clock;

// The element at size / 2 after sorting, which for an even count is the upper of the two middle
// values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double median_seconds(int reps, F&& body) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        body();
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return median(t);
}

// Words from syllables: shared stems and suffixes, some non-ASCII.
std::vector<std::string> words(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    static const char* const onsets[] = {"", "b", "br", "c", "ch", "d", "f", "g", "gr", "h", "k", "l", "m", "n",
                                         "p", "pr", "qu", "r", "s", "sch", "st", "t", "tr", "v", "w", "z"};
    static const char* const vowels[] = {"a", "e", "i", "o", "u", "ei", "ou", "ea", "é", "ä", "ö", "ü"};
    static const char* const codas[] = {"", "", "n", "r", "s", "t", "ng", "ck", "ll", "x"};
    static const char* const suffixes[] = {"", "", "", "s", "ed", "ing", "er", "ly", "ness", "ung", "est"};
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string w;
        const std::size_t syllables = 1 + rng() % 4;
        for (std::size_t s = 0; s < syllables; ++s) {
            w += onsets[rng() % std::size(onsets)];
            w += vowels[rng() % std::size(vowels)];
            w += codas[rng() % std::size(codas)];
        }
        w += suffixes[rng() % std::size(suffixes)];
        out.push_back(std::move(w));
    }
    return out;
}

// The engine's walks, copied here twice: as they are, and with a bounds check.
template <bool Checked>
struct Walks {
    const DoubleArrayIndex& index;
    const std::uint8_t* slots;
    std::uint64_t S;

    // In the checked form an index at or past S fails the load, which the walks treat as a
    // mismatch; the unchecked form reads slot at directly, slots being 8 bytes each.
    bool load(std::uint64_t at, std::uint64_t& w) const noexcept {
        if constexpr (Checked) {
            if (at >= S) return false;
        }
        w = blob::get_u64(slots + 8 * at);
        return true;
    }

    // Starting from base 0, each character's label l selects the slot at base + l, which must
    // carry that same label; label 0 (no such character) or a mismatch means absent. At the key's
    // end the slot's final flag decides the hit, and a leaf slot before the end means nothing can
    // follow.
    std::uint64_t id(std::string_view key) const noexcept {  // ~0 when absent
        auto p = reinterpret_cast<const unsigned char*>(key.data());
        const auto end = p + key.size();
        std::uint64_t base = 0;
        for (;;) {
            const std::uint16_t l = index.label_of(next_char(p, end));
            std::uint64_t w;
            if (l == 0 || !load(base + l, w) || slot_label(w) != l) return ~std::uint64_t{0};
            if (p == end) return slot_final(w) ? slot_id(w) : ~std::uint64_t{0};
            if (slot_leaf(w)) return ~std::uint64_t{0};
            base = slot_base(w);
        }
    }

    // Labels are computed once for the whole text with a trailing 0, so every walk stops at the
    // text's end through the label-0 test; then a walk starts at each position and runs as far as
    // the trie matches, adding every final slot met on the way.
    std::uint64_t occurrences(std::string_view text, std::vector<std::uint16_t>& labels) const {
        labels.clear();
        auto p = reinterpret_cast<const unsigned char*>(text.data());
        const auto end = p + text.size();
        while (p < end) labels.push_back(index.label_of(next_char(p, end)));
        labels.push_back(0);
        std::uint64_t found = 0;
        // The limit k + 1 keeps the sentinel from being a start position.
        for (std::size_t k = 0; k + 1 < labels.size(); ++k) {
            std::uint64_t base = 0;
            for (std::size_t j = k;; ++j) {
                const std::uint16_t l = labels[j];
                std::uint64_t w;
                if (l == 0 || !load(base + l, w) || slot_label(w) != l) break;
                // Adding id + 1 makes a match on id 0 still change the sum.
                if (slot_final(w)) found += slot_id(w) + 1;
                if (slot_leaf(w)) break;
                base = slot_base(w);
            }
        }
        return found;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 100000;
    int reps = 5;
    std::size_t mb = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--keys") == 0) n = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoull(argv[i + 1], nullptr, 10);
    }
    // Twice as many words as keys are drawn; after removing duplicates and shuffling, the first n
    // become keys and the rest misses.
    std::vector<std::string> all = words(2 * n, 7);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::mt19937_64 rng(3);
    std::shuffle(all.begin(), all.end(), rng);
    const std::vector<std::string> keys(all.begin(), all.begin() + std::min(n, all.size()));
    std::vector<std::string> misses(all.begin() + keys.size(), all.end());
    for (auto& m : misses) m += "q";  // near misses walk most of the way
    std::vector<std::string_view> views(keys.begin(), keys.end());
    auto built = DoubleArrayIndex::build(views);
    if (!built.ok()) {
        std::fprintf(stderr, "build: %s\n", built.error().text().c_str());
        return 1;
    }
    const DoubleArrayIndex& index = built.value();
    std::string text;
    // Random keys joined by a space, or by ", " one time in four, until the text reaches mb
    // million bytes.
    while (text.size() < mb * 1000000) {
        text += keys[rng() % keys.size()];
        text += rng() % 4 == 0 ? ", " : " ";
    }

    // The slot array starts HEADER_LEN bytes into the index's blob, so both copies read the very
    // bytes the engine reads.
    const std::uint8_t* slots = index.blob_bytes().data() + HEADER_LEN;
    const Walks<false> plain{index, slots, index.slot_count()};
    const Walks<true> checked{index, slots, index.slot_count()};
    std::vector<std::string> hits(keys.begin(), keys.end());
    std::shuffle(hits.begin(), hits.end(), rng);
    // Each timed loop stores its sum here so the loop cannot be dropped as unused.
    volatile std::uint64_t sink = 0;

    // The unchecked and checked walks run in alternation, rep by rep, so that
    // a busy machine slows both alike; the cost is the median of the per-rep ratios.
    struct Paired {
        double plain, checked, ratio;
    };
    // Each rep times one unchecked run and then one checked run; the ratio taken is the median of
    // the per-rep ratios, which can differ from the ratio of the two medians.
    auto paired = [&](auto&& plain_run, auto&& checked_run) {
        std::vector<double> a, b, r;
        for (int rep = 0; rep < reps; ++rep) {
            const double x = median_seconds(1, plain_run);
            const double y = median_seconds(1, checked_run);
            a.push_back(x);
            b.push_back(y);
            r.push_back(y / x);
        }
        return Paired{median(a), median(b), median(r)};
    };
    auto over = [&](const Walks<false>& w0, const Walks<true>& w1, const std::vector<std::string>& qs) {
        return paired([&] {
                          std::uint64_t acc = 0;
                          for (const auto& q : qs) acc += w0.id(q);
                          sink = sink + acc;
                      },
                      [&] {
                          std::uint64_t acc = 0;
                          for (const auto& q : qs) acc += w1.id(q);
                          sink = sink + acc;
                      });
    };
    std::vector<std::uint16_t> labels;
    const double text_mb = static_cast<double>(text.size()) / 1e6;
    // The engine's own queries are timed on their own, not paired, and give the baseline row of
    // the table.
    const double engine_hit = median_seconds(reps, [&] {
        std::uint64_t acc = 0;
        for (const auto& q : hits) acc += index.id(q).value_or(0);
        sink = sink + acc;
    });
    const double engine_occ = median_seconds(reps, [&] { sink = sink + index.occurrences(text).size(); });
    const Paired hit = over(plain, checked, hits);
    const Paired miss = over(plain, checked, misses);
    const Paired occ = paired([&] { sink = sink + plain.occurrences(text, labels); },
                              [&] { sink = sink + checked.occurrences(text, labels); });

    std::printf("keys %zu, slots %llu (%.2f B/key), text %zu MB\n", keys.size(),
                static_cast<unsigned long long>(index.slot_count()),
                static_cast<double>(index.serialized_len()) / static_cast<double>(keys.size()), mb);
    std::printf("| walk | id hit ns | id miss ns | occurrences MB/s |\n|---|---|---|---|\n");
    // Turns seconds for the whole list into ns per query: 0.02 s over 100,000 hits gives 200 ns.
    const double per_hit = 1e9 / static_cast<double>(hits.size());
    const double per_miss = 1e9 / static_cast<double>(misses.size());
    std::printf("| engine (unchecked, results kept) | %.1f | - | %.1f |\n", engine_hit * per_hit, text_mb / engine_occ);
    std::printf("| copy, unchecked | %.1f | %.1f | %.1f |\n", hit.plain * per_hit, miss.plain * per_miss,
                text_mb / occ.plain);
    std::printf("| copy, bounds-checked | %.1f | %.1f | %.1f |\n", hit.checked * per_hit, miss.checked * per_miss,
                text_mb / occ.checked);
    // A median ratio of 1.05 prints as +5.0%; a negative figure means the checked copy ran faster.
    std::printf("bounds check cost (median of paired runs): id hit %+.1f%%, id miss %+.1f%%, occurrences time %+.1f%%\n",
                100 * (hit.ratio - 1), 100 * (miss.ratio - 1), 100 * (occ.ratio - 1));
    return 0;
}
