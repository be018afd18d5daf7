/*
 * Builds a deterministic automaton over UTF-8 bytes from character-level edit-distance rows, then
 * uses it to stream the matching keys out of a transducer. DynamicLevenshtein computes the rows,
 * and Utf8Sequences splits a scalar range into byte-range sequences of one encoded length each.
 * DfaBuilder walks the reachable rows depth-first and interns each row as a state in a hash map.
 * Each state first gets mismatch edges that cover every scalar, and the query characters then
 * overwrite their own bytes. Building fails as soon as the state table passes its limit or the
 * interned rows pass the memory budget.
 */
#include "transducer/levenshtein.hpp"

#include <algorithm>
#include <unordered_map>

#include "storage/utf8.hpp"

namespace quembrel::vandrel {

// ---- rows -----------------------------------------------------------------------

DynamicLevenshtein::Row DynamicLevenshtein::start() const {
    // Entry j is the cost of inserting the query's first j characters into empty input; for query
    // "ab" the row is [0, 1, 2].
    Row row(query_.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
    return row;
}

DynamicLevenshtein::Row DynamicLevenshtein::accept(const Row& row, std::optional<char32_t> c) const {
    Row next(row.size());
    // Entry 0 only grows and takes no cap, so the start row, which has 0 there, is never produced
    // again.
    next[0] = row[0] + 1;
    const std::uint64_t cap = dist_ + 1;
    for (std::size_t j = 1; j < row.size(); ++j) {
        // An absent character costs 1 at every position, so every character not in the query
        // yields this same row and shares one mismatch state.
        const std::uint64_t cost = (c && *c == query_[j - 1]) ? 0 : 1;
        // Entries from 1 on are capped at dist + 1, so rows that differ only in hopeless values
        // become one state. With query "ab", dist 1, row [0, 1, 2] and c = 'a': next[1] = min(2,
        // 2, 0, 2) = 0 and next[2] = min(1, 3, 2, 2) = 1, which gives [1, 0, 1].
        next[j] = std::min({next[j - 1] + 1, row[j] + 1, row[j - 1] + cost, cap});
    }
    return next;
}

bool DynamicLevenshtein::can_match(const Row& row) const noexcept {
    // Each entry is at least the minimum of the previous row, so the minimum never falls again;
    // once it passes dist, no further input can match.
    return !row.empty() && *std::min_element(row.begin(), row.end()) <= dist_;
}

// ---- UTF-8 sequences ----------------------------------------------------------------

std::optional<Utf8Sequences::Sequence> Utf8Sequences::next() {
    // The stack holds the unsplit remainders with higher values pushed first, so sequences come
    // out in ascending order.
    while (!stack_.empty()) {
        Scalars r = stack_.back();
        stack_.pop_back();
        for (;;) {
            // Cuts the surrogate block out: the part above it is pushed for later and the part
            // below it is kept. For 0..0x10FFFF this pushes 0xE000..0x10FFFF and keeps 0..0xD7FF.
            if (r.start < 0xE000 && r.end > 0xD7FF) {
                stack_.push_back({0xE000, r.end});
                r.end = 0xD7FF;
            }
            // Start passes end when the piece lay wholly inside the surrogates, and such a piece
            // is dropped.
            if (r.start > r.end) break;
            bool split = false;
            // Splits at the last scalar of each encoded length (1, 2 and 3 bytes), so one piece
            // never mixes lengths.
            for (const char32_t limit : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
                if (r.start <= limit && limit < r.end) {
                    stack_.push_back({limit + 1, r.end});
                    r.end = limit;
                    split = true;
                    break;
                }
            }
            if (split) continue;
            if (r.end <= 0x7F) {
                Sequence s;
                s.ranges[0] = {static_cast<std::uint8_t>(r.start), static_cast<std::uint8_t>(r.end)};
                s.len = 1;
                return s;
            }
            // Each mask covers the payload of the last 1, 2 or 3 continuation bytes. Where the
            // ends differ above a mask, a partial block at either end is split off, until every
            // byte position can range on its own.
            for (const char32_t m : {char32_t{0x3F}, char32_t{0xFFF}, char32_t{0x3FFFF}}) {
                if ((r.start & ~m) == (r.end & ~m)) continue;
                if ((r.start & m) != 0) {
                    stack_.push_back({(r.start | m) + 1, r.end});
                    r.end = r.start | m;
                    split = true;
                    break;
                }
                if ((r.end & m) != m) {
                    stack_.push_back({r.end & ~m, r.end});
                    r.end = (r.end & ~m) - 1;
                    split = true;
                    break;
                }
            }
            if (split) continue;
            // For 0x80..0x7FF no cut is needed, and this yields the sequence [C2..DF][80..BF].
            std::uint8_t a[4], b[4];
            const std::size_t n = utf8::encode(r.start, a);
            const std::size_t n2 = utf8::encode(r.end, b);
            QM_INVARIANT(n == n2, "a split scalar range encodes in one length");
            Sequence s;
            for (std::size_t i = 0; i < n; ++i) s.ranges[i] = {a[i], b[i]};
            s.len = n;
            return s;
        }
    }
    return std::nullopt;
}

// ---- the automaton builder ------------------------------------------------------------

namespace {

// Mixes each row entry in by xor and multiply, then folds the high bits into the low ones before
// the result is narrowed to size_t.
struct RowHash {
    std::size_t operator()(const DynamicLevenshtein::Row& row) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (const std::uint64_t v : row) h = (h ^ v) * 0x100000001b3ULL;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

std::string state_limit_text() {
    return "Levenshtein automaton exceeds size limit of " + std::to_string(LEVENSHTEIN_STATE_LIMIT) + " states";
}

std::string memory_budget_text() {
    return "Levenshtein automaton exceeds its memory budget of " + std::to_string(LEVENSHTEIN_MEMORY_BUDGET) +
           " bytes";
}

// The mismatch paths: every scalar value, in the sequences that encode them.
const std::vector<Utf8Sequences::Sequence>& all_scalars() {
    // Computed once on first use, as a function-local static.
    static const std::vector<Utf8Sequences::Sequence> sequences = [] {
        std::vector<Utf8Sequences::Sequence> out;
        Utf8Sequences gen(0, 0x10FFFF);
        while (auto s = gen.next()) out.push_back(*s);
        return out;
    }();
    return sequences;
}

}  // namespace

// Holds the interned rows, the growing state table and the bytes counted against the memory
// budget. One instance serves one build.
class DfaBuilder {
public:
    using Row = DynamicLevenshtein::Row;
    using State = Levenshtein::State;

    explicit DfaBuilder(DynamicLevenshtein lev) : lev_(std::move(lev)) { states_.reserve(16); }

    Result<Levenshtein> build() {
        struct Pending {
            const Row* row;
            State state;
        };
        std::vector<Pending> stack;
        std::vector<bool> queued;
        // The cache is empty here, so the start row becomes state 0, which is the state
        // Levenshtein::start returns.
        QM_TRY_ASSIGN(const auto first, cached(lev_.start()));
        QM_INVARIANT(first.has_value(), "the start row can match");
        stack.push_back({first->row, first->state});
        const auto& query = lev_.query();
        std::vector<char32_t> seen;  // query characters handled from the current row
        // Maps the byte prefixes already copied for the current row state to their copies, so
        // query characters that share leading bytes reuse one copy.
        std::unordered_map<std::uint32_t, State> copies;
        auto enqueue = [&](const Hit& hit) {
            // The state table grows between calls, intermediate states included, so the flags are
            // widened to its size before indexing.
            if (hit.state >= queued.size()) queued.resize(states_.size(), false);
            if (!queued[hit.state]) {
                queued[hit.state] = true;
                stack.push_back({hit.row, hit.state});
            }
        };
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            const Row& r = *p.row;
            // The mismatch edges must come first, because add_character copies the intermediate
            // states they create and then overwrites single bytes.
            QM_TRY_ASSIGN(const auto mismatch, cached(lev_.accept(r, std::nullopt)));
            if (mismatch) {
                add_all_scalars(p.state, mismatch->state);
                QM_TRY(check_states());
                enqueue(*mismatch);
            }
            seen.clear();
            copies.clear();
            for (std::size_t i = 0; i < query.size(); ++i) {
                // When the character matches only at positions whose entry is already above dist,
                // it gives the mismatch row, since the cap dist + 1 is no larger than that entry.
                // Its bytes then stay on the mismatch path.
                if (r[i] > lev_.dist()) continue;
                const char32_t c = query[i];
                // The next row depends on the character alone, not on its position.
                if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
                seen.push_back(c);
                QM_TRY_ASSIGN(const auto hit, cached(lev_.accept(r, c)));
                // If the character's own row cannot match, the mismatch row, whose entries are no
                // smaller, cannot either, so the character's bytes stay rejected.
                if (!hit) continue;
                add_character(p.state, hit->state, c, copies);
                QM_TRY(check_states());
                enqueue(*hit);
            }
        }
        Levenshtein out;
        out.states_ = std::move(states_);
        return out;
    }

private:
    struct Hit {
        const Row* row;  // the cached copy
        State state;
        bool is_new;
    };

    // The state of a row that can still match, made when the row is new.
    Result<std::optional<Hit>> cached(Row row) {
        if (!lev_.can_match(row)) return std::optional<Hit>{};
        // Elements of an unordered_map keep their address across rehashing, so the row pointer
        // stays valid as later rows are inserted.
        if (auto it = cache_.find(row); it != cache_.end()) return std::optional<Hit>{Hit{&it->first, it->second, false}};
        const std::uint64_t bytes = row.size() * sizeof(std::uint64_t);
        // Written as a subtraction so that the sum cannot wrap, since the total never exceeds the
        // budget. A 1,000-character query makes rows of 1,001 entries, which is 8,008 bytes each.
        if (bytes > LEVENSHTEIN_MEMORY_BUDGET - row_bytes_) return IndexError::automaton(memory_budget_text());
        row_bytes_ += bytes;
        const bool match = lev_.is_match(row);
        const State s = new_state();
        states_[s].is_match = match;
        auto [it, inserted] = cache_.emplace(std::move(row), s);
        return std::optional<Hit>{Hit{&it->first, s, true}};
    }

    Status check_states() const {
        // States are never removed, so failing as soon as the table passes
        // the limit ends where finishing the row would.
        if (states_.size() > LEVENSHTEIN_STATE_LIMIT) return IndexError::automaton(state_limit_text());
        return ok_status();
    }

    State new_state() {
        states_.emplace_back();
        return static_cast<State>(states_.size() - 1);
    }

    void add_range(State from, State to, Utf8Sequences::Range r, bool overwrite) {
        auto& next = states_[from].next;
        for (unsigned v = r.start; v <= r.end; ++v) {
            if (overwrite || next[v] == Levenshtein::NO_STATE) next[v] = to;
        }
    }

    // Every character from `from` to `to`, through fresh intermediate states.
    void add_all_scalars(State from, State to) {
        // Each call makes fresh intermediate states, one fewer than the sequence length for each
        // sequence, and one-byte sequences go straight to the target.
        for (const auto& seq : all_scalars()) {
            State f = from;
            for (std::size_t k = 0; k + 1 < seq.len; ++k) {
                const State mid = new_state();
                add_range(f, mid, seq.ranges[k], false);
                f = mid;
            }
            add_range(f, to, seq.ranges[seq.len - 1], false);
        }
    }

    // The path of one query character from `from` to `to`. Each leading-byte
    // prefix gets its own intermediate state per row state, a copy of the one
    // the mismatch paths had there, so the characters that share the prefix
    // keep their way to wherever they led.
    void add_character(State from, State to, char32_t c, std::unordered_map<std::uint32_t, State>& copies) {
        std::uint8_t b[4];
        const std::size_t n = utf8::encode(c, b);
        State f = from;
        std::uint32_t prefix = 0;
        for (std::size_t k = 0; k + 1 < n; ++k) {
            // The key keeps up to three prefix bytes in its low 24 bits and the depth in the top
            // byte, so prefixes of different lengths never collide.
            prefix = (prefix << 8) | b[k];
            const std::uint32_t key = prefix | static_cast<std::uint32_t>(k + 1) << 24;
            if (auto it = copies.find(key); it != copies.end()) {
                f = it->second;
                continue;
            }
            // For U+00E9 (C3 A9), the state after C3 on the mismatch path is copied, so every
            // other continuation byte still reaches the mismatch row. A9 is then redirected, and
            // U+00E8 (C3 A8) from the same row reuses the copy.
            const State old = states_[f].next[b[k]];
            const State mid = new_state();
            // With no mismatch path the copy keeps an all-rejecting table.
            if (old != Levenshtein::NO_STATE) states_[mid].next = states_[old].next;
            states_[f].next[b[k]] = mid;
            copies.emplace(key, mid);
            f = mid;
        }
        states_[f].next[b[n - 1]] = to;
    }

    DynamicLevenshtein lev_;
    std::vector<Levenshtein::DfaState> states_;
    std::unordered_map<Row, State, RowHash> cache_{1024};
    std::uint64_t row_bytes_ = 0;
};

Result<Levenshtein> Levenshtein::build(std::string_view query, std::uint32_t max_distance) {
    DfaBuilder builder(DynamicLevenshtein(utf8::decode_lossy(query), max_distance));
    return builder.build();
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> fuzzy_search(const Fst& fst, std::string_view query,
                                                                         std::uint32_t max_distance,
                                                                         std::optional<std::uint64_t> limit) {
    QM_TRY_ASSIGN(const Levenshtein aut, Levenshtein::build(query, max_distance));
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(4);
    // Returns only after the build, so a failed build still reports its error.
    if (limit && *limit == 0) return out;
    auto stream = StreamBuilder(fst).with_automaton(aut);
    // Keys come out in the stream's order, and reading stops once limit items are collected.
    while (!limit || out.size() < *limit) {
        auto item = stream.next();
        if (!item) break;
        out.emplace_back(utf8::to_text_lossy(item->key), item->value);
    }
    return out;
}

}  // namespace quembrel::vandrel
