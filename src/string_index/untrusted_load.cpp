// The untrusted load: a stranger's transducer checked as a graph before any
// query can reach it. Pass A walks the reachable nodes from the root down,
// proving each fits its bytes, points strictly below itself and spells UTF-8;
// pass B climbs back up counting keys, proving every output is a rank. Both
// are linear in nodes and transitions, never in the keys they spell. Bytes in
// the builder's own layout are first offered to two leaner sweeps (Sweeps,
// below) that can only vouch for a sound blob; anything else, and anything
// they cannot vouch for, takes the two passes, whose first failure is the one
// reported.
#include "string_index/fst_bounds.hpp"
#include "string_index/fst_walk.hpp"
#include "string_index/string_index.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace quembrel {

namespace {

// The UTF-8 well-formedness automaton: the state after byte b in state s, or
// -1 when s does not allow b. States: 0 a character boundary; 1 one
// continuation to come; 2 after 0xE0; 3 two to come; 4 after 0xED; 5 after
// 0xF0; 6 after 0xF1-0xF3; 7 after 0xF4.
constexpr int utf8_step(int s, std::uint8_t b) noexcept {
    const auto in = [b](unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    switch (s) {
        case 0:
            if (b <= 0x7F) return 0;
            if (in(0xC2, 0xDF)) return 1;
            if (b == 0xE0) return 2;
            if (in(0xE1, 0xEC) || in(0xEE, 0xEF)) return 3;
            if (b == 0xED) return 4;
            if (b == 0xF0) return 5;
            if (in(0xF1, 0xF3)) return 6;
            if (b == 0xF4) return 7;
            return -1;
        case 1: return in(0x80, 0xBF) ? 0 : -1;
        case 2: return in(0xA0, 0xBF) ? 1 : -1;
        case 3: return in(0x80, 0xBF) ? 1 : -1;
        case 4: return in(0x80, 0x9F) ? 1 : -1;
        case 5: return in(0x90, 0xBF) ? 3 : -1;
        case 6: return in(0x80, 0xBF) ? 3 : -1;
        case 7: return in(0x80, 0x8F) ? 3 : -1;
        default: return -1;
    }
}

// The set bits of a word, without a call: the build targets processors that
// may lack a population-count instruction, and a rank is taken per transition.
inline std::uint64_t ones(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (x * 0x0101010101010101ULL) >> 56;
}

// The reached addresses in ascending order, and the dense index of each.
class Reached {
public:
    explicit Reached(const std::vector<std::uint8_t>& states)
        : bits_(states.size() / 64 + 1, 0), before_(states.size() / 64 + 2, 0) {
        for (std::size_t a = 0; a < states.size(); ++a) {
            if (states[a] != 0) bits_[a / 64] |= std::uint64_t{1} << (a % 64);
        }
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            before_[w + 1] = before_[w] + ones(bits_[w]);
        }
    }
    std::uint64_t count() const noexcept { return before_.back(); }
    // The dense index of a reached address.
    std::uint64_t rank1(std::uint64_t a) const noexcept {
        const std::uint64_t below = bits_[a / 64] & ((std::uint64_t{1} << (a % 64)) - 1);
        return before_[a / 64] + ones(below);
    }
    // Calls f(address) for each reached address, ascending (its dense index
    // is the count of calls before it); stops at the first message f returns.
    template <class F>
    const char* each_ascending(F&& f) const {
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
                if (const char* e = f(w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)))) return e;
            }
        }
        return nullptr;
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint64_t> before_;
};

}  // namespace

namespace {

// The two passes over a transducer's reached nodes; each returns the first
// failure's message, or none. Every node is read as the node decoder reads
// it, without its record; the one-transition node to the node just below,
// most of a large transducer, takes a short road of its own.
class Passes {
public:
    explicit Passes(const vandrel::Fst& fst)
        : d_(fst.bytes().data()),
          len_(fst.size()),
          version_(fst.version()),
          threshold_(fst.version() < 2 ? StringIndex::NO_INDEX_THRESHOLD : vandrel::INDEX_ABOVE),
          root_(fst.root_address()) {}

