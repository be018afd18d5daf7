// The lean state decoder of the string index's walks: from a node's address
// it reads only what one step needs (the transition on one byte, or the final
// output) and builds no node record. Every byte it reads is first proved to
// lie inside the transducer; a node that does not fit stops the walk with an
// internal failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/index_error.hpp"
#include "transducer/format.hpp"
#include "transducer/fst.hpp"
#include "transducer/node.hpp"

namespace quembrel::fst_walk {

struct Arc {
    std::uint64_t target;
    std::uint64_t output;
};

// ---- lean node reads: the node decoder's checks, none of its record ----

[[noreturn]] inline void outside() { internal_failure("fst node lies outside the transducer bytes"); }

// An any-transition node's layout, proved to lie inside the bytes.
struct Many {
    std::uint64_t count;
    std::uint64_t pack;   // offset of the pack byte
    std::uint64_t index;  // 256 when the transition index is present, else 0
    unsigned tsize;
    unsigned osize;
    std::uint64_t base;
};

// The any-transition node whose state byte (below 0x80) is at a, not 0.
inline Many many_at(const std::uint8_t* d, std::uint64_t a, std::uint8_t state, std::uint64_t threshold) {
    Many m{};
    std::uint64_t head = 1;
    m.count = state & 0x3F;
    if (m.count == 0) {
        if (a < 2) outside();
        m.count = d[a - 1] == 1 ? 256 : d[a - 1];
        head = 2;
    }
    m.pack = a - head;
    m.tsize = d[m.pack] >> 4;
    m.osize = d[m.pack] & 0x0F;
    if (m.tsize > 8 || m.osize > 8) internal_failure("fst pack width above 8 bytes");
    m.index = m.count > threshold ? vandrel::INDEX_BYTES : 0;
    const std::uint64_t f = (state & vandrel::STATE_FINAL) ? m.osize : 0;
    const std::uint64_t below = m.index + m.count * (1 + std::uint64_t{m.tsize} + m.osize) + f;
    if (m.pack < below) outside();
    m.base = m.pack - below;
    return m;
}

inline std::uint64_t target_of(std::uint64_t base, std::uint64_t delta) {
    if (delta == 0) return 0;
    if (delta > base) internal_failure("fst transition points below the transducer's first byte");
    return base - delta;
}

// Transition i of an any-transition node whose inputs lie below `inputs`
// (its pack byte less any index): (target, output).
inline Arc arc_at(const std::uint8_t* d, std::size_t len, std::uint64_t inputs, std::uint64_t count,
                  std::uint64_t base, unsigned tsize, unsigned osize, std::uint64_t i) {
    const std::uint64_t codes = inputs - count;
    const std::uint64_t delta = vandrel::read_packed(d, len, codes - (i + 1) * tsize, tsize);
    const std::uint64_t output =
        osize == 0 ? 0 : vandrel::read_packed(d, len, codes - count * tsize - (i + 1) * osize, osize);
    return Arc{target_of(base, delta), output};
}

// The one transition of a one-transition node (state byte at a, not 0, at
// least 0x80) and its input byte.
inline Arc single_of(const std::uint8_t* d, std::size_t len, std::uint64_t a, std::uint8_t state, std::uint8_t& input) {
    const std::uint8_t low = state & 0x3F;
    if (state >= vandrel::STATE_ONE_NEXT) {  // to the node just below, output 0
        const std::uint64_t base = low != 0 ? a : a - 1;
        input = low != 0 ? vandrel::COMMON_INPUT_BYTES[low] : d[a - 1];
        if (base < 1) internal_failure("fst transition points below the transducer's first byte");
        return Arc{base - 1, 0};
    }
    const std::uint64_t head = low != 0 ? 1 : 2;
    if (a < head) outside();
    input = low != 0 ? vandrel::COMMON_INPUT_BYTES[low] : d[a - 1];
    const std::uint64_t p = a - head;
    const unsigned tsize = d[p] >> 4;
    const unsigned osize = d[p] & 0x0F;
    if (tsize > 8 || osize > 8) internal_failure("fst pack width above 8 bytes");
    if (p < std::uint64_t{tsize} + osize) outside();
    const std::uint64_t base = p - tsize - osize;
    const std::uint64_t output = vandrel::read_packed(d, len, base, osize);
    return Arc{target_of(base, vandrel::read_packed(d, len, p - tsize, tsize)), output};
}

// The transducer bytes and the transition count above which a node carries
// its 256-byte index (no index at all for version 1).
struct Walker {
    std::span<const std::uint8_t> bytes;
    std::uint64_t index_threshold;

