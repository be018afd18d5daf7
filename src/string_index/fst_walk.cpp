/*
 * Decodes transducer nodes straight from the bytes for the string index's hot paths. Walker steps
 * one byte or reads a final output. KeyStream lists keys in byte order, from the start or from a
 * bound. FirstChars precomputes the state after each first character below U+10000. Prefix queries
 * take the first character from the lazily derived table, then step byte by byte with Walker,
 * summing outputs with overflow checks; id is the same walk without the table. KeyStream keeps a
 * stack of any-transition frames plus at most one pending node, and the key it returns points into
 * its own buffer.
 */
#include "string_index/fst_walk.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "storage/index_error.hpp"
#include "string_index/string_index.hpp"
#include "transducer/format.hpp"
#include "transducer/node.hpp"
#include "storage/utf8.hpp"

namespace quembrel {

namespace fst_walk {

namespace {

}  // namespace

// The node's layout is proved before the input is compared, so a node that does not fit fails the
// walk even when c would not match it.
std::optional<Arc> Walker::step(std::uint64_t a, std::uint8_t c) const {
    if (a == 0) return std::nullopt;
    const std::uint8_t* d = bytes.data();
    const std::size_t len = bytes.size();
    // Address 0 was handled above; any other address must index a state byte inside the bytes.
    if (a >= len) outside();
    const std::uint8_t state = d[a];
    const std::uint8_t low = state & 0x3F;
    if (state >= 0x80) {
        if (low == 0 && a < 1) outside();
        // A zero common-input code means the input is stored in the byte just below the state, so
        // the head grows to two bytes.
        const std::uint8_t input = low != 0 ? vandrel::COMMON_INPUT_BYTES[low] : d[a - 1];
        const std::uint64_t head = low != 0 ? 1 : 2;
        // Such a node has no pack byte: with head 1 the target is a - 1, with head 2 it is a - 2,
        // the byte below the node's lowest.
        if (state >= vandrel::STATE_ONE_NEXT) {  // to the node just below
            const std::uint64_t base = a + 1 - head;
            if (base < 1) internal_failure("fst transition points below the transducer's first byte");
            if (input != c) return std::nullopt;
            return Arc{base - 1, 0};
        }
        // Layout below the head, downwards: pack byte (target width in the high nibble, output
        // width in the low), target delta, then output, whose lowest byte is the base. Example: p
        // = 100, tsize 2, osize 1 put the delta at 98-99 and the output at base 97.
        if (a < head) outside();
        const std::uint64_t p = a - head;
        const unsigned tsize = d[p] >> 4;
        const unsigned osize = d[p] & 0x0F;
        if (tsize > 8 || osize > 8) internal_failure("fst pack width above 8 bytes");
        if (p < std::uint64_t{tsize} + osize) outside();
        if (input != c) return std::nullopt;
        const std::uint64_t base = p - tsize - osize;
        const std::uint64_t delta = vandrel::read_packed(d, len, p - tsize, tsize);
        return Arc{target_of(base, delta), vandrel::read_packed(d, len, base, osize)};
    }
    // many_at proves the whole any-transition node fits, its index and final output included, and
    // fails the walk otherwise.
    const Many m = many_at(d, a, state, index_threshold);
    if (m.count == 0) return std::nullopt;
    std::uint64_t i;
    if (m.index) {
        // The 256-byte index lies just below the pack byte; its entry for c is the transition
        // number, and a value at or above count means no transition.
        i = d[m.pack - vandrel::INDEX_BYTES + c];
        if (i >= m.count) return std::nullopt;
    } else {
        // Inputs lie downwards from the pack byte, with transition 0 highest. memchr finds the
        // lowest matching byte, so with duplicate inputs the highest-numbered transition wins.
        // Example: count 3 and a hit at offset 0 from lowest give transition 2.
        const std::uint8_t* lowest = d + m.pack - m.count;
        const void* hit = std::memchr(lowest, c, m.count);
        if (!hit) return std::nullopt;
        i = m.count - 1 - static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - lowest);
    }
    // inputs is the lowest input byte. Below it lie the count deltas of tsize bytes each, then the
    // count outputs of osize bytes each, with transition i's value in the (i+1)th slot down.
    const std::uint64_t inputs = m.pack - m.index - m.count;
    const std::uint64_t delta = vandrel::read_packed(d, len, inputs - (i + 1) * m.tsize, m.tsize);
    const std::uint64_t output =
        vandrel::read_packed(d, len, inputs - m.count * m.tsize - (i + 1) * m.osize, m.osize);
    return Arc{target_of(m.base, delta), output};
}

// The root starts as pending with skip_final false, so an empty key, when final, is the first
// item.
KeyStream::KeyStream(const vandrel::Fst& fst)
    : data_(fst.bytes().data()),
      len_(fst.size()),
      threshold_(fst.version() < 2 ? StringIndex::NO_INDEX_THRESHOLD : vandrel::INDEX_ABOVE) {
    key_.resize(64);
    pending_ = Pending{fst.root_address(), 0, false};
}

// seek leaves frames for the transitions after the bound on the stack, and at most one pending
// node to enter before them.
KeyStream::KeyStream(const vandrel::Fst& fst, std::span<const std::uint8_t> bound, bool inclusive)
    : KeyStream(fst) {
    pending_.reset();
    seek(fst.root_address(), bound, inclusive);
}

KeyStream::Frame KeyStream::frame_of(std::uint64_t a, std::uint8_t state, std::uint64_t out) const {
    const Many m = many_at(data_, a, state, threshold_);
    // inputs excludes the index, so find_in finds the index directly above it; count fits 16 bits
    // since it is at most 256; next starts at transition 0.
    return Frame{m.pack - m.index, m.base, out, key_len_, static_cast<std::uint16_t>(m.count), 0,
                 static_cast<std::uint8_t>(m.tsize), static_cast<std::uint8_t>(m.osize)};
}

std::optional<std::uint64_t> KeyStream::find_in(const Frame& f, std::uint8_t b) const noexcept {
    if (f.count == 0) return std::nullopt;
    if (f.count > threshold_) {  // the index lies just above the inputs
        const std::uint64_t t = data_[f.inputs + b];
        if (t >= f.count) return std::nullopt;
        return t;
    }
    const std::uint8_t* lowest = data_ + f.inputs - f.count;
    const void* hit = std::memchr(lowest, b, f.count);
    if (!hit) return std::nullopt;
    return f.count - 1 - static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - lowest);
}

