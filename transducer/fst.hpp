// An opened transducer and its ordered streams.
//
// Opening reads only the header and the footer (36 bytes whatever the size),
// so a memory-mapped transducer is ready at once; nodes are decoded on demand
// (node.hpp), every read bounds-checked. A stream walks the keys between two
// bounds in ascending byte order, depth first, taking transitions in input
// order; an automaton, when given, prunes every branch it can no longer accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/blob.hpp"
#include "storage/index_error.hpp"
#include "transducer/format.hpp"
#include "transducer/node.hpp"

namespace quembrel::vandrel {

class Fst {
public:
    // Checks the length (at least 36 bytes), the version (1 to 3) and a root
    // address of 0 (only the 36-byte version 3 transducer of the empty key);
    // nothing else. The root address is not checked against the length.
    static Result<Fst> open(SharedBytes bytes);

    const SharedBytes& data() const noexcept { return data_; }
    std::span<const std::uint8_t> bytes() const noexcept { return data_.bytes(); }
    std::size_t size() const noexcept { return data_.size(); }
    std::uint64_t version() const noexcept { return version_; }
    std::uint64_t root_address() const noexcept { return root_; }
    std::uint64_t type() const noexcept { return type_; }
    // The key count the footer records.
    std::uint64_t len() const noexcept { return len_; }
    // The stored masked CRC-32C (version 3 only).
    std::optional<std::uint32_t> checksum() const noexcept { return checksum_; }

    Node node(std::uint64_t address) const { return Node::decode(data_.bytes(), version_, address); }
    Node root() const { return node(root_); }

    // NoChecksum before version 3; ChecksumDiffers (stored, computed) when the
    // masked CRC-32C of every byte before the checksum differs.
    Status verify() const;

