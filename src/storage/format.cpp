/*
 * Builds and reads the headers that the format descriptions lay out. encode zeroes the header,
 * writes the magic, writes the fixed Value fields and then the group fields group by group, and
 * seals the header last. HeaderView reads little-endian fields and takes the group count from the
 * field named by group_count. It places group g at fixed_len() + g * group_width() and derives the
 * header length from that count. header_fields and sections_from_header first call view and len,
 * and then read only what those have shown to lie inside the bytes.
 */
#include "storage/format.hpp"

#include <cstring>

#include "storage/blob.hpp"

namespace quembrel::blob {

namespace detail {
void invalid_format_description(const char* why) { internal_failure(why); }
}  // namespace detail

namespace {

// A linear scan that returns the first field with the name; check_fields refuses duplicate names
// in a built Format.
const Field* find(std::span<const Field> fields, std::string_view name) noexcept {
    for (const Field& f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Little-endian: byte i takes bits 8i to 8i+7, so width 2 and 0x1234 give 0x34 then 0x12; higher
// bits are dropped, which is why encode checks fits first.
void put(std::uint8_t* p, std::uint32_t width, std::uint64_t v) noexcept {
    for (std::uint32_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Width 8 returns at once because shifting a 64-bit value by 64 is undefined; for width 2, 0x10000
// >> 16 is 1, so it does not fit.
bool fits(std::uint64_t v, std::uint32_t width) noexcept { return width >= 8 || (v >> (8 * width)) == 0; }

}  // namespace

const Field* FormatRef::find(std::string_view name) const noexcept { return blob::find(fields, name); }

bool FormatRef::has_magic(std::span<const std::uint8_t> bytes) const noexcept {
    // Fewer than four bytes never match.
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic.data(), 4) == 0;
}

std::optional<HeaderView> FormatRef::view(std::span<const std::uint8_t> bytes) const noexcept {
    // Only the groupless length is needed here; a group format's groups are checked later through
    // len.
    if (bytes.size() < min_header_len()) return std::nullopt;
    return HeaderView(*this, bytes);
}

void FormatRef::encode(std::span<std::uint8_t> out, std::span<const std::uint64_t> values) const {
    std::uint64_t groups = 0;
    std::size_t next = 0;
    // Hands out values in order, checking that one is left and that it fits the field; Reserved
    // fields never call it, so they take no value.
    auto take = [&](const Field& f) {
        QM_INVARIANT(next < values.size(), "a header gets a value for every field");
        const std::uint64_t v = values[next++];
        QM_INVARIANT(fits(v, f.width), "a header value fits its field");
        return v;
    };
    // Zeroing first leaves every Reserved byte zero.
    std::memset(out.data(), 0, out.size());
    QM_INVARIANT(out.size() >= 4, "a header holds its magic");
    std::memcpy(out.data(), magic.data(), 4);
    for (const Field& f : fields) {
        if (f.kind != Field::Value) continue;
        const std::uint64_t v = take(f);
        // The group count is a value like any other, so the header's full length is known only
        // once the fixed fields are written.
        if (f.name == group_count) groups = v;
        QM_INVARIANT(f.offset + f.width <= out.size(), "a field lies inside its header");
        put(out.data() + f.offset, f.width, v);
    }
    QM_INVARIANT(groups <= group_max || group.empty(), "a header holds no more groups than its format allows");
    QM_INVARIANT(out.size() == header_len(group.empty() ? 0 : groups), "a header is exactly its length");
    // A format without a group writes no groups, whatever its count field says.
    for (std::uint64_t g = 0; g < (group.empty() ? 0 : groups); ++g) {
        for (const Field& f : group) {
            if (f.kind != Field::Value) continue;
            put(out.data() + fixed_len() + g * group_width() + f.offset, f.width, take(f));
        }
    }
    QM_INVARIANT(next == values.size(), "a header gets no more values than it has fields");
    // Sealing comes last so the checksum covers the final bytes; for BCL2 the header is 36 bytes
    // and the checksum covers the first 32.
    if (sealed) seal_header(out.data(), out.size() - 4);
}

std::optional<std::uint64_t> FormatRef::total(std::uint64_t header, std::span<const std::uint64_t> lengths) const {
    QM_INVARIANT(lengths.size() == sections.size(), "a length for every section");
    std::uint64_t sum = header;
    for (const std::uint64_t len : lengths) {
        // Any wrap of the 64-bit sum gives nullopt instead of a wrong length.
        if (__builtin_add_overflow(sum, len, &sum)) return std::nullopt;
    }
    return sum;
}

std::vector<SectionSize> FormatRef::breakdown(std::uint64_t header, std::span<const std::uint64_t> lengths) const {
    QM_INVARIANT(lengths.size() == sections.size(), "a length for every section");
    std::vector<SectionSize> out;
    out.reserve(1 + sections.size());
    out.push_back({"header", header});
    for (std::size_t i = 0; i < sections.size(); ++i) out.push_back({sections[i].name, lengths[i]});
    return out;
}

std::uint64_t HeaderView::read(std::uint64_t offset, std::uint32_t width) const {
    // The check is written as width <= size - offset, after offset <= size, so that offset + width
    // cannot overflow.
    QM_INVARIANT(width <= 8 && offset <= bytes_.size() && width <= bytes_.size() - offset,
                 "a header field lies inside the bytes");
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < width; ++i) v |= std::uint64_t{bytes_[offset + i]} << (8 * i);
    return v;
}

std::uint64_t HeaderView::operator[](const Field& f) const { return read(f.offset, f.width); }

std::uint64_t HeaderView::groups() const {
    if (format_.group.empty()) return 0;
    const Field* count = find(format_.fields, format_.group_count);
    QM_INVARIANT(count != nullptr, "the group count is a header field");
    return (*this)[*count];
}

std::optional<std::uint64_t> HeaderView::len() const {
    const std::uint64_t g = groups();
    // Counts above group_max are refused before header_len multiplies; this also keeps that
    // product inside 64 bits.
    if (g > format_.group_max && !format_.group.empty()) return std::nullopt;
    return format_.header_len(g);
}

std::uint64_t HeaderView::group(std::uint64_t index, const Field& f) const {
    // A group beyond the bytes is still caught by read's own check.
    QM_INVARIANT(index < groups() && index < format_.group_max, "a group the header holds");
    return read(format_.fixed_len() + index * format_.group_width() + f.offset, f.width);
}

std::uint32_t HeaderView::stored_checksum() const {
    const std::optional<std::uint64_t> n = len();
    QM_INVARIANT(format_.sealed && n.has_value(), "a sealed header of a known length");
    // The checksum is the header's last four bytes, so in a group format its position moves with
    // the count; for BCL2, len 36 reads bytes 32 to 35.
    return static_cast<std::uint32_t>(read(*n - 4, 4));
}

bool HeaderView::checksum_ok() const {
    const std::uint32_t stored = stored_checksum();
    // stored_checksum has already required a known length, so *len() is engaged here.
    return header_checksum(bytes_.data(), static_cast<std::size_t>(*len() - 4)) == stored;
}

std::optional<std::vector<FieldValue>> header_fields(const FormatRef& format, std::span<const std::uint8_t> bytes) {
    const std::optional<HeaderView> view = format.view(bytes);
    if (!view) return std::nullopt;
    const std::optional<std::uint64_t> len = view->len();
    // Groups are read only after the whole header is shown to be inside the bytes; otherwise a
    // group read would be an internal failure.
    if (!len || *len > bytes.size()) return std::nullopt;
    std::vector<FieldValue> out;
    for (const Field& f : format.fields) {
        if (f.kind == Field::Value) out.push_back({std::string(f.name), (*view)[f]});
    }
    for (std::uint64_t g = 0; g < view->groups(); ++g) {
        for (const Field& f : format.group) {
            if (f.kind == Field::Value) {
                out.push_back({std::string(f.name) + "[" + std::to_string(g) + "]", view->group(g, f)});
            }
        }
    }
    if (format.sealed) out.push_back({"header_checksum", view->stored_checksum()});
    return out;
}

std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> sections_from_header(
    const FormatRef& format, const HeaderView& header, std::uint64_t blob_len) {
    std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> out;
    // The running sum is a plain integer with a flag: kept in an optional, g++ 12
    // warns of an uninitialised read that the engaged check rules out.
    const std::optional<std::uint64_t> header_len = header.len();
    bool known = header_len.has_value();
    std::uint64_t used = header_len.value_or(0);
    // sections.size() stands for "no Rest section".
    std::size_t rest = format.sections.size();
    for (std::size_t i = 0; i < format.sections.size(); ++i) {
        const Section& s = format.sections[i];
        std::optional<std::uint64_t> len;
        if (s.rule == Section::Bytes || s.rule == Section::Items) {
            const Field* f = find(format.fields, s.field);
            QM_INVARIANT(f != nullptr, "a section's length field is a header field");
            std::uint64_t bytes = 0;
            // Bytes multiplies by 1; an overflowing product leaves len empty.
            if (!__builtin_mul_overflow(header[*f], std::uint64_t{s.rule == Section::Items ? s.item_bytes : 1u},
                                        &bytes)) {
                len = bytes;
            }
        } else if (s.rule == Section::Rest) {
            rest = i;
        }
        if (s.rule != Section::Rest) {
            // Rest is left out of the sum, while a Derived, empty or overflowing length makes the
            // Rest unknown; the section itself is still listed.
            if (!len || s.rule == Section::Derived || __builtin_add_overflow(used, *len, &used)) known = false;
        }
        out.emplace_back(s.name, len);
    }
    // With a 36-byte header, sections of 100 and 100 bytes and a Rest, a blob_len of 300 gives the
    // Rest 64 bytes; a blob_len of 200 leaves it nullopt.
    if (rest < out.size() && known && used <= blob_len) out[rest].second = blob_len - used;
    return out;
}

}  // namespace quembrel::blob