// The buffer may move, so anyone holding key_.data() must read it again afterwards, as push in
// enter does.
void KeyStream::grow() { key_.resize(std::max<std::size_t>(64, key_.size() * 2)); }

// Walks down from a, pushing each input into the key, until it reaches an any-transition node or
// the empty address. skip_final suppresses only the node first entered, since every transition
// taken lengthens the key.
bool KeyStream::enter(std::uint64_t a, std::uint64_t out, bool skip_final) {
    // Locals rather than members: a store into the key's bytes may alias any
    // member, which would have them read again at every step.
    const std::uint8_t* const d = data_;
    const std::size_t len = len_;
    std::uint8_t* key = key_.data();
    std::size_t n = key_len_;
    std::size_t room = key_.size();
    // grow may move the buffer, so the local pointer and room are refreshed; n is written back to
    // key_len_ before anything else reads it.
    const auto push = [&](std::uint8_t b) {
        if (n == room) {
            grow();
            key = key_.data();
            room = key_.size();
        }
        key[n++] = b;
    };
    for (;;) {
        // The empty address is a final node with output 0 and no transitions, so the walk ends
        // here with a key.
        if (a == vandrel::EMPTY_ADDRESS) {  // final, output 0, nothing below
            key_len_ = n;
            value_ = out;
            return !skip_final;
        }
        if (a >= len) outside();
        std::uint8_t state = d[a];
        // Most nodes are one byte: one transition, output 0, on a common
        // input, to the node just below.
        while (state > vandrel::STATE_ONE_NEXT) {
            // The node just below is at a - 1; reaching the empty address leaves the inner loop.
            push(vandrel::COMMON_INPUT_BYTES[state & 0x3F]);
            skip_final = false;
            if (--a == vandrel::EMPTY_ADDRESS) break;
            state = d[a];
        }
        // Back to the top, where the empty-address case records the key.
        if (a == vandrel::EMPTY_ADDRESS) continue;
        // The remaining one-transition nodes, those with a pack byte or a stored input, are
        // decoded by single_of and likewise leave nothing on the stack.
        if (state >= vandrel::STATE_ONE) {  // never final: straight on down
            std::uint8_t input;
            const Arc arc = single_of(d, len, a, state, input);
            push(input);
            out += arc.output;
            a = arc.target;
            skip_final = false;
            continue;
        }
        // The frame records the key length at this node, so key_len_ must be current before
        // frame_of.
        key_len_ = n;
        const Frame f = frame_of(a, state, out);
        // A node without transitions gets no frame, since it would be popped at once.
        if (f.count > 0) stack_.push_back(f);
        if (!(state & vandrel::STATE_FINAL) || skip_final) return false;
        // The final output lies at the node's base and is added to the outputs gathered above.
        value_ = out + vandrel::read_packed(d, len, f.base, f.osize);
        return true;
    }
}