    // The value of a key: the outputs along its path plus the final output.
    std::optional<std::uint64_t> get(std::span<const std::uint8_t> key) const;
    std::optional<std::uint64_t> get(std::string_view key) const {
        return get({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    }

private:
    SharedBytes data_;
    std::uint64_t version_ = 0;
    std::uint64_t root_ = 0;
    std::uint64_t type_ = 0;
    std::uint64_t len_ = 0;
    std::optional<std::uint32_t> checksum_;
};

// One end of a stream.
struct Bound {
    enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
    Kind kind = Kind::Unbounded;
    std::vector<std::uint8_t> key;

    static Bound unbounded() { return {}; }
    static Bound included(std::span<const std::uint8_t> k) { return {Kind::Included, {k.begin(), k.end()}}; }
    static Bound excluded(std::span<const std::uint8_t> k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
    static Bound included(std::string_view k) { return included(as_bytes(k)); }
    static Bound excluded(std::string_view k) { return excluded(as_bytes(k)); }

    bool is_empty() const noexcept { return kind == Kind::Unbounded || key.empty(); }
    bool is_inclusive() const noexcept { return kind != Kind::Excluded; }
    // Whether a key lies past this bound taken as an upper bound.
    bool exceeded_by(std::span<const std::uint8_t> k) const noexcept;

private:
    static std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }
};

// The automaton of plain streams: accepts everything.
struct AlwaysMatch {
    struct State {};
    State start() const noexcept { return {}; }
    bool is_match(State) const noexcept { return true; }
    bool can_match(State) const noexcept { return true; }
    State accept(State, std::uint8_t) const noexcept { return {}; }
};

// A positioned stream over `fst` filtered by an automaton `A` with members
// start(), is_match(s), can_match(s) and accept(s, byte). The transducer and
// the automaton must outlive the stream.
template <class A>
class StreamWithState {
public:
    using State = typename A::State;

    struct Item {
        std::span<const std::uint8_t> key;  // valid until the next step
        std::uint64_t value;
        State state;
    };

    StreamWithState(const Fst& fst, const A& aut, Bound min, Bound max)
        : fst_(&fst), aut_(&aut), max_(std::move(max)) {
        key_.reserve(16);
        seek_min(min);
    }

    std::optional<Item> next() {
        if (empty_output_) {
            const std::uint64_t out = *empty_output_;
            empty_output_.reset();
            if (max_.exceeded_by({})) {
                stack_.clear();
                return std::nullopt;
            }
            const State start = aut_->start();
            if (aut_->is_match(start)) return Item{{}, out, start};
        }
        while (!stack_.empty()) {
            Frame s = std::move(stack_.back());
            stack_.pop_back();
            if (s.next >= s.node.len() || !aut_->can_match(s.state)) {
                if (s.node.address() != fst_->root_address()) {
                    // Every node but the root was entered by a byte of the key
                    // (targets lie below their nodes, so none is the root).
                    QM_INVARIANT(!key_.empty(), "a stream leaves a node it entered by a byte");
                    key_.pop_back();
                }
                continue;
            }
            const Transition t = s.node.transition(s.next);
            const std::uint64_t out = s.out + t.output;
            const State next_state = aut_->accept(s.state, t.input);
            Node target = fst_->node(t.target);
            key_.push_back(t.input);
            s.next += 1;
            stack_.push_back(std::move(s));
            const bool final = target.is_final();
            const std::uint64_t final_output = target.final_output();
            stack_.push_back(Frame{std::move(target), 0, out, next_state});
            if (max_.exceeded_by(key_)) {
                stack_.clear();
                return std::nullopt;
            }
            if (final && aut_->is_match(next_state)) return Item{key_, out + final_output, next_state};
        }
        return std::nullopt;
    }

private:
    struct Frame {
        Node node;
        std::size_t next;
        std::uint64_t out;
        State state;
    };

    void seek_min(const Bound& min) {
        const Node root = fst_->root();
        if (min.is_empty()) {
            if (min.is_inclusive() && root.is_final()) empty_output_ = root.final_output();
            stack_.push_back(Frame{root, 0, 0, aut_->start()});
            return;
        }
        Node node = root;
        std::uint64_t out = 0;
        State state = aut_->start();
        for (const std::uint8_t b : min.key) {
            if (const auto i = node.find_input(b)) {
                const Transition t = node.transition(*i);
                State next_state = aut_->accept(state, b);
                stack_.push_back(Frame{node, *i + 1, out, state});
                key_.push_back(b);
                state = next_state;
                out += t.output;
                node = fst_->node(t.target);
            } else {
                std::size_t first_above = node.len();
                for (std::size_t k = 0; k < node.len(); ++k) {
                    if (node.input(k) > b) {
                        first_above = k;
                        break;
                    }
                }
                stack_.push_back(Frame{node, first_above, out, state});
                return;
            }
        }
        if (min.kind == Bound::Kind::Included) {
            stack_.back().next -= 1;
            key_.pop_back();
        } else {
            stack_.push_back(Frame{node, 0, out, state});
        }
    }

    const Fst* fst_;
    const A* aut_;
    std::vector<std::uint8_t> key_;
    std::optional<std::uint64_t> empty_output_;
    std::vector<Frame> stack_;
    Bound max_;
};

// The map stream: every key between the bounds with its value.
class Stream {
public:
    Stream(const Fst& fst, Bound min, Bound max) : inner_(fst, ALWAYS, std::move(min), std::move(max)) {}
    // (key, value); the key is valid until the next step.
    std::optional<std::pair<std::span<const std::uint8_t>, std::uint64_t>> next() {
        auto item = inner_.next();
        if (!item) return std::nullopt;
        return std::pair{item->key, item->value};
    }

private:
    static constexpr AlwaysMatch ALWAYS{};
    StreamWithState<AlwaysMatch> inner_;
};

class StreamBuilder {
public:
    // The stream takes the bounds over: a builder makes one stream.
    explicit StreamBuilder(const Fst& fst) noexcept : fst_(&fst) {}
    StreamBuilder& ge(std::span<const std::uint8_t> k) { min_ = Bound::included(k); return *this; }
    StreamBuilder& gt(std::span<const std::uint8_t> k) { min_ = Bound::excluded(k); return *this; }
    StreamBuilder& le(std::span<const std::uint8_t> k) { max_ = Bound::included(k); return *this; }
    StreamBuilder& lt(std::span<const std::uint8_t> k) { max_ = Bound::excluded(k); return *this; }
    StreamBuilder& ge(std::string_view k) { min_ = Bound::included(k); return *this; }
    StreamBuilder& gt(std::string_view k) { min_ = Bound::excluded(k); return *this; }
    StreamBuilder& le(std::string_view k) { max_ = Bound::included(k); return *this; }
    StreamBuilder& lt(std::string_view k) { max_ = Bound::excluded(k); return *this; }

    Stream into_stream() { return Stream(*fst_, std::move(min_), std::move(max_)); }
    template <class A>
    StreamWithState<A> with_automaton(const A& aut) {
        return StreamWithState<A>(*fst_, aut, std::move(min_), std::move(max_));
    }

private:
    const Fst* fst_;
    Bound min_;
    Bound max_;
};

}  // namespace quembrel::vandrel