    // Pass A, top-down: a node's ways in all point from above it, so each
    // reached node is visited once, after every state it can be in is known.
    // Leaves the UTF-8 states each reached node can be entered in.
    const char* states(std::vector<std::uint8_t>& states) const {
        states.assign(root_ + 1, 0);
        states[root_] = 1;
        for (std::uint64_t a = root_ + 1; a-- > 0;) {
            const std::uint8_t set = states[a];
            if (set == 0) continue;
            if (a == vandrel::EMPTY_ADDRESS) {  // final, with nothing below
                if (set != 1) return string_index::ENDS_INSIDE_CHARACTER;
                continue;
            }
            const std::uint8_t state = d_[a];
            if (state >= vandrel::STATE_ONE_NEXT) {
                const std::uint8_t low = state & 0x3F;
                if (low == 0 && a < 2) return string_index::NODE_DOES_NOT_FIT;
                const std::uint8_t input = low != 0 ? vandrel::COMMON_INPUT_BYTES[low] : d_[a - 1];
                if (const char* e = enter(states, set, input, (low != 0 ? a : a - 1) - 1)) return e;
                continue;
            }
            if (!fst_bounds::node_fits({d_, len_}, version_, a)) return string_index::NODE_DOES_NOT_FIT;
            if (final_of(a).first && set != 1) return string_index::ENDS_INSIDE_CHARACTER;
            if (const char* e = each_transition(a, [&](std::uint64_t, std::uint8_t input, fst_walk::Arc t) -> const char* {
                    if (t.target >= a) return string_index::NOT_BELOW;
                    return enter(states, set, input, t.target);
                })) {
                return e;
            }
        }
        return nullptr;
    }

    // Pass B, bottom-up: every node's key count from those of its targets,
    // which lie below and so are known; the root's count.
    const char* count(const Reached& reached, std::uint64_t& root_count) const {
        std::vector<std::uint64_t> counts(reached.count(), 0);
        std::uint64_t rank = 0;                        // the dense index of the node at hand
        std::uint64_t previous = ~std::uint64_t{0};    // the node visited before it
        const auto count_of = [&](std::uint64_t target) {
            return target == previous ? counts[rank - 1] : counts[reached.rank1(target)];
        };
        const char* failed = reached.each_ascending([&](std::uint64_t a) -> const char* {
            std::uint64_t r;
            const std::uint8_t state = a == vandrel::EMPTY_ADDRESS ? 0 : d_[a];
            if (state >= vandrel::STATE_ONE_NEXT) {  // not final, output 0: the target's count
                const std::uint8_t low = state & 0x3F;
                r = count_of((low != 0 ? a : a - 1) - 1);
            } else {
                const auto [final, final_output] = final_of(a);
                if (final && final_output != 0) return string_index::VALUE_NOT_RANK;
                r = final ? 1 : 0;
                if (a != vandrel::EMPTY_ADDRESS) {
                    std::uint8_t before = 0;
                    const char* e = each_transition(a, [&](std::uint64_t i, std::uint8_t input, fst_walk::Arc t) -> const char* {
                        if (i > 0 && input <= before) return string_index::NOT_INCREASING;
                        before = input;
                        if (t.output != r) return string_index::VALUE_NOT_RANK;
                        if (__builtin_add_overflow(r, count_of(t.target), &r)) return string_index::COUNT_OVERFLOWS;
                        return nullptr;
                    });
                    if (e) return e;
                }
            }
            counts[rank++] = r;
            previous = a;
            return nullptr;
        });
        if (failed) return failed;
        root_count = counts[reached.rank1(root_)];
        return nullptr;
    }

private:
    // The states a target can be entered in, after `input` from those of `set`.
    static const char* enter(std::vector<std::uint8_t>& states, std::uint8_t set, std::uint8_t input, std::uint64_t target) {
        if (set == 1 && input < 0x80) {  // ASCII at a character boundary stays there
            states[target] |= 1;
            return nullptr;
        }
        for (std::uint8_t rest = set; rest != 0; rest &= static_cast<std::uint8_t>(rest - 1)) {
            const int next = utf8_step(std::countr_zero(rest), input);
            if (next < 0) return string_index::NOT_UTF8;
            states[target] |= static_cast<std::uint8_t>(1u << next);
        }
        return nullptr;
    }

