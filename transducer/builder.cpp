/*
 * Builds a transducer from keys given in strictly increasing byte order, each with a value,
 * writing each node as soon as no later key can change it. Impl keeps the nodes along the previous
 * key on an UnfinishedNodes stack; insert finds what a new key shares with the previous one,
 * pushes values down that shared path, compiles and pops the deeper nodes, then pushes the new
 * suffix. compile looks each finished node up in a small Registry so that identical nodes are
 * written once, and encode writes it through a CountingWriter, which gives each node its address
 * and keeps a running checksum. close compiles what is left, then writes the key count, the root
 * address and the masked checksum.
 */
#include "transducer/builder.hpp"

#include <algorithm>
#include <cstring>

namespace quembrel::vandrel {

// ---- CountingWriter -----------------------------------------------------------

Status CountingWriter::write_all(const std::uint8_t* data, std::size_t n) {
    // The count and checksum advance only after the sink accepted the bytes, so both cover only
    // bytes the sink took.
    auto written = sink_->write(data, n);
    if (!written.ok()) return errors::io(written.error());
    count_ += n;
    summer_.update(data, n);
    return ok_status();
}

// Goes through write_all, so header, key count and root address are counted and checksummed like
// node bytes.
Status CountingWriter::write_u64(std::uint64_t v) {
    std::uint8_t b[8];
    blob::put_u64(b, v);
    return write_all(b, 8);
}

// ---- Registry -----------------------------------------------------------------

Registry::Registry() : cells_(TABLE_SIZE * CELLS_PER_BUCKET) {}

// Folds the final flag, the final output and each transition's input, output and target, in that
// order, by xor then multiply.
std::uint64_t Registry::hash(const DraftNode& node) noexcept {
    constexpr std::uint64_t PRIME = 0x100000001b3ULL;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    h = (h ^ (node.is_final ? 1 : 0)) * PRIME;
    h = (h ^ node.final_output) * PRIME;
    for (const DraftTransition& t : node.transitions) {
        h = (h ^ t.input) * PRIME;
        h = (h ^ t.output) * PRIME;
        h = (h ^ t.target) * PRIME;
    }
    return h;
}

// Each bucket holds two cells, most recently used first. A hit in the second cell swaps it to the
// front; a miss overwrites the second cell, evicting the entry used least recently, swaps it to
// the front and returns that front cell's index for compile to fill once the node has an address.
// An empty table rejects every node, so nothing is shared.
Registry::Entry Registry::entry(const DraftNode& node) {
    if (cells_.empty()) return {Entry::Kind::Rejected};
    const std::size_t bucket = static_cast<std::size_t>(hash(node) % TABLE_SIZE);
    Cell& front = cells_[bucket * 2];
    Cell& second = cells_[bucket * 2 + 1];
    if (front.address != NONE_ADDRESS && front.node.same_as(node)) return {Entry::Kind::Found, front.address};
    if (second.address != NONE_ADDRESS && second.node.same_as(node)) {
        std::swap(front, second);
        return {Entry::Kind::Found, front.address};
    }
    // The second cell takes the copy (its transition array reused) and moves
    // to the front; the former front becomes second.
    second.node.is_final = node.is_final;
    second.node.final_output = node.final_output;
    second.node.transitions.assign(node.transitions.begin(), node.transitions.end());
    second.address = NONE_ADDRESS;
    std::swap(front, second);
    return {Entry::Kind::NotFound, 0, bucket * 2};
}

// ---- the builder ----------------------------------------------------------------

namespace {

// An open node of the current key, plus at most one transition whose input and output are known
// but whose target is not, because the node below it is still open.
struct Unfinished {
    DraftNode node;
    bool has_pending = false;
    std::uint8_t pending_input = 0;
    std::uint64_t pending_output = 0;

    void reset() noexcept {
        node.clear();
        has_pending = false;
        pending_input = 0;
        pending_output = 0;
    }
    // Adds a value taken off the transition into this node to everything below it.
    void add_output_prefix(std::uint64_t prefix) noexcept {
        // The final output, the frozen transitions and the pending one all lead below this node,
        // so each takes the prefix.
        if (node.is_final) node.final_output += prefix;
        for (DraftTransition& t : node.transitions) t.output += prefix;
        if (has_pending) pending_output += prefix;
    }
    // Turns the pending transition into a real one now that the node below has an address; a node
    // with nothing pending is left as is.
    void freeze_pending(std::uint64_t target) {
        if (!has_pending) return;
        node.transitions.push_back({pending_input, pending_output, target});
        has_pending = false;
    }
};

// The nodes along the previous key, root first. Popped entries keep their
// arrays for reuse.
class UnfinishedNodes {
public:
    // The root stays at index 0 for the builder's whole life and starts non-final; an empty key
    // later marks it final.
    UnfinishedNodes() {
        stack_.reserve(64);
        push_empty(false);
    }
    std::size_t len() const noexcept { return len_; }
    Unfinished& at(std::size_t i) noexcept { return stack_[i]; }
    Unfinished& top() noexcept { return stack_[len_ - 1]; }

