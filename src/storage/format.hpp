// One description per stored format.
//
// A framed blob is a fixed header and then named sections back to back. The
// header starts with a 4-byte magic, holds little-endian unsigned fields and
// ends in the 32-bit header checksum over every header byte before it (the
// unsealed formats end without one). A format may repeat a group of fields
// before the checksum, as many times as one of its fields says (the levels of
// an MPH3 header).
//
// A format is written down once, as a constexpr `blob::Format`: the fields
// after the magic with their offset, width and name, in order, and the
// sections with their name and length rule, in file order. Building the
// description at compile time checks that the fields tile the header with no
// gap or overlap and that every field a section names exists. That one list
// then drives:
//   - the writer: `encode` fills a header from its values in field order and
//     seals it with the header checksum;
//   - the reader: `view` gives bounds-checked access to the fields once the
//     bytes are long enough to hold the header (it never reads outside them);
//   - the sizes: `total` (serialized_len) and `breakdown` (bytes by named
//     section) over the same section list;
//   - header-only inspection: `header_fields` reads every named field of a
//     blob without touching its payload, and `sections_from_header` gives
//     what the header alone says of each section's length.
// Loaders keep their own checks and messages in their own order; the
// description only says where things are. Nothing here runs per lookup.
//
//   inline constexpr auto BCL2 = blob::format("BCL2",
//       {{"keys", 4, 8}, {"mph_bytes", 12, 8}, {"side_entries", 20, 4}, {"payload_checksum", 24, 8}},
//       {{"mph", blob::Section::Bytes, "mph_bytes"}, {"side", blob::Section::Items, "side_entries", 20}});
//   constexpr blob::Field KEYS = BCL2.field("keys");   // a misspelt name does not compile
//   std::array<std::uint8_t, BCL2.header_len()> h{};
//   BCL2.encode(h, {n, mph_len, entries, checksum});   // magic, fields, header checksum
//   if (auto v = BCL2.view(bytes)) n = (*v)[KEYS];    // nullopt when the header is not all there
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index_error.hpp"

namespace quembrel::blob {

// A header field: `width` bytes at `offset` from the start of the header (or
// of its group, for a repeated field).
struct Field {
    enum Kind : std::uint8_t {
        Value,     // an unsigned integer of 1, 2, 4 or 8 bytes, written from the values given to encode
        Reserved,  // zero bytes of any width, written as zeros
    };
    std::string_view name;
    std::uint32_t offset = 0;
    std::uint32_t width = 0;
    Kind kind = Value;
};

// A section after the header and how its length is known.
struct Section {
    enum Rule : std::uint8_t {
        Bytes,    // the value of header field `field`
        Items,    // the value of header field `field` times `item_bytes`
        Rest,     // whatever the blob holds beyond the other sections (at most one per format)
        Derived,  // computed by the format's own code from several fields
    };
    std::string_view name;
    Rule rule = Derived;
    std::string_view field = {};
    std::uint32_t item_bytes = 1;
};

// A named share of a blob's bytes.
struct SectionSize {
    std::string_view name;
    std::uint64_t bytes;
    friend bool operator==(const SectionSize&, const SectionSize&) = default;
};

// A header field read from a blob, for inspection.
struct FieldValue {
    std::string name;  // a repeated field carries its group index: "slots[0]"
    std::uint64_t value;
    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

class HeaderView;

// A format's description seen through spans, so that code can treat every
// format alike (the Format below converts to it).
struct FormatRef {
    std::string_view magic;
    std::span<const Field> fields;
    std::span<const Section> sections;
    std::span<const Field> group;     // the repeated fields, offsets inside one group
    std::string_view group_count;     // the field holding the number of groups
    std::uint32_t group_max = 0;      // most groups a header may hold
    bool sealed = true;               // ends in a header checksum

    // Where the fixed fields end: the groups (if any), then the checksum follow.
    std::uint32_t fixed_len() const noexcept { return fields.empty() ? 4 : fields.back().offset + fields.back().width; }
    std::uint32_t group_width() const noexcept { return group.empty() ? 0 : group.back().offset + group.back().width; }
    // The header's length with `groups` groups.
    std::uint64_t header_len(std::uint64_t groups) const noexcept {
        return fixed_len() + std::uint64_t{group_width()} * groups + (sealed ? 4 : 0);
    }
    // The shortest header: no groups.
    std::uint64_t min_header_len() const noexcept { return header_len(0); }
    bool has_magic(std::span<const std::uint8_t> bytes) const noexcept;
    // The fixed field named `name`, or nullptr (for code that picks fields at
    // run time; code that knows the format uses Format::field).
    const Field* find(std::string_view name) const noexcept;