    // Whether the node at a is final, and its final output.
    std::pair<bool, std::uint64_t> final_of(std::uint64_t a) const {
        if (a == vandrel::EMPTY_ADDRESS) return {true, 0};
        const std::uint8_t state = d_[a];
        if (state >= vandrel::STATE_ONE || !(state & vandrel::STATE_FINAL)) return {false, 0};
        const fst_walk::Many m = fst_walk::many_at(d_, a, state, threshold_);
        return {true, vandrel::read_packed(d_, len_, m.base, m.osize)};
    }

    // f(i, input, (target, output)) for each transition of the node at a
    // (not 0, proved to fit), in order, up to the first message it returns.
    template <class F>
    const char* each_transition(std::uint64_t a, F&& f) const {
        const std::uint8_t state = d_[a];
        if (state >= vandrel::STATE_ONE) {
            std::uint8_t input;
            const fst_walk::Arc arc = fst_walk::single_of(d_, len_, a, state, input);
            return f(std::uint64_t{0}, input, arc);
        }
        const fst_walk::Many m = fst_walk::many_at(d_, a, state, threshold_);
        const std::uint64_t inputs = m.pack - m.index;
        for (std::uint64_t i = 0; i < m.count; ++i) {
            const fst_walk::Arc arc = fst_walk::arc_at(d_, len_, inputs, m.count, m.base, m.tsize, m.osize, i);
            if (const char* e = f(i, d_[inputs - 1 - i], arc)) return e;
        }
        return nullptr;
    }

    const std::uint8_t* d_;
    std::size_t len_;
    std::uint64_t version_;
    std::uint64_t threshold_;
    std::uint64_t root_;
};

}  // namespace

namespace {

// The states, as a set, in which byte b may be taken so that the state after
// it lies in a given set: ENTRY.sets[ENTRY.cls[b]][set]. Bytes that every
// state treats alike share a class, which keeps the table in a few cache lines.
struct EntryStates {
    std::array<std::uint8_t, 256> cls{};
    std::array<std::array<std::uint8_t, 256>, 16> sets{};
};

constexpr EntryStates make_entry_states() {
    EntryStates e{};
    std::array<std::array<int, 8>, 16> after{};  // by class: the state after its bytes, from each state
    unsigned classes = 0;
    for (unsigned b = 0; b < 256; ++b) {
        std::array<int, 8> row{};
        for (int s = 0; s < 8; ++s) row[s] = utf8_step(s, static_cast<std::uint8_t>(b));
        unsigned c = 0;
        while (c < classes && after[c] != row) ++c;
        if (c == classes) after[classes++] = row;  // past 16 classes this fails to compile
        e.cls[b] = static_cast<std::uint8_t>(c);
    }
    for (unsigned c = 0; c < classes; ++c) {
        for (unsigned set = 0; set < 256; ++set) {
            unsigned in = 0;
            for (int s = 0; s < 8; ++s) {
                const int next = after[c][s];
                if (next >= 0 && ((set >> next) & 1) != 0) in |= 1u << s;
            }
            e.sets[c][set] = static_cast<std::uint8_t>(in);
        }
    }
    return e;
}

constexpr EntryStates ENTRY = make_entry_states();

static_assert(
    [] {
        for (const char c : vandrel::COMMON_INPUTS) {
            if (static_cast<std::uint8_t>(c) >= 0x80) return false;
        }
        return true;
    }(),
    "the sweep up takes a one-byte node's input, always a common one, for ASCII");

// The layout the builder writes, proved in two straight sweeps with no table
// the size of the bytes: its nodes side by side from the header's end up to
// the root, and every target address 0 or one of them. The sweep down from
// the root finds each node and proves it fits and points below itself; the
// sweep back up takes each node's key count and proves its outputs are ranks,
// and, bottom-up rather than top-down, the UTF-8 states a node can be entered
// in with every key below it well-formed: the root must admit the character
// boundary. A node whose target is the node just below (most of them) hands
// its figures on in a register; only the others are stored, densely by rank.
// This proves that the two passes would find nothing, never that they would:
// any blob it cannot vouch for goes to them, so their first failure is still
// the one reported.
class Sweeps {
public:
    explicit Sweeps(const vandrel::Fst& fst)
        : d_(fst.bytes().data()),
          len_(fst.size()),
          threshold_(fst.version() < 2 ? StringIndex::NO_INDEX_THRESHOLD : vandrel::INDEX_ABOVE),
          root_(fst.root_address()),
          keys_(fst.len()) {}