    // Reuses a popped entry left past len_, so its transition array keeps its capacity.
    void push_empty(bool is_final) {
        if (len_ == stack_.size()) stack_.emplace_back();
        Unfinished& u = stack_[len_++];
        u.reset();
        u.node.is_final = is_final;
    }
    void pop() noexcept { --len_; }

    // The shared prefix of key with the previous key, pushing outputs down;
    // returns (prefix length, value left for the new suffix).
    std::pair<std::size_t, std::uint64_t> find_common_prefix_and_set_output(std::span<const std::uint8_t> key,
                                                                            std::uint64_t value) {
        // Each shared transition keeps the smaller of its output and the value still to place, and
        // the excess moves into the node below. With the previous key "ab" held as 'a' with 5 then
        // 'b' with 0, inserting "ac" with 3 sets 'a' to 3, moves 2 onto the pending 'b', stops at
        // 'c' and returns (1, 0).
        std::size_t i = 0;
        std::uint64_t out = value;
        while (i < key.size()) {
            Unfinished& u = stack_[i];
            if (!u.has_pending || u.pending_input != key[i]) break;
            const std::uint64_t t = u.pending_output;
            const std::uint64_t common = std::min(t, out);
            const std::uint64_t rest = t - common;
            u.pending_output = common;
            out -= common;
            ++i;
            if (rest != 0) stack_[i].add_output_prefix(rest);
        }
        return {i, out};
    }

    // The suffix's first byte becomes the top node's pending transition carrying the whole
    // leftover value; each later byte gets a new node with output 0, and a new final node ends the
    // key.
    void add_suffix(std::span<const std::uint8_t> suffix, std::uint64_t out) {
        if (suffix.empty()) return;
        Unfinished& last = top();
        QM_INVARIANT(!last.has_pending, "the node that takes a new suffix has no pending transition");
        last.has_pending = true;
        last.pending_input = suffix[0];
        last.pending_output = out;
        for (std::size_t k = 1; k < suffix.size(); ++k) {
            push_empty(false);
            Unfinished& u = top();
            u.has_pending = true;
            u.pending_input = suffix[k];
            u.pending_output = 0;
        }
        push_empty(true);
    }

private:
    std::vector<Unfinished> stack_;
    std::size_t len_ = 0;
};

}  // namespace

// last_address is the node written most recently, which encode can point to without a delta;
// previous is the last accepted key, kept for the order check.
struct Builder::Impl {
    std::unique_ptr<blob::VecWriter> owned;  // memory form only
    CountingWriter writer;
    UnfinishedNodes unfinished;
    Registry registry;
    std::vector<std::uint8_t> previous;
    bool has_previous = false;
    std::uint64_t last_address = NONE_ADDRESS;
    std::vector<std::uint8_t> scratch;  // one node's bytes, lowest first

    explicit Impl(blob::Writer& sink) : writer(sink) { scratch.reserve(512); }

    Status write_header(std::uint64_t type) {
        QM_TRY(writer.write_u64(VERSION));
        return writer.write_u64(type);
    }

    // Little-endian, so the lowest byte lands lowest in the node.
    void put_packed(std::uint64_t v, unsigned width) {
        QM_INVARIANT(width >= 1 && width <= 8, "a packed width is 1 to 8 bytes");
        for (unsigned k = 0; k < width; ++k) scratch.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }

