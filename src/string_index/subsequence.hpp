// The pattern scans of a string index: lazy depth-first walks over the
// transducer with an explicit stack that yield (key, id) pairs in ascending
// byte order. One walk serves both patterns; a rule says what a path has
// matched after each byte and whether that counts.
//
// The prefix rule follows the prefix one byte per level and then takes the
// whole subtree below it; a branch off the prefix is never entered. The
// subsequence rule cuts nothing: it counts how much of the query the path has
// matched greedily, a failed byte inside a multi-byte query character
// restarting that character, so a character matches only the same character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transducer/fst.hpp"
#include "storage/utf8.hpp"

namespace quembrel::string_index {

using KeyId = std::pair<std::string, std::uint64_t>;

struct PrefixRule {
    enum class State : std::uint8_t { Mismatch, OnPath, Matched };
    struct Match {
        std::size_t matched;
        State state;
    };
    std::span<const std::uint8_t> prefix;

    Match start() const noexcept { return {0, prefix.empty() ? State::Matched : State::OnPath}; }
    Match child(Match m, std::uint8_t c) const noexcept {
        if (m.state == State::Matched) return m;
        if (m.matched < prefix.size() && prefix[m.matched] == c) {
            const std::size_t d = m.matched + 1;
            return {d, d == prefix.size() ? State::Matched : State::OnPath};
        }
        return {m.matched, State::Mismatch};
    }
    bool dead(Match m) const noexcept { return m.state == State::Mismatch; }
    bool is_match(Match m) const noexcept { return m.state == State::Matched; }
};

struct SubsequenceRule {
    using Match = std::size_t;  // query bytes matched
    std::span<const std::uint8_t> query;

    Match start() const noexcept { return 0; }
    Match child(Match h, std::uint8_t c) const noexcept {
        if (h == query.size()) return h;
        if (query[h] == c) return h + 1;
        while (h > 0 && (query[h] & 0xC0) == 0x80) --h;
        return h;
    }
    bool dead(Match) const noexcept { return false; }
    bool is_match(Match h) const noexcept { return h == query.size(); }
};

// The walk; the transducer and the pattern bytes must outlive it.
template <class Rule>
class PatternWalk {
public:
    PatternWalk(const vandrel::Fst& fst, Rule rule) : fst_(&fst), rule_(rule) {
        key_.reserve(16);
        vandrel::Node root = fst.root();
        const typename Rule::Match m = rule_.start();
        if (root.is_final() && rule_.is_match(m)) pending_root_ = root.final_output();
        stack_.push_back(Frame{std::move(root), 0, 0, m});
    }

    std::optional<KeyId> next() {
        if (pending_root_) {
            const std::uint64_t id = *pending_root_;
            pending_root_.reset();
            return KeyId{std::string(), id};
        }
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next >= top.node.len()) {
                stack_.pop_back();
                if (!stack_.empty()) key_.pop_back();
                continue;
            }
            const vandrel::Transition t = top.node.transition(top.next);
            top.next += 1;
            const typename Rule::Match m = rule_.child(top.match, t.input);
            if (rule_.dead(m)) continue;  // a branch off the prefix is not entered
            const std::uint64_t out = top.out + t.output;
            vandrel::Node target = fst_->node(t.target);
            key_.push_back(t.input);
            const bool final = target.is_final();
            const std::uint64_t final_output = target.final_output();
            stack_.push_back(Frame{std::move(target), 0, out, m});
            if (final && rule_.is_match(m)) return KeyId{utf8::to_text_lossy(key_), out + final_output};
        }
        return std::nullopt;
    }

private:
    struct Frame {
        vandrel::Node node;
        std::size_t next;
        std::uint64_t out;
        typename Rule::Match match;
    };

    const vandrel::Fst* fst_;
    Rule rule_;
    std::vector<std::uint8_t> key_;
    std::vector<Frame> stack_;
    std::optional<std::uint64_t> pending_root_;
};

using PrefixIter = PatternWalk<PrefixRule>;
using SubsequenceIter = PatternWalk<SubsequenceRule>;

// Up to `limit` pairs of a walk (all when none); a limit of 0 takes nothing.
template <class Walk>
std::vector<KeyId> take(Walk& walk, std::optional<std::uint64_t> limit) {
    std::vector<KeyId> out;
    out.reserve(4);
    while (!limit || out.size() < *limit) {
        auto p = walk.next();
        if (!p) break;
        out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace quembrel::string_index