// Follows the bound byte by byte, leaving each any-transition node on the stack with next at its
// first transition past the bound's path, so next() resumes in key order. It stops early where the
// transducer leaves the path: a smaller branch lies wholly before the bound, and a larger one
// becomes the pending node.
void KeyStream::seek(std::uint64_t a, std::span<const std::uint8_t> bound, bool inclusive) {
    std::uint64_t out = 0;
    std::uint8_t taken = 0;  // the input of the last transition taken
    for (const std::uint8_t b : bound) {
        // Bytes of the bound remain, but this node has no transitions: its key is a proper prefix
        // and precedes the bound, so only the stacked frames remain.
        if (a == vandrel::EMPTY_ADDRESS) return;  // nothing below, and the node itself lies before the bound
        if (a >= len_) outside();
        const std::uint8_t state = data_[a];
        if (state >= vandrel::STATE_ONE) {
            std::uint8_t input;
            const Arc arc = single_of(data_, len_, a, state, input);
            // The only branch is below the bound byte, so its whole subtree precedes the bound.
            if (input < b) return;
            push_key(input);
            // The only branch is above the bound byte, so every key below it, the target's own
            // included, follows the bound.
            if (input > b) {
                pending_ = Pending{arc.target, out + arc.output, false};
                return;
            }
            taken = input;
            out += arc.output;
            a = arc.target;
            continue;
        }
        Frame f = frame_of(a, state, out);
        // The transition on b as the node decoder finds it, else the first above it.
        const std::optional<std::uint64_t> hit = find_in(f, b);
        if (!hit) {
            // Transitions come in ascending input order, so the first input above b starts the
            // keys after the bound. When none is above, the value is count and the frame finishes
            // at once.
            std::uint64_t above = f.count;
            for (std::uint64_t k = 0; k < f.count; ++k) {
                if (data_[f.inputs - 1 - k] > b) {
                    above = k;
                    break;
                }
            }
            f.next = static_cast<std::uint16_t>(above);
            stack_.push_back(f);
            return;
        }
        // The frame resumes after the matched transition, whose subtree is followed further along
        // the bound.
        f.next = static_cast<std::uint16_t>(*hit + 1);
        stack_.push_back(f);
        const Arc arc = arc_at(data_, len_, f.inputs, f.count, f.base, f.tsize, f.osize, *hit);
        push_key(b);
        // The input byte stored for transition hit; it equals b for a well-formed index.
        taken = data_[f.inputs - 1 - *hit];
        out += arc.output;
        a = arc.target;
    }
    // The map stream takes the last transition again to come to the bound
    // itself, spelling the byte the transition stores (which a damaged
    // index may name for another).
    if (inclusive && !bound.empty()) key_[key_len_ - 1] = taken;
    // The node reached spells the bound. Inclusive emits it when final; otherwise skip_final drops
    // it but still walks its children, all of which follow the bound.
    pending_ = Pending{a, out, !inclusive};
}

