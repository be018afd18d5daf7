/*
 * Chooses and applies a fixed-width byte code. `of` ranks the bytes of a histogram by count,
 * prices every width from 1 to 8 and keeps the cheapest. `from_parts` rebuilds a stored alphabet
 * and checks it. Both fill `byte_map`, which `put` consults either to write one field for a coded
 * byte or to hand the byte to `put_escaped`; `get` reads the same field layout back.
 */
#include "dict/packed.hpp"

#include <algorithm>

#include "storage/index_error.hpp"

namespace quembrel::packed {

std::optional<Alphabet> Alphabet::of(const Histogram& counts) {
    std::vector<std::uint8_t> ranked;
    for (unsigned b = 0; b < 256; ++b)
        if (counts[b] != 0) ranked.push_back(static_cast<std::uint8_t>(b));
    if (ranked.empty()) return std::nullopt;
    // Sorting stably from ascending byte order leaves bytes with equal counts in byte order, so
    // the ranking is deterministic.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](std::uint8_t a, std::uint8_t b) { return counts[a] > counts[b]; });
    const std::size_t q = ranked.size();
    // prefix[r] = the counts of ranks below r.
    std::vector<std::uint64_t> prefix(q + 1, 0);
    for (std::size_t r = 0; r < q; ++r) prefix[r + 1] = prefix[r] + counts[ranked[r]];
    const std::uint64_t total = prefix[q];

    unsigned best_w = 0;
    std::uint64_t best_cost = 0;
    // Cost of width w. When every ranked byte fits in 2^w codes, each costs w bits. Otherwise the
    // all-ones code is an escape: the first 2^w - 1 ranks cost w bits, the next 2^w - 1 at most
    // cost 2w as extras, and the rest cost 2w plus raw_fields(w) fields. For w = 2, ranks 0 to 2
    // take 2 bits, ranks 3 to 5 take 4 and later ranks take 12. Because only a strictly lower cost
    // replaces the best, the smallest width wins ties.
    for (unsigned w = 1; w <= 8; ++w) {
        const std::size_t span = std::size_t{1} << w;
        std::uint64_t cost;
        if (q <= span) {
            cost = w * total;
        } else {
            const std::size_t k = span - 1;
            const std::size_t extra_end = std::min(q, 2 * k);
            cost = w * prefix[k] + 2 * w * (prefix[extra_end] - prefix[k]) +
                   (2 * w + w * raw_fields(w)) * (total - prefix[extra_end]);
        }
        if (best_w == 0 || cost < best_cost) {
            best_w = w;
            best_cost = cost;
        }
    }

    Alphabet a;
    a.width = static_cast<std::uint8_t>(best_w);
    a.cost = best_cost;
    const std::size_t span = std::size_t{1} << best_w;
    if (q <= span) {
        a.alphabet = ranked;
    } else {
        // Bytes ranked past the extras are in neither table, so they keep NO_CODE and are written
        // raw.
        a.alphabet.assign(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(span - 1));
        a.extras.assign(ranked.begin() + static_cast<std::ptrdiff_t>(span - 1),
                        ranked.begin() + static_cast<std::ptrdiff_t>(std::min(q, 2 * span - 2)));
    }
    a.fill_map();
    return a;
}

void Alphabet::fill_map() {
    byte_map.fill(NO_CODE);
    for (std::size_t i = 0; i < alphabet.size(); ++i) byte_map[alphabet[i]] = static_cast<std::uint16_t>(i);
    for (std::size_t j = 0; j < extras.size(); ++j) byte_map[extras[j]] = static_cast<std::uint16_t>(EXTRA_BIT | j);
}

std::optional<Alphabet> Alphabet::from_parts(unsigned width, ByteView alphabet, ByteView extras) {
    if (width < 1 || width > 8) return std::nullopt;
    const std::size_t span = std::size_t{1} << width;
    if (alphabet.empty() || alphabet.size() > span || extras.size() > span - 1) return std::nullopt;
    // Extras are allowed only when the alphabet leaves exactly the all-ones code free to serve as
    // the escape.
    if (!extras.empty() && alphabet.size() != span - 1) return std::nullopt;
    Alphabet a;
    a.width = static_cast<std::uint8_t>(width);
    a.byte_map.fill(NO_CODE);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // A byte that is already mapped appears twice. The cost field stays 0 for an alphabet
        // built this way.
        if (a.byte_map[alphabet[i]] != NO_CODE) return std::nullopt;
        a.byte_map[alphabet[i]] = static_cast<std::uint16_t>(i);
    }
    for (std::size_t j = 0; j < extras.size(); ++j) {
        if (a.byte_map[extras[j]] != NO_CODE) return std::nullopt;
        a.byte_map[extras[j]] = static_cast<std::uint16_t>(EXTRA_BIT | j);
    }
    a.alphabet.assign(alphabet.begin(), alphabet.end());
    a.extras.assign(extras.begin(), extras.end());
    return a;
}

void Alphabet::put_escaped(dict_index::BitWriter& out, std::uint8_t b) const {
    const std::uint16_t e = byte_map[b];
    QM_INVARIANT(has_extras(), "a packed alphabet without extras codes every byte it was built from");
    // Extras indices stay below 2^w - 1, so a second all-ones field can only mean a raw byte. That
    // byte follows in width-bit chunks, low bits first; width 3 gives fields at shifts 0, 3 and 6.
    out.put(all_ones(), width);
    if (e != NO_CODE) {
        out.put(e & ~EXTRA_BIT, width);
        return;
    }
    out.put(all_ones(), width);
    for (unsigned shift = 0; shift < 8; shift += width) out.put(b >> shift, width);
}

std::optional<std::uint8_t> Alphabet::get(dict_index::BitReader& in) const noexcept {
    const std::uint64_t f = in.get(width);
    if (in.exhausted()) return std::nullopt;
    // Without extras, every field value is a code, all-ones included; with extras, all-ones starts
    // an escape. A field value past the end of its table is rejected.
    if (!has_extras() || f != all_ones()) {
        if (f >= alphabet.size()) return std::nullopt;
        return alphabet[f];
    }
    const std::uint64_t g = in.get(width);
    if (in.exhausted()) return std::nullopt;
    if (g != all_ones()) {
        if (g >= extras.size()) return std::nullopt;
        return extras[g];
    }
    std::uint64_t v = 0;
    // Rebuilds the raw byte from its chunks in the order put_escaped wrote them. Exhaustion is
    // checked once, after all the reads.
    for (unsigned shift = 0; shift < 8; shift += width) v |= in.get(width) << shift;
    if (in.exhausted()) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

}  // namespace quembrel::packed