    // The transition on byte c of the node at address a (address 0 has none).
    std::optional<Arc> step(std::uint64_t a, std::uint8_t c) const;
    // The final output of the node at a, none when it is not final.
    std::optional<std::uint64_t> final_output(std::uint64_t a) const;
};

// The first-character table: for every character below U+10000 that begins
// a key, the state after its bytes and the outputs gathered on the way, so a
// matching walk takes its first character with one bit test, one population
// count and one read instead of up to three node decodes.
struct FirstChars {
    bool root_is_final = false;
    std::uint64_t root_final_output = 0;
    std::vector<std::uint64_t> words;   // presence bit per code point
    std::vector<std::uint32_t> ranks;   // present characters in earlier words
    std::vector<std::uint64_t> targets; // address | output << 32, by code point

    // The (address, output) after character c, when some key begins with it.
    std::optional<Arc> find(char32_t c) const noexcept {
        const std::size_t w = c >> 6;
        if (w >= words.size()) return std::nullopt;
        const std::uint64_t bit = std::uint64_t{1} << (c & 63);
        if (!(words[w] & bit)) return std::nullopt;
        const std::uint64_t t = targets[ranks[w] + static_cast<std::size_t>(__builtin_popcountll(words[w] & (bit - 1)))];
        return Arc{t & 0xFFFFFFFFu, t >> 32};
    }

    // From the root; none when an address or an output needs above 32 bits.
    static std::optional<FirstChars> derive(const vandrel::Fst& fst);
};

// Every key of a transducer in byte order with its value, as the transducer's
// own map stream gives them, from the start or from just past (or at) a
// bound. Built for whole walks: the key lives in one reused buffer, a node is
// read only for the transition taken, and a node of one transition keeps no
// place on the stack (nothing of it is left once its transition is taken).
// Every byte read is first proved to lie inside the transducer, as the node
// decoder does; a node that does not fit stops the walk with an internal
// failure. The transducer must outlive the stream.
class KeyStream {
public:
    explicit KeyStream(const vandrel::Fst& fst);
    // The keys after `bound` (strictly after unless `inclusive`).
    KeyStream(const vandrel::Fst& fst, std::span<const std::uint8_t> bound, bool inclusive);

    struct Item {
        std::span<const std::uint8_t> key;  // valid until the next step
        std::uint64_t value;
    };
    std::optional<Item> next();

private:
    // An any-transition node whose transitions from `next` on are still to walk.
    struct Frame {
        std::uint64_t inputs;  // transition i's input byte is at inputs - 1 - i
        std::uint64_t base;    // the node's lowest byte: targets are deltas below it
        std::uint64_t out;     // the outputs gathered above the node
        std::size_t key_len;   // the key's length at the node
        std::uint16_t count;
        std::uint16_t next;
        std::uint8_t tsize;
        std::uint8_t osize;
    };
    // A node to enter: its own key (when final) and then what lies below.
    struct Pending {
        std::uint64_t address;
        std::uint64_t out;
        bool skip_final;
    };

    // Enters a node, following single transitions down to an any-transition
    // node (pushed when it has transitions); true, with value_ set, when the
    // node reached is final.
    bool enter(std::uint64_t address, std::uint64_t out, bool skip_final);
    // The any-transition node at `address`, proved to fit, as a frame at the key's length.
    Frame frame_of(std::uint64_t address, std::uint8_t state, std::uint64_t out) const;
    // The transition on b, found as the node decoder finds it.
    std::optional<std::uint64_t> find_in(const Frame& f, std::uint8_t b) const noexcept;
    void seek(std::uint64_t root, std::span<const std::uint8_t> bound, bool inclusive);
    // Doubles the key's room.
    void grow();
    void push_key(std::uint8_t b) {
        if (key_len_ == key_.size()) grow();
        key_[key_len_++] = b;
    }

    const std::uint8_t* data_;
    std::size_t len_;
    std::uint64_t threshold_;  // transition count above which a node carries its index
    std::vector<std::uint8_t> key_;  // the key is its first key_len_ bytes; the rest is room
    std::size_t key_len_ = 0;
    std::vector<Frame> stack_;
    std::optional<Pending> pending_;
    std::uint64_t value_ = 0;
};

struct CharEntry {
    std::uint32_t code_point;
    std::uint32_t address;
    std::uint32_t output;
};

// Completes one character below a root transition: `bytes[0 .. known)` read so
// far of a `length`-byte character, at `address` with `output` gathered.
// Appends its entries; false when an address or output needs above 32 bits.
bool descend(const vandrel::Fst& fst, std::uint64_t address, std::uint64_t output, std::uint8_t bytes[3],
             unsigned known, unsigned length, std::vector<CharEntry>& entries);

}  // namespace quembrel::fst_walk