std::optional<KeyStream::Item> KeyStream::next() {
    // The pending node's key precedes every key on the stack, so it is entered first.
    if (pending_) {
        const Pending p = *pending_;
        pending_.reset();
        if (enter(p.address, p.out, p.skip_final)) return Item{{key_.data(), key_len_}, value_};
    }
    while (!stack_.empty()) {
        // f refers into stack_, which enter may grow; every use of f is evaluated before that
        // call.
        Frame& f = stack_.back();
        if (f.next >= f.count) {
            stack_.pop_back();
            continue;
        }
        const std::uint64_t i = f.next++;
        // Cut the key back to this node's length before appending the next transition's input.
        key_len_ = f.key_len;
        push_key(data_[f.inputs - 1 - i]);
        const Arc arc = arc_at(data_, len_, f.inputs, f.count, f.base, f.tsize, f.osize, i);
        if (enter(arc.target, f.out + arc.output, false)) return Item{{key_.data(), key_len_}, value_};
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Walker::final_output(std::uint64_t a) const {
    // Address 0 is final with output 0; a state at or above 0x80 is a one-transition node, which
    // is never final.
    if (a == 0) return 0;
    const std::uint8_t* d = bytes.data();
    if (a >= bytes.size()) outside();
    const std::uint8_t state = d[a];
    if (state >= 0x80 || !(state & vandrel::STATE_FINAL)) return std::nullopt;
    const Many m = many_at(d, a, state, index_threshold);
    return vandrel::read_packed(d, bytes.size(), m.base, m.osize);
}

namespace {

// The code point of a complete 1- to 3-byte character whose continuation
// bytes are known to be 0x80-0xBF; none for an overlong form or a surrogate.
std::optional<char32_t> code_point(const std::uint8_t* b, unsigned length) noexcept {
    // Example: E2 82 AC gives (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC, while E0 80 80 decodes to
    // 0 and is rejected as overlong.
    switch (length) {
    case 1: return b[0];
    case 2: {
        const char32_t c = (char32_t{b[0] & 0x1Fu} << 6) | (b[1] & 0x3Fu);
        if (c < 0x80) return std::nullopt;
        return c;
    }
    default: {
        const char32_t c = (char32_t{b[0] & 0x0Fu} << 12) | (char32_t{b[1] & 0x3Fu} << 6) | (b[2] & 0x3Fu);
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        return c;
    }
    }
}

// The byte length of a character below U+10000 that starts with b; 0 for any
// other byte.
unsigned char_length(std::uint8_t b) noexcept {
    // C0 and C1 start only overlong forms, and F0 and above start four-byte characters, so both
    // yield 0, as continuation bytes do.
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    return 0;
}

}  // namespace

bool descend(const vandrel::Fst& fst, std::uint64_t address, std::uint64_t output, std::uint8_t bytes[3],
             unsigned known, unsigned length, std::vector<CharEntry>& entries) {
    // A complete character: an invalid one is skipped without failing, and only a value beyond 32
    // bits fails the table.
    if (known == length) {
        const auto c = code_point(bytes, length);
        if (!c) return true;
        if (address > 0xFFFFFFFFu || output > 0xFFFFFFFFu) return false;
        entries.push_back({static_cast<std::uint32_t>(*c), static_cast<std::uint32_t>(address),
                           static_cast<std::uint32_t>(output)});
        return true;
    }
    const vandrel::Node node = fst.node(address);
    for (std::size_t i = 0; i < node.len(); ++i) {
        const vandrel::Transition t = node.transition(i);
        std::uint64_t sum;
        // A transition whose output sum overflows, or whose input is not a continuation byte,
        // cannot extend a valid character and is skipped.
        if (__builtin_add_overflow(output, t.output, &sum)) continue;
        if (t.input < 0x80 || t.input > 0xBF) continue;
        bytes[known] = t.input;
        if (!descend(fst, t.target, sum, bytes, known + 1, length, entries)) return false;
    }
    return true;
}

// Yields none only on a 32-bit overflow. The root's own final output is kept aside because the
// table describes states after one character.
std::optional<FirstChars> FirstChars::derive(const vandrel::Fst& fst) {
    const vandrel::Node root = fst.root();
    FirstChars table;
    table.root_is_final = root.is_final();
    table.root_final_output = root.is_final() ? root.final_output() : 0;
    std::vector<CharEntry> entries;
    for (std::size_t i = 0; i < root.len(); ++i) {
        const vandrel::Transition t = root.transition(i);
        const unsigned length = char_length(t.input);
        // Bytes that cannot start a character below U+10000 are left to the byte walk.
        if (length == 0) continue;
        std::uint8_t bytes[3] = {t.input, 0, 0};
        if (!descend(fst, t.target, t.output, bytes, 1, length, entries)) return std::nullopt;
    }
    // A valid transducer gives the entries in ascending code-point order, each
    // once; crafted bytes may not, and the table must stay consistent.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CharEntry& a, const CharEntry& b) { return a.code_point < b.code_point; });
    // After the stable sort, unique keeps for a repeated code point the entry met first in the
    // root's transition order.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const CharEntry& a, const CharEntry& b) { return a.code_point == b.code_point; }),
                  entries.end());
    if (entries.empty()) return table;
    // ranks hold positions in 32 bits.
    if (entries.size() > 0xFFFFFFFFu) return std::nullopt;
    // One 64-bit word per 64 code points up to the largest. Example: entries 0x41, 0x42 and 0x100
    // give n = 5, words[1] with bits 1 and 2 and ranks[1] = 0, and words[4] with bit 0 and
    // ranks[4] = 2, so find(0x42) reads targets[0 + popcount(0b10)] = targets[1].
    const std::size_t n = (entries.back().code_point >> 6) + 1;
    table.words.assign(n, 0);
    table.ranks.assign(n, 0);
    table.targets.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint32_t c = entries[i].code_point;
        // Entries arrive in ascending order, so the first entry to touch a word has as index the
        // count of entries in earlier words; untouched words keep rank 0 and are never read.
        if (table.words[c >> 6] == 0) table.ranks[c >> 6] = static_cast<std::uint32_t>(i);
        table.words[c >> 6] |= std::uint64_t{1} << (c & 63);
        table.targets.push_back(entries[i].address | std::uint64_t{entries[i].output} << 32);
    }
    return table;
}

}  // namespace fst_walk