    // Writes one node at the current count; its address.
    Result<std::uint64_t> encode(const DraftNode& node) {
        // A node's address is the offset of its last byte, and each target is stored as the
        // distance back from base, where the node starts; the empty node is stored as 0.
        const std::size_t n = node.transitions.size();
        QM_INVARIANT(n <= 256, "a node has at most 256 transitions");
        const std::uint64_t base = writer.count();
        auto delta_of = [base](std::uint64_t target) -> std::uint64_t {
            return target == EMPTY_ADDRESS ? 0 : base - target;
        };
        scratch.clear();
        // A non-final node with one transition gets a short form. With no output and a target that
        // is the node written just before, no delta is stored; otherwise output (left out when 0),
        // delta and a byte of both widths are stored. The input byte is stored only when
        // COMMON_INPUT_INDEX gives 0; a nonzero code goes into the state byte.
        if (!node.is_final && n == 1) {
            const DraftTransition& t = node.transitions[0];
            const std::uint8_t index = COMMON_INPUT_INDEX[t.input];
            if (t.output == 0 && t.target == last_address) {
                if (index == 0) scratch.push_back(t.input);
                scratch.push_back(static_cast<std::uint8_t>(STATE_ONE_NEXT | index));
            } else {
                const unsigned osize = t.output == 0 ? 0 : pack_size(t.output);
                const std::uint64_t delta = delta_of(t.target);
                const unsigned tsize = pack_size(delta);
                if (osize > 0) put_packed(t.output, osize);
                put_packed(delta, tsize);
                scratch.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
                if (index == 0) scratch.push_back(t.input);
                scratch.push_back(static_cast<std::uint8_t>(STATE_ONE | index));
            }
        } else {
            // Every other node uses one width for all its deltas and one for all its outputs, the
            // final output included; when every output is 0 the outputs are left out whatever
            // pack_size gives for 0.
            unsigned tsize = 0;
            for (const DraftTransition& t : node.transitions) tsize = std::max(tsize, pack_size(delta_of(t.target)));
            bool any_output = node.final_output != 0;
            unsigned osize = pack_size(node.final_output);
            for (const DraftTransition& t : node.transitions) {
                any_output |= t.output != 0;
                osize = std::max(osize, pack_size(t.output));
            }
            if (!any_output) osize = 0;
            if (osize > 0) {
                if (node.is_final) put_packed(node.final_output, osize);
                // Each array is written last transition first, so transition 0's entry lies
                // highest, nearest the state byte a reader starts from.
                for (std::size_t i = n; i-- > 0;) put_packed(node.transitions[i].output, osize);
            }
            for (std::size_t i = n; i-- > 0;) put_packed(delta_of(node.transitions[i].target), tsize);
            for (std::size_t i = n; i-- > 0;) scratch.push_back(node.transitions[i].input);
            // Above INDEX_ABOVE transitions, a table indexed by input byte gives each present
            // input its position; every other slot holds 255.
            if (n > INDEX_ABOVE) {
                const std::size_t at = scratch.size();
                scratch.resize(at + INDEX_BYTES, 255);
                for (std::size_t i = 0; i < n; ++i) scratch[at + node.transitions[i].input] = static_cast<std::uint8_t>(i);
            }
            scratch.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
            // The count gets its own byte only when the state byte's low bits cannot hold it (0,
            // or 64 and up); 1 never occurs there, so it stands for 256.
            if (n == 0 || n >= 64) scratch.push_back(static_cast<std::uint8_t>(n == 256 ? 1 : n));
            scratch.push_back(static_cast<std::uint8_t>((node.is_final ? STATE_FINAL : 0) | (n >= 1 && n <= 63 ? n : 0)));
        }
        QM_TRY(writer.write_all(scratch.data(), scratch.size()));
        // The address is that of the state byte just written.
        return writer.count() - 1;
    }

    Result<std::uint64_t> compile(const DraftNode& node) {
        // A final node with no transitions and no output is never written; a transition to it is
        // stored with delta 0.
        if (node.is_final && node.transitions.empty() && node.final_output == 0) return EMPTY_ADDRESS;
        const Registry::Entry e = registry.entry(node);
        if (e.kind == Registry::Entry::Kind::Found) return e.address;
        QM_TRY_ASSIGN(const std::uint64_t address, encode(node));
        // A registry hit does not move last_address; only a freshly written node does.
        last_address = address;
        // A Rejected entry has no cell, so the node is written but not remembered.
        if (e.kind == Registry::Entry::Kind::NotFound) registry.fill(e.cell, address);
        return address;
    }

