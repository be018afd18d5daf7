/*
 * Opens a transducer by reading only its header and footer, checks the stored checksum on request,
 * and looks up one key by following nodes down from the root. Bound::exceeded_by is the
 * upper-bound test the streams use.
 */
#include "transducer/fst.hpp"

#include <algorithm>

#include "transducer/crc32c.hpp"

namespace quembrel::vandrel {

Result<Fst> Fst::open(SharedBytes bytes) {
    const std::size_t n = bytes.size();
    if (n < MIN_BYTES) return errors::malformed(n);
    const std::uint8_t* d = bytes.data();
    Fst f;
    f.version_ = blob::get_u64(d);
    if (f.version_ < 1 || f.version_ > VERSION) return errors::version_mismatch(VERSION, f.version_);
    f.type_ = blob::get_u64(d + 8);
    std::size_t end = n;
    // From version 3 the footer ends in a 4-byte checksum, so the root and the count sit 4 bytes
    // earlier: in a 36-byte file they are at 24 and 16.
    if (f.version_ >= 3) {
        f.checksum_ = blob::get_u32(d + n - 4);
        end = n - 4;
    }
    f.root_ = blob::get_u64(d + end - 8);
    f.len_ = blob::get_u64(d + end - 16);
    // A root of 0 passes only for exactly 36 bytes at version 3; for any other size or version it
    // is malformed.
    if (f.root_ == EMPTY_ADDRESS && !(f.version_ >= 3 && n == MIN_BYTES)) return errors::malformed(n);
    f.data_ = std::move(bytes);
    return f;
}

Status Fst::verify() const {
    if (!checksum_) return errors::no_checksum();
    // Covers every byte before the last four and masks the result the way the writer stores it.
    const std::uint32_t computed = mask_checksum(crc32c(bytes().first(size() - 4)));
    if (computed != *checksum_) return errors::checksum_differs(*checksum_, computed);
    return ok_status();
}

std::optional<std::uint64_t> Fst::get(std::span<const std::uint8_t> key) const {
    Node node = root();
    std::uint64_t out = 0;
    for (const std::uint8_t b : key) {
        const auto i = node.find_input(b);
        if (!i) return std::nullopt;
        const Transition t = node.transition(*i);
        out += t.output;
        node = this->node(t.target);
    }
    if (!node.is_final()) return std::nullopt;
    return out + node.final_output();
}

bool Bound::exceeded_by(std::span<const std::uint8_t> k) const noexcept {
    if (kind == Kind::Unbounded) return false;
    const auto order = std::lexicographical_compare_three_way(k.begin(), k.end(), key.begin(), key.end());
    // Included lets an equal key through and Excluded does not: with bound "b", key "b" exceeds
    // only the excluded form.
    return kind == Kind::Included ? order > 0 : order >= 0;
}

}  // namespace quembrel::vandrel