const std::optional<fst_walk::FirstChars>& StringIndex::first_chars() const {
    // call_once derives the table at most once per cell, and concurrent first callers wait for it.
    // A none result is kept too, so every walk then runs byte by byte.
    std::call_once(first_chars_->once, [this] { first_chars_->table = fst_walk::FirstChars::derive(transducer_); });
    return first_chars_->table;
}

// Reports (prefix length, value) for each key that is a prefix of s and ends on a character
// boundary, in increasing length. With the table, the first character costs one lookup: the root's
// final output is reported first because the loop starts past the root, and a missing entry means
// no longer key can match.
void StringIndex::for_each_common_prefix(std::span<const std::uint8_t> s,
                                         const std::function<void(std::size_t, std::uint64_t)>& report) const {
    const auto& table = first_chars();
    const fst_walk::Walker w{transducer_.bytes(), index_threshold_};
    std::uint64_t address = root_;
    std::uint64_t sum = 0;
    std::size_t k = 0;
    if (table && !s.empty()) {
        const utf8::Decoded d = utf8::decode_at(s, 0);
        // decode_at yields the replacement character for malformed input, so that value counts as
        // well-formed only when the bytes are literally EF BF BD. Otherwise, and above U+FFFF, the
        // byte walk starts from the root.
        const bool well_formed = d.value != utf8::REPLACEMENT ||
                                 (d.length == 3 && s[0] == 0xEF && s[1] == 0xBF && s[2] == 0xBD);
        if (well_formed && d.value < 0x10000) {
            const auto entry = table->find(d.value);
            if (table->root_is_final) report(0, table->root_final_output);
            if (!entry) return;
            address = entry->target;
            sum = entry->output;
            k = d.length;
        }
    }
    for (;;) {
        if (const auto f = w.final_output(address)) {
            std::uint64_t id;
            // A key ending inside a character is not reported, so the positions the table skipped,
            // all inside the first character, lose nothing.
            const bool boundary = k == 0 || k == s.size() || (s[k] & 0xC0) != 0x80;
            // A value whose sum overflows is not reported, but the walk goes on.
            if (boundary && !__builtin_add_overflow(sum, *f, &id)) report(k, id);
        }
        if (k == s.size()) return;
        const auto arc = w.step(address, s[k]);
        // With no transition, or outputs beyond 64 bits, no longer key can match.
        if (!arc || __builtin_add_overflow(sum, arc->output, &sum)) return;
        address = arc->target;
        ++k;
    }
}

