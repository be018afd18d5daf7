// The order-preserving character code. Keys rich in non-ASCII characters
// spend two to four UTF-8 bytes per character; a CharCode re-codes each
// character as one or two bytes. Characters are cut into groups in code-point
// order: group g has the lead byte base + g, a group of one character is its
// lead byte alone, and the character at index i of a larger group is the lead
// byte followed by i. Since groups follow code-point order and the lead byte
// alone tells the code's length, coded keys compare byte by byte as the UTF-8
// keys do, and the code of a prefix is a prefix of the code.
//
// A Tally counts the characters of a key set; Tally::choose_for gives the
// most frequent characters groups of their own and keeps the code only when
// it pays for itself, its stored form included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dict/bits.hpp"

namespace quembrel {

namespace charcode {

using dict_index::ByteView;

inline constexpr std::size_t NARROW_LIMIT = 16384;  // coded characters
inline constexpr std::size_t WIDE_LIMIT = 32768;
inline constexpr std::size_t MAX_GROUPS = 128;
inline constexpr std::uint8_t NARROW_TAG = 7;
inline constexpr std::uint8_t WIDE_TAG = 8;

// The group sizes for characters in code-point order: each marked character
// is a group of one; each run of unmarked ones is cut from its start into
// groups of the limit, its last group taking the rest.
std::vector<std::uint32_t> widths(std::span<const std::uint8_t> marks, std::uint32_t limit);

// The code point of a character word (its UTF-8 bytes, first in the low 8 bits).
std::uint32_t unpacked(std::uint32_t word) noexcept;
// The character word of a code point.
std::uint32_t packed_word(std::uint32_t cp) noexcept;

// Decodes one UTF-8 character at the start of s: (code point, bytes), or
// (0, 0) when the bytes there are not one well-formed character.
std::pair<std::uint32_t, std::size_t> next_char(const std::uint8_t* s, std::size_t left) noexcept;

}  // namespace charcode

enum class Probe : std::uint8_t { Exact, Bound, PastEnd };

class CharCode {
public:
    // The coded characters in code-point order, their group ends (G + 1
    // values from 0 to the count), the form. Callers pass valid groups.
    static CharCode make(bool wide, std::span<const std::uint32_t> code_points, std::span<const std::uint16_t> group_ends);

    static std::optional<CharCode> read(charcode::ByteView section);
    void write_to(std::vector<std::uint8_t>& out) const;
    std::size_t serialized_len() const noexcept { return serialized_len_; }

    // Appends the key's codes; false at the first character without a code
    // (the codes before it stay appended).
    bool encode_key(charcode::ByteView key, std::vector<std::uint8_t>& out) const;
    // Codes a query into a buffer of at least 2 bytes per character.
    std::pair<Probe, std::size_t> probe_into(charcode::ByteView query, std::uint8_t* buf) const noexcept;
    // The coded prefixes of a query up to its first character without a code,
    // with the (UTF-8 bytes, coded bytes) boundary of each, (0, 0) first.
    void prefixes(charcode::ByteView query, std::vector<std::uint8_t>& coded,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& bounds) const;
    // Appends the UTF-8 form of a coded key; false when it is not one. With
    // a limit, stops once out holds at least that many bytes.
    bool decode_key(charcode::ByteView coded, std::vector<std::uint8_t>& out,
                    std::size_t limit = static_cast<std::size_t>(-1)) const;
    bool decode_key(charcode::ByteView coded, std::string& out) const;

    // length << 16 | lead << 8 | second, or 0 when cp has no code.
    std::uint32_t code_of(std::uint32_t cp) const noexcept {
        if (cp < 0x800) return cp < direct_.size() ? direct_[cp] : 0;
        return paged_code_of(cp);
    }

    bool wide() const noexcept { return wide_; }
    std::size_t count() const noexcept { return count_; }
    std::size_t groups() const noexcept { return group_ends_.size() - 1; }
    const std::vector<std::uint16_t>& group_ends() const noexcept { return group_ends_; }
    // Coded characters as words, code-point order; the wide form's ASCII tail after them.
    const std::vector<std::uint32_t>& characters() const noexcept { return chars_; }
    const std::array<std::uint32_t, 256>& lead_table() const noexcept { return lead_; }
    std::uint8_t base() const noexcept { return wide_ ? 128 : 0; }

    bool operator==(const CharCode& o) const noexcept {
        return wide_ == o.wide_ && group_ends_ == o.group_ends_ && chars_ == o.chars_;
    }

private:
    template <class Out>
    bool decode_to(charcode::ByteView coded, Out& out, std::size_t limit) const;
    std::uint32_t paged_code_of(std::uint32_t cp) const noexcept;
    void put_code(std::uint32_t code, std::uint8_t* at) const noexcept {
        at[0] = static_cast<std::uint8_t>(code >> 8);
        at[1] = static_cast<std::uint8_t>(code);
    }

    bool wide_ = false;
    std::size_t count_ = 0;
    std::vector<std::uint16_t> group_ends_;
    std::vector<std::uint32_t> direct_;       // code points below U+0800
    std::vector<std::uint16_t> page_table_;   // 0, or 1 + place among the pages
    std::vector<std::uint16_t> page_entries_; // 256 per page
    std::array<std::uint32_t, 256> lead_{};   // first index << 9 | group size
    std::vector<std::uint32_t> chars_;
    std::size_t serialized_len_ = 0;
};

// Character counts of a key set, one lazily allocated page per 256 code points.
class Tally {
public:
    static constexpr std::size_t PAGES = 4352;  // up to U+10FFFF

    Tally();
    Tally(Tally&&) noexcept = default;
    Tally& operator=(Tally&&) noexcept = default;

    // Adds a key's valid UTF-8 bytes.
    void add(charcode::ByteView key);
    // Adds another tally's counts and total; its pages may be taken over.
    void merge(Tally&& other);

    std::uint64_t total() const noexcept { return total_; }
    std::uint64_t count_of(std::uint32_t cp) const noexcept;

    std::optional<CharCode> choose_for(std::uint64_t key_bytes) const;

private:
    using Page = std::array<std::uint64_t, 256>;
    std::vector<std::unique_ptr<Page>> pages_;
    std::uint64_t total_ = 0;
};

}  // namespace quembrel