    // True when every check of the two passes, and the key count, would pass.
    bool prove() {
        // Eight-byte reads anywhere at or below the root stay inside the bytes.
        if (root_ < FIRST || root_ >= len_ || len_ - root_ <= 8 || keys_ > COUNT) return false;
        const std::size_t words = static_cast<std::size_t>(root_ / 64 + 1);
        starts_.assign(words, 0);
        needed_.assign(words, Ranked{});
        if (!down()) return false;
        std::uint64_t stored = 0;
        for (std::size_t w = 0; w < words; ++w) {
            if ((needed_[w].bits & ~starts_[w]) != 0) return false;  // a target inside some node
            needed_[w].before = stored;
            stored += ones(needed_[w].bits);
        }
        stored_ = std::make_unique_for_overwrite<std::uint64_t[]>(stored);
        return up();
    }

private:
    static constexpr std::uint64_t FIRST = vandrel::HEADER_BYTES;  // the lowest node's lowest byte
    static constexpr std::uint64_t COUNT = (std::uint64_t{1} << 56) - 1;
    // A node's figures in one word: its key count, and above it the set of
    // UTF-8 states it may be entered in.
    static constexpr std::uint64_t AT_BOUNDARY = std::uint64_t{1} << 56;
    static constexpr std::uint64_t EMPTY_FIGURES = 1 | AT_BOUNDARY;  // final, at a boundary only
    static constexpr std::array<std::uint64_t, 9> MASK = {0,           0xFF,         0xFFFF,         0xFFFFFF,
                                                          0xFFFFFFFF,  0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF,
                                                          ~std::uint64_t{0}};

    struct Ranked {
        std::uint64_t bits = 0;    // nodes some target names other than from just above
        std::uint64_t before = 0;  // such nodes in earlier words
    };

