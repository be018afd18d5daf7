/*
 * Prices and serializes the codes for entry-header pairs. fit_run picks one run's widths from a
 * two-dimensional histogram of the bits its pairs need. choose_cost fits every run, folds their
 * bases and widths into one fit code, builds a competing table code from pair frequencies, and
 * returns the cheaper code with its byte cost. write_to, read and byte_len handle the stored form
 * of either kind. Scratch carries the histograms and the pair-count table between calls, and the
 * count table is zero again on return.
 */
#include "dict/paircode.hpp"

#include <algorithm>

#include "dict/varint.hpp"
#include "storage/index_error.hpp"

namespace quembrel::paircode {

using dict_index::bit_length;
using dict_index::varint_len;

namespace {

constexpr std::size_t N = Scratch::NEEDS;

// Returns the bits a field needs for diff; MAX_WIDTH + 1 stands for any diff too wide for every
// field.
unsigned need_of(std::uint64_t diff) noexcept {
    const unsigned b = bit_length(diff);
    return b > MAX_WIDTH ? MAX_WIDTH + 1 : b;
}

// Returns the bytes an escaped pair adds, which are its two varints.
std::uint64_t escape_cost(const Pair& p) noexcept { return varint_len(p.shared) + varint_len(p.units); }

constexpr std::uint64_t ceil8(std::uint64_t bits) noexcept { return (bits + 7) / 8; }

}  // namespace

// Finds the widths (sw, lw) that minimize the run's escape bytes plus its n × (sw + lw) field bits
// rounded up to bytes. Fields hold differences from the run's least shared and least units.
Fit fit_run(std::span<const Pair> pairs, Scratch& scratch) {
    QM_INVARIANT(!pairs.empty(), "a run's fit needs at least one pair");
    Fit fit;
    fit.n = pairs.size();
    fit.smin = pairs[0].shared;
    fit.umin = pairs[0].units;
    for (const Pair& p : pairs) {
        fit.smin = std::min(fit.smin, p.shared);
        fit.umin = std::min(fit.umin, p.units);
    }
    unsigned ws = 0, wu = 0;
    for (const Pair& p : pairs) {
        ws = std::max(ws, need_of(p.shared - fit.smin));
        wu = std::max(wu, need_of(p.units - fit.umin));
    }
    // Only the rectangle of needs that occur is used, so only it is cleared.
    auto& all = scratch.all;
    auto& ones = scratch.ones;
    for (unsigned s = 0; s <= ws; ++s)
        for (unsigned u = 0; u <= wu; ++u) all[s * N + u] = ones[s * N + u] = 0;
    std::uint64_t total = 0;
    for (const Pair& p : pairs) {
        const std::uint64_t ds = p.shared - fit.smin, du = p.units - fit.umin;
        const unsigned ns = need_of(ds), nu = need_of(du);
        const std::uint64_t e = escape_cost(p);
        total += e;
        all[ns * N + nu] += e;
        // A pair whose two diffs are all ones at exactly its own widths would spell the escape
        // header at those widths. Its bytes are therefore recorded, to be charged back when those
        // widths are priced.
        if (ns <= MAX_WIDTH && nu <= MAX_WIDTH && ds == (1ull << ns) - 1 && du == (1ull << nu) - 1) ones[ns * N + nu] += e;
    }
    // all becomes its prefix sums: the escape bytes of the pairs that fit at (s, u).
    for (unsigned s = 0; s <= ws; ++s)
        for (unsigned u = 0; u <= wu; ++u) {
            // Uses inclusion-exclusion: the cell above plus the cell to the left, minus their
            // shared corner. A pair with needs (1, 2) ends up counted at every (s, u) with s >= 1
            // and u >= 2.
            std::uint64_t v = all[s * N + u];
            if (s > 0) v += all[(s - 1) * N + u];
            if (u > 0) v += all[s * N + u - 1];
            if (s > 0 && u > 0) v -= all[(s - 1) * N + u - 1];
            all[s * N + u] = v;
        }
    // Scanning one width past the largest need lets a run whose widest pairs are all ones avoid
    // reserving them. The cap keeps every width at or below MAX_WIDTH.
    const unsigned smax = std::min(ws, MAX_WIDTH - 1) + 1;
    const unsigned umax = std::min(wu, MAX_WIDTH - 1) + 1;
    // Widths (0, 0) escape every pair; from there only a strictly smaller
    // cost replaces the best. The header bits alone bound a candidate's cost
    // from below and grow with both widths, so the scan stops where they
    // reach the best.
    std::uint64_t best = total;
    fit.escape_bytes = total;
    for (unsigned s = 0; s <= smax && ceil8(fit.n * s) < best; ++s)
        for (unsigned u = 0; u <= umax; ++u) {
            const std::uint64_t header = ceil8(fit.n * (s + u));
            if (header >= best) break;
            // Past the cleared rectangle, every pair fits in that dimension, so the last computed
            // row or column is read. No pair is all ones at such a width, so nothing is reserved
            // there.
            const std::uint64_t fits = all[std::min(s, ws) * N + std::min(u, wu)];
            const std::uint64_t reserved = (s <= ws && u <= wu) ? ones[s * N + u] : 0;
            // Example: total 20, fits 17 and reserved 2 give 5 escaped bytes.
            const std::uint64_t escaped = total - fits + reserved;
            if (escaped + header < best) {
                best = escaped + header;
                fit.sw = s;
                fit.lw = u;
                fit.escape_bytes = escaped;
            }
        }
    return fit;
}

std::pair<Code, std::uint64_t> Code::choose_cost(std::span<const std::span<const Pair>> runs) {
    Scratch scratch;
    return choose_cost(runs, scratch);
}

std::pair<Code, std::uint64_t> Code::choose_cost(std::span<const std::span<const Pair>> runs, Scratch& scratch,
                                                 std::vector<Fit>* fits) {
    // Runs without pairs get a zero fit and add nothing else. With no pairs at all, the default
    // fit code costs nothing.
    if (fits) fits->clear();
    std::uint64_t pair_total = 0;
    for (auto run : runs) pair_total += run.size();
    if (pair_total == 0) {
        if (fits) fits->resize(runs.size());
        return {Code{}, 0};
    }

    // Fit candidate.
    std::optional<std::pair<Code, std::uint64_t>> fit_candidate;
    {
        bool first = true;
        std::uint64_t sb0 = 0, lb0 = 0, smax = 0, umax = 0;
        unsigned ws0 = 0, wl0 = 0, swmax = 0, lwmax = 0;
        std::uint64_t body = 0;  // escape bytes and headers, before R is known
        std::vector<std::pair<std::uint64_t, std::uint64_t>> run_bits;  // (n × (sw + lw), escape bytes)
        run_bits.reserve(runs.size());
        for (auto run : runs) {
            if (run.empty()) {
                if (fits) fits->emplace_back();
                continue;
            }
            const Fit f = fit_run(run, scratch);
            if (fits) fits->push_back(f);
            if (first) {
                sb0 = smax = f.smin;
                lb0 = umax = f.umin;
                ws0 = swmax = f.sw;
                wl0 = lwmax = f.lw;
                first = false;
            }
            sb0 = std::min(sb0, f.smin), smax = std::max(smax, f.smin);
            lb0 = std::min(lb0, f.umin), umax = std::max(umax, f.umin);
            ws0 = std::min(ws0, f.sw), swmax = std::max(swmax, f.sw);
            wl0 = std::min(wl0, f.lw), lwmax = std::max(lwmax, f.lw);
            run_bits.emplace_back(f.n * (f.sw + f.lw), f.escape_bytes);
        }
        // The fit code stores, for each run, offsets from the least base and the least width. m,
        // l, x and y are the bit lengths of the largest offsets, so shared bases from 3 to 10 give
        // m = 3. A spread of 2^32 or more, or an R above MAX_HEADER, rules the fit code out.
        const std::uint64_t ds = smax - sb0, du = umax - lb0;
        if (ds < (1ull << 32) && du < (1ull << 32)) {
            Code c;
            c.sb0 = sb0;
            c.lb0 = lb0;
            c.ws0 = static_cast<std::uint8_t>(ws0);
            c.wl0 = static_cast<std::uint8_t>(wl0);
            c.m = static_cast<std::uint8_t>(bit_length(ds));
            c.l = static_cast<std::uint8_t>(bit_length(du));
            c.x = static_cast<std::uint8_t>(bit_length(swmax - ws0));
            c.y = static_cast<std::uint8_t>(bit_length(lwmax - wl0));
            const unsigned r = c.header_bits();
            if (r <= MAX_HEADER) {
                // Priced as 4 bytes plus the two base varints, then for each run its escape bytes
                // and its header and fields rounded up to whole bytes.
                body = 4 + varint_len(sb0) + varint_len(lb0);
                for (auto [bits, esc] : run_bits) body += esc + ceil8(bits + r);
                fit_candidate.emplace(std::move(c), body);
            }
        }
    }

    // Table candidate: pairs counted in a dense 256 × 256 table.
    auto& counts = scratch.pair_counts;
    // The table is allocated once per Scratch. Only the touched cells are reset below, which keeps
    // all 65536 entries zero between calls without clearing the table whole.
    if (counts.empty()) counts.assign(65536, 0);
    auto& touched = scratch.touched;
    touched.clear();
    std::uint64_t escapes = 0;
    for (auto run : runs)
        for (const Pair& p : run) {
            escapes += escape_cost(p);
            // A pair with a component of 256 or more cannot be tabled, so it always escapes.
            if (p.shared < 256 && p.units < 256) {
                const auto key = static_cast<std::uint16_t>(p.shared << 8 | p.units);
                if (counts[key]++ == 0) touched.push_back(key);
            }
        }
    struct Saving {
        std::uint64_t saving;
        std::uint16_t key;
    };
    std::vector<Saving> savings;
    savings.reserve(touched.size());
    for (std::uint16_t key : touched) {
        // A tabled pair saves its escape bytes at every occurrence: three occurrences of (1, 2)
        // save 3 × 2 = 6 bytes.
        savings.push_back({counts[key] * (varint_len(key >> 8) + varint_len(key & 0xFF)), key});
        counts[key] = 0;
    }
    // shared << 8 | units ascending is shared, then units, ascending.
    std::sort(savings.begin(), savings.end(), [](const Saving& a, const Saving& b) {
        return a.saving != b.saving ? a.saving > b.saving : a.key < b.key;
    });
    unsigned best_bits = 0;
    std::uint64_t best_cost = 0;
    std::size_t best_k = 0;
    std::uint64_t saved = 0;
    std::size_t k = 0;
    for (unsigned bits = 1; bits <= MAX_TABLE_BITS; ++bits) {
        // The all-ones index is the escape, so a table of a given bits holds 2^bits - 1 entries. k
        // and saved carry over as bits grows, because the chosen entries are always a prefix of
        // the sorted list.
        const std::size_t cap = std::min<std::size_t>(savings.size(), (std::size_t{1} << bits) - 1);
        for (; k < cap; ++k) saved += savings[k].saving;
        // Cost is 4 header bytes, the escapes that remain, 2 bytes per entry, and one bits-wide
        // field per pair.
        const std::uint64_t cost = 4 + escapes - saved + 2 * k + ceil8(bits * pair_total);
        if (best_bits == 0 || cost < best_cost) {
            best_bits = bits;
            best_cost = cost;
            best_k = k;
        }
    }
    // The fit code wins ties.
    if (fit_candidate && fit_candidate->second <= best_cost) return std::move(*fit_candidate);
    Code t;
    t.kind = Kind::Table;
    t.bits = static_cast<std::uint8_t>(best_bits);
    t.pairs.reserve(best_k);
    for (std::size_t i = 0; i < best_k; ++i) t.pairs.push_back(savings[i].key);
    return {std::move(t), best_cost};
}

std::size_t Code::byte_len() const noexcept {
    // A table code takes a tag, bits, a 16-bit count and 2 bytes per pair. A fit code takes a tag,
    // two varints and four bytes of widths and lengths.
    if (is_table()) return 4 + 2 * pairs.size();
    return 5 + varint_len(sb0) + varint_len(lb0);
}

void Code::write_to(std::vector<std::uint8_t>& out) const {
    if (is_table()) {
        out.push_back(1);
        out.push_back(bits);
        blob::push_u16(out, static_cast<std::uint16_t>(pairs.size()));
        for (std::uint16_t p : pairs) blob::push_u16(out, p);
        return;
    }
    out.push_back(0);
    dict_index::put_varint(out, sb0);
    dict_index::put_varint(out, lb0);
    // ws0 and wl0 share a byte as nibbles, as do x and y, and read splits them the same way.
    out.push_back(static_cast<std::uint8_t>(ws0 << 4 | wl0));
    out.push_back(m);
    out.push_back(l);
    out.push_back(static_cast<std::uint8_t>(x << 4 | y));
}

std::optional<std::pair<Code, ByteView>> Code::read(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    Code c;
    if (bytes[0] == 0) {
        if (bytes.size() < 2) return std::nullopt;
        auto sb = dict_index::get_varint(bytes.subspan(1));
        if (!sb) return std::nullopt;
        auto lb = dict_index::get_varint(sb->second);
        if (!lb) return std::nullopt;
        ByteView rest = lb->second;
        if (rest.size() < 4) return std::nullopt;
        c.sb0 = sb->first;
        c.lb0 = lb->first;
        c.ws0 = rest[0] >> 4;
        c.wl0 = rest[0] & 0x0F;
        c.m = rest[1];
        c.l = rest[2];
        c.x = rest[3] >> 4;
        c.y = rest[3] & 0x0F;
        // These limits match what choose_cost produces: offsets below 2^32 and R at most
        // MAX_HEADER.
        if (c.m > 32 || c.l > 32 || c.header_bits() > MAX_HEADER) return std::nullopt;
        return std::pair{std::move(c), rest.subspan(4)};
    }
    if (bytes[0] == 1) {
        if (bytes.size() < 4) return std::nullopt;
        c.kind = Kind::Table;
        c.bits = bytes[1];
        if (c.bits < 1 || c.bits > MAX_TABLE_BITS) return std::nullopt;
        const std::size_t count = blob::get_u16(bytes.data() + 2);
        // The count must leave the all-ones index free for the escape.
        if (count >= (std::size_t{1} << c.bits)) return std::nullopt;
        // The size is at least 4 here, so the subtraction cannot wrap.
        if (bytes.size() - 4 < 2 * count) return std::nullopt;
        c.pairs.reserve(count);
        for (std::size_t i = 0; i < count; ++i) c.pairs.push_back(blob::get_u16(bytes.data() + 4 + 2 * i));
        return std::pair{std::move(c), bytes.subspan(4 + 2 * count)};
    }
    return std::nullopt;
}

}  // namespace quembrel::paircode
