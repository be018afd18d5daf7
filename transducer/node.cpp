/*
 * Decodes one transducer node from its state byte downward, where the top two bits of the state
 * byte choose among three layouts. The layouts are a single transition to the node just below, a
 * single transition with a pack byte, and any number of transitions. decode reads the header and
 * proves the node's bounds. input, output, target and find_input then compute offsets below the
 * pack byte on demand and rely on those bounds. Targets are stored as deltas below the node's
 * base, and delta 0 stands for the empty final node.
 */
#include "transducer/node.hpp"

namespace quembrel::vandrel {

namespace {
[[noreturn]] void outside() { internal_failure("fst node lies outside the transducer bytes"); }
}  // namespace

Node Node::decode(std::span<const std::uint8_t> bytes, std::uint64_t version, std::uint64_t address) {
    Node n;
    if (address == EMPTY_ADDRESS) return n;
    if (address >= bytes.size()) outside();
    n.data_ = bytes.data();
    n.len_ = bytes.size();
    n.address_ = address;
    n.final_ = false;
    const std::uint8_t* d = bytes.data();
    const std::uint8_t state = d[address];
    // Nonzero low bits index the common-input table, while 0 means the input byte is stored just
    // below the state byte.
    const std::uint8_t low = state & 0x3F;
    switch (state >> 6) {
        case 3: {  // one transition, output 0, to the node just below
            n.kind_ = NodeKind::OneNext;
            n.count_ = 1;
            std::uint64_t base = address;
            if (low != 0) {
                n.one_input_ = COMMON_INPUT_BYTES[low];
            } else {
                // This check comes before the read of d[address - 1], so the offset cannot wrap
                // below 0.
                if (address < 1) outside();
                n.one_input_ = d[address - 1];
                base = address - 1;
            }
            // The target is the byte just below base, which must therefore exist.
            if (base < 1) internal_failure("fst transition points below the transducer's first byte");
            n.base_ = base;
            n.one_target_ = base - 1;
            return n;
        }
        case 2: {  // one transition with pack byte
            n.kind_ = NodeKind::One;
            n.count_ = 1;
            const std::uint64_t head = low != 0 ? 1 : 2;
            if (address < head) outside();
            n.one_input_ = low != 0 ? COMMON_INPUT_BYTES[low] : d[address - 1];
            const std::uint64_t p = address - head;
            n.read_pack(p);
            // Reading downward from the pack byte come the target delta (tsize bytes) and then the
            // output (osize bytes), which starts at base.
            const std::uint64_t below = std::uint64_t{n.tsize_} + n.osize_;
            if (p < below) outside();
            n.base_ = p - below;
            n.one_output_ = read_packed(d, n.len_, n.base_, n.osize_);
            n.one_target_ = n.target_of_delta(read_packed(d, n.len_, p - n.tsize_, n.tsize_));
            return n;
        }
        default: {  // any number of transitions
            n.kind_ = NodeKind::Any;
            n.final_ = (state & STATE_FINAL) != 0;
            // The count comes from the low bits, or else from the byte below, where a stored 1
            // stands for 256, which a byte cannot hold.
            std::uint64_t count = low;
            std::uint64_t head = 1;
            if (low == 0) {
                if (address < 1) outside();
                count = d[address - 1];
                if (count == 1) count = 256;
                head = 2;
            }
            if (address < head) outside();
            const std::uint64_t p = address - head;
            n.read_pack(p);
            n.count_ = static_cast<std::uint16_t>(count);
            n.index_ = version >= 2 && count > INDEX_ABOVE;
            const std::uint64_t f = n.final_ ? n.osize_ : 0;
            // Reading downward come the optional index, then count input bytes, then count deltas,
            // then count outputs, and then the final output at base. With count 3, tsize 2, osize
            // 1, final and no index, this is 3 × 4 + 1 = 13 bytes.
            const std::uint64_t below = (n.index_ ? INDEX_BYTES : 0) + count * (1 + std::uint64_t{n.tsize_} + n.osize_) + f;
            if (p < below) outside();
            n.base_ = p - below;
            if (n.final_) n.final_output_ = read_packed(d, n.len_, n.base_, static_cast<unsigned>(f));
            return n;
        }
    }
}

void Node::read_pack(std::uint64_t p) {
    pack_pos_ = p;
    // The high nibble gives the delta width and the low nibble gives the output width.
    pack_ = data_[p];
    tsize_ = pack_ >> 4;
    osize_ = pack_ & 0x0F;
    if (tsize_ > 8 || osize_ > 8) internal_failure("fst pack width above 8 bytes");
}

std::uint64_t Node::target_of_delta(std::uint64_t delta) const {
    if (delta == 0) return EMPTY_ADDRESS;
    // A delta larger than base would wrap, so the target is always base minus delta.
    if (delta > base_) internal_failure("fst transition points below the transducer's first byte");
    return base_ - delta;
}

void Node::check_index(std::size_t i) const {
    switch (kind_) {
        case NodeKind::EmptyFinal: internal_failure("out of bounds");
        case NodeKind::OneNext:
        case NodeKind::One:
            if (i != 0) internal_failure("assertion failed: i == 0");
            return;
        case NodeKind::Any:
            if (i >= count_) internal_failure("out of bounds");
            return;
    }
}

std::optional<std::size_t> Node::find_input(std::uint8_t b) const noexcept {
    switch (kind_) {
        case NodeKind::EmptyFinal: return std::nullopt;
        case NodeKind::OneNext:
        case NodeKind::One:
            if (b == one_input_) return 0;
            return std::nullopt;
        case NodeKind::Any: break;
    }
    if (count_ == 0) return std::nullopt;
    if (index_) {
        // The index maps each byte to its transition number, and any value at or above count means
        // the byte has none.
        const std::size_t t = data_[pack_pos_ - INDEX_BYTES + b];
        if (t >= count_) return std::nullopt;
        return t;
    }
    // Inputs sit below the pack byte in reverse, with transition i at pack_pos - 1 - i. A hit j
    // bytes above the lowest byte is therefore transition count - 1 - j, so with count 3 the
    // lowest byte is transition 2.
    const std::uint8_t* lowest = data_ + pack_pos_ - count_;
    const void* hit = std::memchr(lowest, b, count_);
    if (!hit) return std::nullopt;
    const std::size_t j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - lowest);
    return count_ - 1 - j;
}

std::uint8_t Node::input(std::size_t i) const {
    check_index(i);
    if (kind_ != NodeKind::Any) return one_input_;
    return data_[pack_pos_ - (index_ ? INDEX_BYTES : 0) - 1 - i];
}

std::uint64_t Node::output(std::size_t i) const {
    check_index(i);
    if (kind_ != NodeKind::Any) return one_output_;
    if (osize_ == 0) return 0;
    const std::uint64_t x = index_ ? INDEX_BYTES : 0;
    // Outputs lie below the inputs and all the deltas, and output i ends (i + 1) × osize bytes
    // below them.
    const std::uint64_t at = pack_pos_ - x - count_ - std::uint64_t{count_} * tsize_ - (i + 1) * osize_;
    return read_packed(data_, len_, at, osize_);
}

std::uint64_t Node::target(std::size_t i) const {
    check_index(i);
    if (kind_ != NodeKind::Any) return one_target_;
    const std::uint64_t x = index_ ? INDEX_BYTES : 0;
    // Deltas lie just below the inputs, and delta i ends (i + 1) × tsize bytes below them.
    const std::uint64_t at = pack_pos_ - x - count_ - (i + 1) * tsize_;
    return target_of_delta(read_packed(data_, len_, at, tsize_));
}

}  // namespace quembrel::vandrel