    static std::uint64_t bit(std::uint64_t a) noexcept { return std::uint64_t{1} << (a % 64); }
    // The little-endian integer of width bytes (0 to 8) at pos, at or below the root.
    std::uint64_t le(std::uint64_t pos, unsigned width) const noexcept {
        std::uint64_t v;
        std::memcpy(&v, d_ + pos, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return v & MASK[width];
    }

    // From the root down, node by node to the header's end: each fits, each
    // transition's target is address 0 or lies in the chain (checked once the
    // chain is known), and the node just below is where its base says.
    bool down() {
        std::uint64_t a = root_;
        std::size_t w = static_cast<std::size_t>(a / 64);
        std::uint64_t word = 0;  // the start bits of word w, gathered in a register
        for (;;) {
            if (a / 64 != w) {
                starts_[w] = word;
                w = static_cast<std::size_t>(a / 64);
                word = 0;
            }
            word |= bit(a);
            const std::uint8_t s = d_[a];
            if (s > vandrel::STATE_ONE_NEXT) {  // one byte, to the node just below
                if (a <= FIRST) return false;
                --a;
                continue;
            }
            const std::uint64_t h = (s & 0x3F) != 0 ? 1 : 2;
            std::uint64_t base;
            if (s >= vandrel::STATE_ONE_NEXT) {
                base = a + 1 - h;
                if (base <= FIRST) return false;  // its target would be the header
            } else {
                const std::uint8_t pack = d_[a - h];
                const unsigned t = pack >> 4;
                const unsigned o = pack & 0x0F;
                if (t == 0 || t > 8 || o > 8) return false;
                std::uint64_t n = 1;
                std::uint64_t span = h + t + o;
                std::uint64_t first = a - h - t;  // the first delta
                if (s < vandrel::STATE_ONE) {
                    n = s & 0x3F;
                    if (n == 0) n = d_[a - 1] == 1 ? 256 : d_[a - 1];
                    if (n == 0) return false;
                    const std::uint64_t x = n > threshold_ ? vandrel::INDEX_BYTES : 0;
                    const std::uint64_t f = (s & vandrel::STATE_FINAL) != 0 ? o : 0;
                    span = h + x + f + n * (1 + t + o);
                    first = a - h - x - n - t;
                }
                if (span > a - FIRST) return false;
                base = a - span;
                for (std::uint64_t i = 0; i < n; ++i) {
                    const std::uint64_t delta = le(first - i * t, t);
                    if (delta > base) return false;
                    if (delta <= 1) continue;  // address 0, or the node just below
                    const std::uint64_t target = base - delta;
                    if (target < FIRST) return false;
                    needed_[target / 64].bits |= bit(target);
                }
            }
            if (base == FIRST) {
                starts_[w] = word;
                return true;
            }
            a = base - 1;
        }
    }

    // The figures of a target, `delta` below a node's base; `below` are those
    // of the node just below that base.
    std::uint64_t figures_of(std::uint64_t base, std::uint64_t delta, std::uint64_t below) const noexcept {
        if (delta == 0) return EMPTY_FIGURES;
        if (delta == 1) return below;
        const std::uint64_t t = base - delta;
        const Ranked& r = needed_[t / 64];
        return stored_[r.before + ones(r.bits & (bit(t) - 1))];
    }

    static std::uint8_t entered(std::uint8_t input, std::uint64_t figures) noexcept {
        if (input < 0x80) return static_cast<std::uint8_t>(figures >> 56 & 1);  // a boundary to a boundary
        return ENTRY.sets[ENTRY.cls[input]][figures >> 56];
    }

    // Up from the header's end, node by node: counts, ranks, inputs in
    // increasing order and the UTF-8 states, then the root's against the footer.
    bool up() {
        std::uint64_t stored = 0;
        std::uint64_t below = 0;  // the figures of the node just below
        for (std::size_t w = FIRST / 64; w < starts_.size(); ++w) {
            const std::uint64_t needed = needed_[w].bits;
            for (std::uint64_t word = starts_[w]; word != 0; word &= word - 1) {
                const std::uint64_t a = w * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
                std::uint64_t figures;
                if (d_[a] > vandrel::STATE_ONE_NEXT) {  // one byte: a common input, all ASCII
                    figures = below & (COUNT | AT_BOUNDARY);
                } else if (!figures_at(a, below, figures)) {
                    return false;
                }
                if ((needed & bit(a)) != 0) stored_[stored++] = figures;
                below = figures;
            }
        }
        return (below >> 56 & 1) != 0 && (below & COUNT) == keys_;
    }

    bool figures_at(std::uint64_t a, std::uint64_t below, std::uint64_t& figures) const noexcept {
        const std::uint8_t s = d_[a];
        const std::uint8_t low = s & 0x3F;
        const std::uint64_t h = low != 0 ? 1 : 2;
        if (s >= vandrel::STATE_ONE) {  // never final; its output must be 0
            const std::uint8_t input = low != 0 ? vandrel::COMMON_INPUT_BYTES[low] : d_[a - 1];
            std::uint64_t target = below;
            if (s < vandrel::STATE_ONE_NEXT) {
                const std::uint8_t pack = d_[a - h];
                const unsigned t = pack >> 4;
                const unsigned o = pack & 0x0F;
                const std::uint64_t base = a - h - t - o;
                if (le(base, o) != 0) return false;
                target = figures_of(base, le(a - h - t, t), below);
            }
            figures = (target & COUNT) | std::uint64_t{entered(input, target)} << 56;
            return true;
        }
        const std::uint8_t pack = d_[a - h];
        const unsigned t = pack >> 4;
        const unsigned o = pack & 0x0F;
        const std::uint64_t n = low != 0 ? low : (d_[a - 1] == 1 ? 256 : d_[a - 1]);
        const bool final = (s & vandrel::STATE_FINAL) != 0;
        const std::uint64_t inputs = a - h - (n > threshold_ ? vandrel::INDEX_BYTES : 0);
        const std::uint64_t codes = inputs - n;
        const std::uint64_t outs = codes - n * t;
        const std::uint64_t base = outs - n * o - (final ? o : 0);
        if (final && le(base, o) != 0) return false;
        std::uint64_t count = final ? 1 : 0;
        std::uint8_t states = final ? 1 : 0xFF;
        int before = -1;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t input = d_[inputs - 1 - i];
            if (static_cast<int>(input) <= before) return false;
            before = input;
            if (le(outs - (i + 1) * o, o) != count) return false;
            const std::uint64_t target = figures_of(base, le(codes - (i + 1) * t, t), below);
            count += target & COUNT;
            if (count > keys_) return false;
            states &= entered(input, target);
        }
        figures = count | std::uint64_t{states} << 56;
        return true;
    }