std::vector<string_index::KeyId> StringIndex::common_prefix(std::string_view query) const {
    std::vector<string_index::KeyId> out;
    for_each_common_prefix(bytes_of(query),
                           [&](std::size_t k, std::uint64_t id) { out.emplace_back(std::string(query.substr(0, k)), id); });
    return out;
}

std::optional<string_index::KeyId> StringIndex::longest_prefix(std::string_view query) const {
    std::optional<std::pair<std::size_t, std::uint64_t>> last;
    // Reports come in increasing length, so the last one is the longest.
    for_each_common_prefix(bytes_of(query), [&](std::size_t k, std::uint64_t id) { last = {k, id}; });
    if (!last) return std::nullopt;
    return string_index::KeyId{std::string(query.substr(0, last->first)), last->second};
}

// Matches keys at each character start of text. Start and end count characters, not bytes, and the
// empty key is never reported.
std::vector<StringIndex::Occurrence> StringIndex::occurrences(std::string_view text) const {
    std::vector<Occurrence> out;
    const std::span<const std::uint8_t> bytes = bytes_of(text);
    std::uint64_t start = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Continuation bytes skip the increment, so start counts character starts only.
        if ((bytes[at] & 0xC0) == 0x80) continue;
        std::size_t counted = 0;  // bytes of the rest already counted
        std::uint64_t chars = 0;
        for_each_common_prefix(bytes.subspan(at), [&](std::size_t k, std::uint64_t id) {
            if (k == 0) return;
            // Reports arrive with growing k, so the character count resumes where the last report
            // left it. Example: text 61 C3 A9 with key 61 C3 A9 at position 0 gives k = 3, chars =
            // 2, occurrence [0, 2).
            for (; counted < k; ++counted) chars += (bytes[at + counted] & 0xC0) != 0x80;
            out.push_back({start, start + chars, id});
        });
        ++start;
    }
    return out;
}

// Exact lookup: the outputs on the path plus the final output; none for a missing key or a sum
// beyond 64 bits.
std::optional<std::uint64_t> StringIndex::id(std::span<const std::uint8_t> key) const {
    const fst_walk::Walker w{transducer_.bytes(), index_threshold_};
    std::uint64_t address = root_;
    std::uint64_t sum = 0;
    for (const std::uint8_t c : key) {
        const auto arc = w.step(address, c);
        if (!arc) return std::nullopt;
        if (__builtin_add_overflow(sum, arc->output, &sum)) return std::nullopt;
        address = arc->target;
    }
    const auto out = w.final_output(address);
    if (!out) return std::nullopt;
    if (__builtin_add_overflow(sum, *out, &sum)) return std::nullopt;
    return sum;
}

}  // namespace quembrel