    // Compiles and pops every node deeper than depth, deepest first, each freezing its pending
    // transition onto the node compiled just before; the node at depth then points its pending
    // transition at the last one. The deepest node ends the previous key, so it has nothing
    // pending.
    Status compile_from(std::size_t depth) {
        std::uint64_t address = NONE_ADDRESS;
        while (unfinished.len() > depth + 1) {
            Unfinished& u = unfinished.top();
            if (address == NONE_ADDRESS) {
                QM_INVARIANT(!u.has_pending, "the end of the previous key has no pending transition");
            } else {
                u.freeze_pending(address);
            }
            QM_TRY_ASSIGN(address, compile(u.node));
            QM_INVARIANT(address != NONE_ADDRESS, "a compiled node has an address");
            unfinished.pop();
        }
        Unfinished& top = unfinished.top();
        if (top.has_pending) {
            QM_INVARIANT(address != NONE_ADDRESS, "a pending transition is frozen onto a compiled node");
            top.freeze_pending(address);
        }
        return ok_status();
    }
};

Builder::Builder(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// The memory form owns its VecWriter, which starts with 10,240 bytes, and writes type 0.
Builder Builder::memory() {
    auto owned = std::make_unique<blob::VecWriter>(10'240);
    auto impl = std::make_unique<Impl>(*owned);
    impl->owned = std::move(owned);
    QM_INVARIANT(impl->write_header(0).ok(), "writing to memory cannot fail");
    return Builder(std::move(impl));
}

// A failing header write is returned, and no builder is made.
Result<Builder> Builder::new_type(blob::Writer& sink, std::uint64_t type) {
    auto impl = std::make_unique<Impl>(sink);
    QM_TRY(impl->write_header(type));
    return Builder(std::move(impl));
}

std::uint64_t Builder::bytes_written() const noexcept { return impl_->writer.count(); }

// Keys must rise strictly in byte order; a repeat or a smaller key is refused before anything
// changes, and only an accepted key becomes the previous one.
Status Builder::insert(std::span<const std::uint8_t> key, std::uint64_t value) {
    Impl& b = *impl_;
    if (b.has_previous) {
        const std::span<const std::uint8_t> prev(b.previous);
        const auto order = std::lexicographical_compare_three_way(key.begin(), key.end(), prev.begin(), prev.end());
        if (order == 0) return errors::key_repeated(key);
        if (order < 0) return errors::key_out_of_order(prev, key);
    }
    b.previous.assign(key.begin(), key.end());
    b.has_previous = true;
    // An empty key sorts below every other, so the order check admits it only as the first key; it
    // marks the root final and keeps the value there, writing nothing yet.
    if (key.empty()) {
        ++key_count_;
        Unfinished& root = b.unfinished.at(0);
        root.node.is_final = true;
        root.node.final_output = value;
        return ok_status();
    }
    const auto [prefix, out] = b.unfinished.find_common_prefix_and_set_output(key, value);
    if (prefix == key.size()) {
        QM_INVARIANT(out == 0, "a repeated key leaves no value over");
        return ok_status();
    }
    ++key_count_;
    // Nodes past the shared prefix can gain no more transitions, since every later key is greater,
    // so they are written now.
    QM_TRY(b.compile_from(prefix));
    b.unfinished.add_suffix(key.subspan(prefix), out);
    return ok_status();
}

Status Builder::close() {
    Impl& b = *impl_;
    QM_TRY(b.compile_from(0));
    QM_INVARIANT(b.unfinished.len() == 1, "finishing leaves only the root");
    QM_INVARIANT(!b.unfinished.top().has_pending, "the root has no pending transition at the end");
    // The root is compiled last, after every node below it has an address.
    QM_TRY_ASSIGN(const std::uint64_t root, b.compile(b.unfinished.top().node));
    b.unfinished.pop();
    // Count and root go through the writer so the checksum covers them; the checksum goes straight
    // to the sink, covering every byte before it but not itself.
    QM_TRY(b.writer.write_u64(key_count_));
    QM_TRY(b.writer.write_u64(root));
    std::uint8_t sum[4];
    blob::put_u32(sum, b.writer.summer().masked());
    auto written = b.writer.sink().write(sum, 4);
    if (!written.ok()) return errors::io(written.error());
    return ok_status();
}

// Only the memory form finishes this way: close runs, then the built bytes are taken out and the
// builder is emptied.
Result<std::vector<std::uint8_t>> Builder::into_inner() && {
    QM_INVARIANT(impl_ && impl_->owned, "into_inner is the memory form's finish");
    QM_TRY(close());
    auto out = impl_->owned->take();
    impl_.reset();
    return out;
}

// The sink form closes, then flushes; the builder is emptied even when the flush fails, and that
// failure comes back as an I/O error.
Status Builder::finish() && {
    QM_INVARIANT(impl_ && !impl_->owned, "finish is the sink form's finish");
    QM_TRY(close());
    auto flushed = impl_->writer.sink().flush();
    impl_.reset();
    if (!flushed.ok()) return errors::io(flushed.error());
    return ok_status();
}

}  // namespace quembrel::vandrel