    const std::uint8_t* d_;
    std::size_t len_;
    std::uint64_t threshold_;
    std::uint64_t root_;
    std::uint64_t keys_;
    std::vector<std::uint64_t> starts_;  // each node's state byte
    std::vector<Ranked> needed_;
    std::unique_ptr<std::uint64_t[]> stored_;  // figures of the needed nodes, ascending
};

}  // namespace

Status StringIndex::validate(const vandrel::Fst& fst) {
    if (Sweeps(fst).prove()) return fst.verify();
    const Passes passes(fst);
    std::uint64_t root_count = 0;
    {
        std::vector<std::uint8_t> states;
        if (const char* e = passes.states(states)) return IndexError::format(e);
        const Reached reached(states);
        std::vector<std::uint8_t>().swap(states);
        if (const char* e = passes.count(reached, root_count)) return IndexError::format(e);
    }
    if (root_count != fst.len()) return IndexError::format(string_index::COUNT_DIFFERS);
    return fst.verify();
}

Result<StringIndex> StringIndex::from_shared_untrusted(SharedBytes bytes) {
    QM_TRY_ASSIGN(StringIndex index, from_shared(std::move(bytes), false));
    const vandrel::Fst& fst = index.transducer();
    if (fst.size() < vandrel::MIN_BYTES || fst.root_address() >= fst.size()) {
        return IndexError::format(string_index::ROOT_OUTSIDE);
    }
    try {
        QM_TRY(validate(fst));
    } catch (const InternalFailure&) {
        return IndexError::format(string_index::DECODER_FAILED);
    }
    return index;
}

Result<StringIndex> StringIndex::from_untrusted_bytes(std::span<const std::uint8_t> bytes) {
    return from_shared_untrusted(SharedBytes::copy_of(bytes));
}

Result<StringIndex> StringIndex::load_untrusted(std::string_view path) {
    QM_TRY_ASSIGN(SharedBytes bytes, blob::read_file(path));
    return from_shared_untrusted(std::move(bytes));
}

Result<StringIndex> StringIndex::load_mmap_untrusted(std::string_view path) {
    QM_TRY_ASSIGN(SharedBytes bytes, blob::map_file(path));
    return from_shared_untrusted(std::move(bytes));
}

}  // namespace quembrel