    // The header at the front of `bytes`, when they hold its fixed part (and
    // the checksum): fields can then be read; a group format's groups only
    // once the caller has checked `HeaderView::len` against the bytes. The
    // magic is not compared.
    std::optional<HeaderView> view(std::span<const std::uint8_t> bytes) const noexcept;

    // Writes the magic, the Value fields from `values` in field order (then
    // the group fields, group by group), zeros for Reserved fields, and the
    // header checksum. `out` is exactly the header's length; a value that
    // does not fit its field is an internal failure.
    void encode(std::span<std::uint8_t> out, std::span<const std::uint64_t> values) const;
    void encode(std::span<std::uint8_t> out, std::initializer_list<std::uint64_t> values) const {
        encode(out, std::span<const std::uint64_t>(values.begin(), values.size()));
    }

    // The blob's length from the header's length and the section lengths in
    // file order (one per section); nullopt when it overflows 64 bits.
    std::optional<std::uint64_t> total(std::uint64_t header, std::span<const std::uint64_t> lengths) const;
    // "header" and then every section with its length, in file order.
    std::vector<SectionSize> breakdown(std::uint64_t header, std::span<const std::uint64_t> lengths) const;
};

// Bounds-checked reads of one header. Every read lies inside the bytes it was
// made from; a field that does not is an internal failure, never a stray read.
class HeaderView {
public:
    HeaderView(const FormatRef& format, std::span<const std::uint8_t> bytes) noexcept
        : format_(format), bytes_(bytes) {}

    // A fixed field's value.
    std::uint64_t operator[](const Field& f) const;
    // Field `f` of group `index`.
    std::uint64_t group(std::uint64_t index, const Field& f) const;
    // The number of groups the header says it holds (0 without a group).
    std::uint64_t groups() const;
    // The header's length: its fixed fields, its groups and the checksum;
    // nullopt when it claims more groups than the format allows.
    std::optional<std::uint64_t> len() const;
    // Whether the stored header checksum matches (the whole header must be
    // inside the bytes).
    bool checksum_ok() const;
    std::uint32_t stored_checksum() const;

private:
    std::uint64_t read(std::uint64_t offset, std::uint32_t width) const;
    FormatRef format_;
    std::span<const std::uint8_t> bytes_;
};

namespace detail {
// Compile-time refusal of a malformed description; the call is not a
// constant expression, so a bad list stops the build here with this name.
void invalid_format_description(const char* why);

consteval void require(bool ok, const char* why) {
    if (!ok) invalid_format_description(why);
}

consteval void check_fields(std::span<const Field> fields, std::uint32_t start) {
    std::uint32_t at = start;
    for (const Field& f : fields) {
        require(f.offset == at, "header fields must follow one another with no gap or overlap");
        require(f.kind == Field::Reserved || f.width == 1 || f.width == 2 || f.width == 4 || f.width == 8,
                "a value field is 1, 2, 4 or 8 bytes wide");
        require(f.width > 0 && !f.name.empty(), "a field has a name and a width");
        at += f.width;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) require(fields[i].name != fields[j].name, "field names are distinct");
    }
}

consteval bool has_field(std::span<const Field> fields, std::string_view name) {
    for (const Field& f : fields) {
        if (f.name == name) return true;
    }
    return false;
}

consteval void check_sections(std::string_view magic, std::span<const Section> sections,
                              std::span<const Field> fields) {
    require(magic.size() == 4, "a magic is four bytes");
    int rest = 0;
    for (const Section& s : sections) {
        rest += s.rule == Section::Rest;
        if (s.rule == Section::Bytes || s.rule == Section::Items) {
            require(has_field(fields, s.field), "a section's length field is a header field");
        }
    }
    require(rest <= 1, "at most one section takes the rest of the blob");
}
}  // namespace detail

// A format's description, built at compile time by `format`.
template <std::size_t F, std::size_t S, std::size_t G = 0>
struct Format {
    std::string_view magic;
    std::array<Field, F> fields;
    std::array<Section, S> sections;
    std::array<Field, G> group{};
    std::string_view group_count = {};
    std::uint32_t group_max = 0;
    bool sealed = true;

    constexpr FormatRef ref() const noexcept {
        return {magic, fields, sections, group, group_count, group_max, sealed};
    }
    constexpr operator FormatRef() const noexcept { return ref(); }

