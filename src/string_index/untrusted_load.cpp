// The untrusted load: a stranger's transducer checked as a graph before any
// query can reach it. Pass A walks the reachable nodes from the root down,
// proving each fits its bytes, points strictly below itself and spells UTF-8;
// pass B climbs back up counting keys, proving every output is a rank. Both
// are linear in nodes and transitions, never in the keys they spell.
#include "string_index/fst_bounds.hpp"
#include "string_index/fst_walk.hpp"
#include "string_index/string_index.hpp"

#include <bit>
#include <vector>

namespace quembrel {

namespace {

// The UTF-8 well-formedness automaton: the state after byte b in state s, or
// -1 when s does not allow b. States: 0 a character boundary; 1 one
// continuation to come; 2 after 0xE0; 3 two to come; 4 after 0xED; 5 after
// 0xF0; 6 after 0xF1-0xF3; 7 after 0xF4.
int utf8_step(int s, std::uint8_t b) noexcept {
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
    template <class F>
    Status each_ascending(F&& f) const {
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
                QM_TRY(f(w * 64 + static_cast<std::uint64_t>(std::countr_zero(word))));
            }
        }
        return ok_status();
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint64_t> before_;
};

}  // namespace

Status StringIndex::validate(const vandrel::Fst& fst) {
    const std::span<const std::uint8_t> bytes = fst.bytes();
    const std::uint8_t* d = bytes.data();
    const std::size_t len = bytes.size();
    const std::uint64_t threshold = fst.version() < 2 ? NO_INDEX_THRESHOLD : vandrel::INDEX_ABOVE;
    const std::uint64_t root = fst.root_address();
    // Each transition of the node at a (not 0, proved to fit) as (input, target, output), in order.
    const auto each_transition = [&](std::uint64_t a, auto&& f) -> Status {
        const std::uint8_t state = d[a];
        if (state >= vandrel::STATE_ONE) {
            std::uint8_t input;
            const fst_walk::Arc arc = fst_walk::single_of(d, len, a, state, input);
            return f(std::uint64_t{0}, input, arc);
        }
        const fst_walk::Many m = fst_walk::many_at(d, a, state, threshold);
        const std::uint64_t inputs = m.pack - m.index;
        for (std::uint64_t i = 0; i < m.count; ++i) {
            QM_TRY(f(i, d[inputs - 1 - i], fst_walk::arc_at(d, len, inputs, m.count, m.base, m.tsize, m.osize, i)));
        }
        return ok_status();
    };
    // Whether the node at a is final, and its final output.
    const auto final_of = [&](std::uint64_t a) -> std::pair<bool, std::uint64_t> {
        if (a == vandrel::EMPTY_ADDRESS) return {true, 0};
        const std::uint8_t state = d[a];
        if (state >= vandrel::STATE_ONE || !(state & vandrel::STATE_FINAL)) return {false, 0};
        const fst_walk::Many m = fst_walk::many_at(d, a, state, threshold);
        return {true, vandrel::read_packed(d, len, m.base, m.osize)};
    };
    std::uint64_t root_count = 0;
    {
        // Pass A, top-down: a node's ways in all point from above it, so each
        // reached node is visited once, after every state it can be in is known.
        std::vector<std::uint8_t> states(root + 1, 0);
        states[root] = 1;
        for (std::uint64_t a = root + 1; a-- > 0;) {
            const std::uint8_t set = states[a];
            if (set == 0) continue;
            if (a != 0 && !fst_bounds::node_fits(bytes, fst.version(), a)) {
                return IndexError::format(string_index::NODE_DOES_NOT_FIT);
            }
            if (final_of(a).first && set != 1) return IndexError::format(string_index::ENDS_INSIDE_CHARACTER);
            if (a == vandrel::EMPTY_ADDRESS) continue;
            QM_TRY(each_transition(a, [&](std::uint64_t, std::uint8_t input, fst_walk::Arc t) -> Status {
                if (t.target >= a) return IndexError::format(string_index::NOT_BELOW);
                if (set == 1 && input < 0x80) {  // ASCII at a character boundary stays there
                    states[t.target] |= 1;
                    return ok_status();
                }
                for (std::uint8_t rest = set; rest != 0; rest &= static_cast<std::uint8_t>(rest - 1)) {
                    const int next = utf8_step(std::countr_zero(rest), input);
                    if (next < 0) return IndexError::format(string_index::NOT_UTF8);
                    states[t.target] |= static_cast<std::uint8_t>(1u << next);
                }
                return ok_status();
            }));
        }
        // Pass B, bottom-up: every node's key count from those of its targets,
        // which lie below and so are known.
        const Reached reached(states);
        std::vector<std::uint8_t>().swap(states);
        std::vector<std::uint64_t> counts(reached.count(), 0);
        QM_TRY(reached.each_ascending([&](std::uint64_t a) -> Status {
            const auto [final, final_output] = final_of(a);
            if (final && final_output != 0) return IndexError::format(string_index::VALUE_NOT_RANK);
            std::uint64_t r = final ? 1 : 0;
            if (a != vandrel::EMPTY_ADDRESS) {
                std::uint8_t previous = 0;
                QM_TRY(each_transition(a, [&](std::uint64_t i, std::uint8_t input, fst_walk::Arc t) -> Status {
                    if (i > 0 && input <= previous) return IndexError::format(string_index::NOT_INCREASING);
                    previous = input;
                    if (t.output != r) return IndexError::format(string_index::VALUE_NOT_RANK);
                    if (__builtin_add_overflow(r, counts[reached.rank1(t.target)], &r)) {
                        return IndexError::format(string_index::COUNT_OVERFLOWS);
                    }
                    return ok_status();
                }));
            }
            counts[reached.rank1(a)] = r;
            return ok_status();
        }));
        root_count = counts[reached.rank1(root)];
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