    // The field named `name`, at compile time.
    consteval Field field(std::string_view name) const {
        for (const Field& f : fields) {
            if (f.name == name) return f;
        }
        detail::invalid_format_description("no such header field");
        return {};
    }
    consteval Field group_field(std::string_view name) const {
        for (const Field& f : group) {
            if (f.name == name) return f;
        }
        detail::invalid_format_description("no such group field");
        return {};
    }
    // The index of section `name` in file order, at compile time.
    consteval std::size_t section(std::string_view name) const {
        for (std::size_t i = 0; i < S; ++i) {
            if (sections[i].name == name) return i;
        }
        detail::invalid_format_description("no such section");
        return 0;
    }
    // The shortest header: the fixed fields and the checksum, no groups.
    constexpr std::size_t min_header_len() const noexcept {
        return (F == 0 ? 4 : fields[F - 1].offset + fields[F - 1].width) + (sealed ? 4 : 0);
    }
    // The header's length, for a format without groups.
    constexpr std::size_t header_len() const noexcept {
        static_assert(G == 0, "a header with groups has no fixed length");
        return min_header_len();
    }
    // The offset of the header checksum, the end of what it covers.
    constexpr std::size_t checked_len() const noexcept {
        static_assert(G == 0, "a header with groups has no fixed length");
        return header_len() - 4;
    }

    // The rest forwards to the type-independent description.
    bool has_magic(std::span<const std::uint8_t> b) const noexcept { return ref().has_magic(b); }
    std::optional<HeaderView> view(std::span<const std::uint8_t> b) const noexcept { return ref().view(b); }
    void encode(std::span<std::uint8_t> out, std::initializer_list<std::uint64_t> values) const {
        ref().encode(out, values);
    }
    void encode(std::span<std::uint8_t> out, std::span<const std::uint64_t> values) const { ref().encode(out, values); }
    std::optional<std::uint64_t> total(std::uint64_t header, const std::array<std::uint64_t, S>& lengths) const {
        return ref().total(header, lengths);
    }
    std::vector<SectionSize> breakdown(std::uint64_t header, const std::array<std::uint64_t, S>& lengths) const {
        return ref().breakdown(header, lengths);
    }

    // The same description under another magic (BDX3 and BDX4, say).
    consteval Format with_magic(std::string_view other) const {
        detail::require(other.size() == 4, "a magic is four bytes");
        Format out = *this;
        out.magic = other;
        return out;
    }

    // Adds a group of fields repeated `count field` times (at most `max`)
    // between the fixed fields and the checksum.
    template <std::size_t N>
    consteval Format<F, S, N> repeated(std::string_view count_field, std::uint32_t max, const Field (&fields_)[N]) const {
        Format<F, S, N> out{magic, fields, sections};
        for (std::size_t i = 0; i < N; ++i) out.group[i] = fields_[i];
        detail::check_fields(out.group, 0);
        detail::require(detail::has_field(fields, count_field), "the group count is a header field");
        out.group_count = count_field;
        out.group_max = max;
        out.sealed = sealed;
        return out;
    }
};

// A format: its magic, its fields after the magic (the first at offset 4) and
// its sections in file order. The description is checked as it is built.
template <std::size_t F, std::size_t S>
consteval Format<F, S> format(std::string_view magic, const Field (&fields)[F], const Section (&sections)[S],
                              bool sealed = true) {
    Format<F, S> out{magic, {}, {}};
    for (std::size_t i = 0; i < F; ++i) out.fields[i] = fields[i];
    for (std::size_t i = 0; i < S; ++i) out.sections[i] = sections[i];
    out.sealed = sealed;
    detail::check_fields(out.fields, 4);
    detail::check_sections(magic, out.sections, out.fields);
    return out;
}

// A format whose header is its magic alone (and the checksum when sealed);
// BIX4 is one, unsealed.
template <std::size_t S>
consteval Format<0, S> format(std::string_view magic, const Section (&sections)[S], bool sealed = true) {
    Format<0, S> out{magic, {}, {}};
    for (std::size_t i = 0; i < S; ++i) out.sections[i] = sections[i];
    out.sealed = sealed;
    detail::check_sections(magic, out.sections, out.fields);
    return out;
}

// ---- inspection -------------------------------------------------------------

// Every Value field of the header at the front of `bytes` (group fields named
// with their index), in header order, then "header_checksum" when the format
// is sealed. Nothing else is read and nothing is verified; nullopt when the
// bytes are too short for the header.
std::optional<std::vector<FieldValue>> header_fields(const FormatRef& format, std::span<const std::uint8_t> bytes);

// What the header alone says of each section's length, in file order: the
// field's value (Bytes), count times width (Items), what remains of
// `blob_len` after the others (Rest); nullopt for a Derived section, for an
// overflow, or for a Rest that the others leave no room for.
std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> sections_from_header(
    const FormatRef& format, const HeaderView& header, std::uint64_t blob_len);

}  // namespace quembrel::blob
