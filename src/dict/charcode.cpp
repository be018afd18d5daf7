/*
 * Builds, stores and applies a code that maps each UTF-8 character of a key to one or two bytes: a
 * lead byte per group of characters, plus an index byte when the group holds more than one. Tally
 * counts code points over sample keys, and choose_for gives the most frequent ones groups of their
 * own, packs the rest into groups, and keeps the code only if its estimated saving pays for its
 * serialized form. CharCode::make builds the tables (direct_ below 0x800, paged tables above,
 * lead_ for decoding) that code_of, encode_key, probe_into, prefixes and decode_key share. Groups
 * take lead bytes in code-point order and indexes ascend within a group, which probe_into relies
 * on to bound a query.
 */
#include "dict/charcode.hpp"

#include <algorithm>
#include <numeric>

#include "dict/varint.hpp"
#include "storage/index_error.hpp"

namespace quembrel {

namespace charcode {

// Turns marks into group sizes: each marked candidate gets a group of its own, and each run of
// unmarked ones is cut into groups of at most limit. With limit 2, marks 0,0,0,1,0 give sizes 2,
// 1, 1, 1.
std::vector<std::uint32_t> widths(std::span<const std::uint8_t> marks, std::uint32_t limit) {
    std::vector<std::uint32_t> sizes;
    std::uint32_t run = 0;
    auto flush = [&] {
        while (run > 0) {
            const std::uint32_t take = std::min(run, limit);
            sizes.push_back(take);
            run -= take;
        }
    };
    for (std::uint8_t m : marks) {
        if (m) {
            flush();
            sizes.push_back(1);
        } else {
            ++run;
        }
    }
    flush();
    return sizes;
}

namespace {

// The number of groups widths() would give, without building them.
std::size_t group_count(std::span<const std::uint8_t> marks, std::uint32_t limit) {
    std::size_t groups = 0;
    std::uint64_t run = 0;
    for (std::uint8_t m : marks) {
        if (m) {
            // A mark closes the run before it: ceil(run / limit) groups for the run plus one for
            // the marked candidate, so a run of three with limit 2 adds 2 + 1.
            groups += (run + limit - 1) / limit + 1;
            run = 0;
        } else {
            ++run;
        }
    }
    // The trailing run counts too; a run of zero adds nothing.
    return groups + (run + limit - 1) / limit;
}

// Unicode scalar values: at most 0x10FFFF and outside the surrogate range.
constexpr bool is_scalar(std::uint64_t cp) noexcept { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

// Decodes one UTF-8 character at s into its code point and byte length. It gives {0, 0} for no
// bytes, a bad lead byte (0x80 to 0xC1, 0xF5 and up), truncated or bad continuation bytes,
// overlong forms (caught by min), surrogates and values past 0x10FFFF. U+0000 gives {0, 1}, so
// callers test the length.
std::pair<std::uint32_t, std::size_t> next_char(const std::uint8_t* s, std::size_t left) noexcept {
    if (left == 0) return {0, 0};
    const std::uint8_t b0 = s[0];
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (left < len) return {0, 0};
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return {0, 0};
        cp = cp << 6 | (s[i] & 0x3F);
    }
    if (cp < min || !is_scalar(cp)) return {0, 0};
    return {cp, len};
}

// Inverts packed_word: the low byte is the lead byte and gives the length, and the bytes are
// decoded again.
std::uint32_t unpacked(std::uint32_t word) noexcept {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
    const std::uint8_t b0 = bytes[0];
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    const auto [cp, got] = next_char(bytes, len);
    QM_INVARIANT(got == len, "a character word holds one character's UTF-8");
    return cp;
}

// Packs a code point's UTF-8 bytes into a word, first byte lowest, leaving unused high bytes zero;
// U+00E9 gives 0xC3 | 0xA9 << 8 = 0xA9C3.
std::uint32_t packed_word(std::uint32_t cp) noexcept {
    if (cp < 0x80) return cp;
    if (cp < 0x800) return (0xC0 | cp >> 6) | (0x80 | (cp & 0x3F)) << 8;
    if (cp < 0x10000) return (0xE0 | cp >> 12) | (0x80 | (cp >> 6 & 0x3F)) << 8 | (0x80 | (cp & 0x3F)) << 16;
    return (0xF0 | cp >> 18) | (0x80 | (cp >> 12 & 0x3F)) << 8 | (0x80 | (cp >> 6 & 0x3F)) << 16 |
           (0x80 | (cp & 0x3F)) << 24;
}

namespace {

// The UTF-8 length of a packed word, read from its low (lead) byte.
std::size_t word_len(std::uint32_t word) noexcept {
    const auto b0 = static_cast<std::uint8_t>(word);
    return b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
}

}  // namespace

}  // namespace charcode

using charcode::ByteView;

CharCode CharCode::make(bool wide, std::span<const std::uint32_t> code_points, std::span<const std::uint16_t> group_ends) {
    QM_INVARIANT(group_ends.size() >= 2 && group_ends.size() <= charcode::MAX_GROUPS + 1 && group_ends.front() == 0 &&
                     group_ends.back() == code_points.size(),
                 "character groups cover the coded characters");
    CharCode c;
    c.wide_ = wide;
    c.count_ = code_points.size();
    c.group_ends_.assign(group_ends.begin(), group_ends.end());
    const std::uint32_t base = c.base();

    // A wide code also reserves direct slots for ASCII, which it codes further down; code points
    // from 0x800 go to 256-entry pages.
    std::uint32_t direct_end = wide ? 0x80 : 0;
    std::uint32_t page_end = 0;
    for (std::uint32_t cp : code_points) {
        if (cp < 0x800)
            direct_end = std::max(direct_end, cp + 1);
        else
            page_end = std::max(page_end, (cp >> 8) + 1);
    }
    c.direct_.assign(direct_end, 0);
    c.page_table_.assign(page_end, 0);
    std::size_t pages = 0;
    for (std::uint32_t cp : code_points) {
        // Pages are numbered from 1 in order of first use, so 0 in page_table_ means absent.
        if (cp >= 0x800 && c.page_table_[cp >> 8] == 0) c.page_table_[cp >> 8] = static_cast<std::uint16_t>(++pages);
    }
    c.page_entries_.assign(pages * 256, 0);

    for (std::size_t g = 0; g + 1 < group_ends.size(); ++g) {
        const std::uint32_t first = group_ends[g];
        const std::uint32_t size = group_ends[g + 1] - first;
        QM_INVARIANT(size >= 1 && size <= (wide ? 256u : 128u), "a character group holds 1 to its limit characters");
        const std::uint32_t lead = base + static_cast<std::uint32_t>(g);
        // A lead_ entry packs the group's first index into chars_ from bit 9 up and its size (up
        // to 256, nine bits) below.
        c.lead_[lead] = first << 9 | size;
        for (std::uint32_t i = 0; i < size; ++i) {
            const std::uint32_t cp = code_points[first + i];
            if (cp < 0x800) {
                // A direct_ entry holds the code's byte length at bit 16, the lead byte at bits 8
                // to 15 and the in-group index below; a one-character group needs no index byte.
                c.direct_[cp] = size == 1 ? (1u << 16 | lead << 8) : (2u << 16 | lead << 8 | i);
            } else {
                const std::size_t at = (c.page_table_[cp >> 8] - 1u) * std::size_t{256} + (cp & 0xFF);
                // Page entries store the lead relative to base, and bit 15 flags a two-byte code.
                // The low 1 of a one-byte entry keeps it nonzero, since 0 marks an absent
                // character.
                c.page_entries_[at] = static_cast<std::uint16_t>(size == 1 ? ((lead - base) << 8 | 1)
                                                                          : (0x8000 | (lead - base) << 8 | i));
            }
        }
    }
    c.chars_.reserve(code_points.size() + (wide ? 128 : 0));
    for (std::uint32_t cp : code_points) c.chars_.push_back(charcode::packed_word(cp));
    // A wide code maps each ASCII byte to itself as a one-byte code and stores the character after
    // the coded ones in chars_.
    if (wide) {
        for (std::uint32_t b = 0; b < 0x80; ++b) {
            c.direct_[b] = 1u << 16 | b << 8;
            c.lead_[b] = static_cast<std::uint32_t>(c.count_ + b) << 9 | 1;
            c.chars_.push_back(b);
        }
    }

    // The length write_to will produce: tag, varint count, group-count byte, one size byte per
    // group, then one varint gap per code point.
    std::size_t len = 1 + dict_index::varint_len(c.count_) + 1 + c.groups();
    std::uint32_t prev = 0;
    for (std::size_t i = 0; i < code_points.size(); ++i) {
        QM_INVARIANT(i == 0 || code_points[i] > prev, "coded characters ascend");
        len += dict_index::varint_len(code_points[i] - prev);
        prev = code_points[i];
    }
    c.serialized_len_ = len;
    return c;
}

// Looks up a code point from 0x800 up and rebuilds the same layout direct_ entries use; 0 means
// not coded.
std::uint32_t CharCode::paged_code_of(std::uint32_t cp) const noexcept {
    const std::size_t page = cp >> 8;
    if (page >= page_table_.size() || page_table_[page] == 0) return 0;
    const std::uint16_t e = page_entries_[(page_table_[page] - 1u) * std::size_t{256} + (cp & 0xFF)];
    if (e == 0) return 0;
    const std::uint32_t base = this->base();
    if (e & 0x8000) return 2u << 16 | (base + (e >> 8 & 0x7F)) << 8 | (e & 0xFF);
    return 1u << 16 | (base + (e >> 8)) << 8;
}

// Parses write_to's layout and returns nullopt for any section that fails to parse fully or that
// breaks an invariant make checks.
std::optional<CharCode> CharCode::read(ByteView section) {
    if (section.empty()) return std::nullopt;
    const std::uint8_t tag = section[0];
    if (tag != charcode::NARROW_TAG && tag != charcode::WIDE_TAG) return std::nullopt;
    const bool wide = tag == charcode::WIDE_TAG;
    auto counted = dict_index::get_varint(section.subspan(1));
    if (!counted) return std::nullopt;
    const std::uint64_t count = counted->first;
    ByteView rest = counted->second;
    if (count == 0 || count > (wide ? charcode::WIDE_LIMIT : charcode::NARROW_LIMIT)) return std::nullopt;
    if (rest.empty()) return std::nullopt;
    const std::size_t groups = rest[0];
    rest = rest.subspan(1);
    if (groups == 0 || groups > charcode::MAX_GROUPS || rest.size() < groups) return std::nullopt;
    std::vector<std::uint16_t> ends(1, 0);
    std::uint32_t running = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        // Group sizes are stored minus one; narrow groups hold at most 128.
        if (!wide && rest[g] >= 128) return std::nullopt;
        running += rest[g] + 1u;
        if (running > 65535) return std::nullopt;
        ends.push_back(static_cast<std::uint16_t>(running));
    }
    if (running != count) return std::nullopt;
    rest = rest.subspan(groups);
    std::vector<std::uint32_t> cps;
    cps.reserve(count);
    std::uint64_t cp = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto gap = dict_index::get_varint(rest);
        if (!gap) return std::nullopt;
        // Gaps after the first must be positive so code points ascend strictly; the first may be 0
        // for U+0000.
        if (i > 0 && gap->first == 0) return std::nullopt;
        // With cp kept scalar at each step and each gap bounded, the running sum stays far from
        // overflow.
        if (gap->first > 0x10FFFF) return std::nullopt;
        cp += gap->first;
        if (!charcode::is_scalar(cp) || (wide && cp < 0x80)) return std::nullopt;
        cps.push_back(static_cast<std::uint32_t>(cp));
        rest = gap->second;
    }
    // Trailing bytes make the section invalid.
    if (!rest.empty()) return std::nullopt;
    return make(wide, cps, ends);
}

// The count is written as is, group sizes minus one, and code points as gaps from the previous one
// starting at 0.
void CharCode::write_to(std::vector<std::uint8_t>& out) const {
    out.push_back(wide_ ? charcode::WIDE_TAG : charcode::NARROW_TAG);
    dict_index::put_varint(out, count_);
    out.push_back(static_cast<std::uint8_t>(groups()));
    for (std::size_t g = 0; g < groups(); ++g) out.push_back(static_cast<std::uint8_t>(group_ends_[g + 1] - group_ends_[g] - 1));
    std::uint32_t prev = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const std::uint32_t cp = charcode::unpacked(chars_[i]);
        dict_index::put_varint(out, cp - prev);
        prev = cp;
    }
}

// Appends the key's code to out and returns false at the first ill-formed or uncoded character,
// leaving the bytes already appended in out.
bool CharCode::encode_key(ByteView key, std::vector<std::uint8_t>& out) const {
    std::size_t p = 0;
    while (p < key.size()) {
        const auto [cp, len] = charcode::next_char(key.data() + p, key.size() - p);
        if (len == 0) return false;
        const std::uint32_t code = code_of(cp);
        if (code == 0) return false;
        out.push_back(static_cast<std::uint8_t>(code >> 8));
        if ((code >> 16) == 2) out.push_back(static_cast<std::uint8_t>(code));
        p += len;
    }
    return true;
}

// Codes query into buf, which needs two bytes per character, until a character has no code. Exact
// means the whole query was coded. Bound gives a coded string no larger than the code of any
// codable key sorting at or after the query. PastEnd means no codable key sorts that high.
std::pair<Probe, std::size_t> CharCode::probe_into(ByteView query, std::uint8_t* buf) const noexcept {
    std::size_t p = 0;
    std::size_t pos = 0;
    while (p < query.size()) {
        const auto [cp, len] = charcode::next_char(query.data() + p, query.size() - p);
        const std::uint32_t code = len == 0 ? 0 : code_of(cp);
        if (code == 0) {
            // Ill-formed bytes sort above every character a code spells.
            const std::uint32_t c = len == 0 ? 0x110000 : cp;
            // Only the coded characters are searched; ASCII in a wide code is always coded, so it
            // never reaches this path.
            const auto first = chars_.begin();
            const auto last = first + static_cast<std::ptrdiff_t>(count_);
            const auto above =
                std::upper_bound(first, last, c, [](std::uint32_t v, std::uint32_t w) { return v < charcode::unpacked(w); });
            // With 'a' and 'c' coded, query "b" writes the code of 'c' and returns Bound with its
            // length.
            if (above != last) {
                const std::uint32_t next = code_of(charcode::unpacked(*above));
                put_code(next, buf + pos);
                return {Probe::Bound, pos + (next >> 16)};
            }
            while (pos > 0 && buf[pos - 1] == 0xFF) --pos;
            if (pos == 0) return {Probe::PastEnd, 0};
            ++buf[pos - 1];
            return {Probe::Bound, pos};
        }
        put_code(code, buf + pos);
        pos += code >> 16;
        p += len;
    }
    return {Probe::Exact, pos};
}

// Codes the query's longest codable prefix into coded and records (query bytes consumed, coded
// bytes written) at each character boundary, starting with (0, 0). For "ab" with one-byte codes
// this gives (0,0), (1,1), (2,2).
void CharCode::prefixes(ByteView query, std::vector<std::uint8_t>& coded,
                        std::vector<std::pair<std::uint64_t, std::uint64_t>>& bounds) const {
    coded.clear();
    bounds.clear();
    bounds.emplace_back(0, 0);
    std::size_t p = 0;
    while (p < query.size()) {
        const auto [cp, len] = charcode::next_char(query.data() + p, query.size() - p);
        const std::uint32_t code = len == 0 ? 0 : code_of(cp);
        if (code == 0) return;
        coded.push_back(static_cast<std::uint8_t>(code >> 8));
        if ((code >> 16) == 2) coded.push_back(static_cast<std::uint8_t>(code));
        p += len;
        bounds.emplace_back(p, coded.size());
    }
}

// One decoder for both kinds of output buffer.
template <class Out>
bool CharCode::decode_to(ByteView coded, Out& out, std::size_t limit) const {
    // Decodes whole characters while out holds fewer than limit bytes, so out can end up to three
    // bytes past limit; out is appended to, not cleared.
    std::size_t i = 0;
    while (i < coded.size() && out.size() < limit) {
        const std::uint32_t e = lead_[coded[i]];
        const std::uint32_t size = e & 0x1FF;
        std::uint32_t index = e >> 9;
        // Size 0 marks a byte that leads no group, so the coded string is invalid; a missing or
        // out-of-range index byte is invalid too.
        if (size == 0) return false;
        if (size == 1) {
            i += 1;
        } else {
            if (i + 1 >= coded.size() || coded[i + 1] >= size) return false;
            index += coded[i + 1];
            i += 2;
        }
        const std::uint32_t word = chars_[index];
        for (std::size_t b = 0; b < charcode::word_len(word); ++b) {
            out.push_back(static_cast<typename Out::value_type>(word >> (8 * b)));
        }
    }
    return true;
}

bool CharCode::decode_key(ByteView coded, std::vector<std::uint8_t>& out, std::size_t limit) const {
    return decode_to(coded, out, limit);
}

// No limit: decodes the whole string.
bool CharCode::decode_key(ByteView coded, std::string& out) const {
    return decode_to(coded, out, static_cast<std::size_t>(-1));
}

// ---- Tally -------------------------------------------------------------------

Tally::Tally() : pages_(PAGES) {}

// Adds the key's byte length to total_ and one count per character; each page of 256 counters is
// allocated on first use.
void Tally::add(ByteView key) {
    total_ += key.size();
    std::size_t p = 0;
    while (p < key.size()) {
        const auto [cp, len] = charcode::next_char(key.data() + p, key.size() - p);
        QM_INVARIANT(len != 0, "tallied keys are valid UTF-8");
        auto& page = pages_[cp >> 8];
        if (!page) page = std::make_unique<Page>(Page{});
        ++(*page)[cp & 0xFF];
        p += len;
    }
}

// Takes over the pages this tally lacks and sums the rest, so other is left partly emptied.
void Tally::merge(Tally&& other) {
    for (std::size_t i = 0; i < PAGES; ++i) {
        if (!other.pages_[i]) continue;
        if (!pages_[i]) {
            pages_[i] = std::move(other.pages_[i]);
        } else {
            for (std::size_t k = 0; k < 256; ++k) (*pages_[i])[k] += (*other.pages_[i])[k];
        }
    }
    total_ += other.total_;
}

// Zero for code points past the table or on pages never touched.
std::uint64_t Tally::count_of(std::uint32_t cp) const noexcept {
    if ((cp >> 8) >= PAGES || !pages_[cp >> 8]) return 0;
    return (*pages_[cp >> 8])[cp & 0xFF];
}

// Builds a code from the tallied counts and keeps it only if its estimated saving on key_bytes of
// keys is large enough; the tally's total_ bytes are scaled to key_bytes.
std::optional<CharCode> Tally::choose_for(std::uint64_t key_bytes) const {
    using u128 = unsigned __int128;
    std::vector<std::uint32_t> cps;
    std::vector<std::uint64_t> counts;
    // Sums run in 128 bits so totals and the products below cannot overflow.
    u128 all = 0;
    for (std::size_t p = 0; p < PAGES; ++p) {
        if (!pages_[p]) continue;
        for (std::size_t k = 0; k < 256; ++k) {
            const std::uint64_t c = (*pages_[p])[k];
            if (c == 0) continue;
            cps.push_back(static_cast<std::uint32_t>(p << 8 | k));
            counts.push_back(c);
            all += c;
        }
    }
    const std::size_t j = cps.size();
    if (j == 0) return std::nullopt;
    // More distinct characters than a narrow code holds switches to wide, which codes ASCII as
    // itself and so drops it from the candidates.
    const bool wide = j > charcode::NARROW_LIMIT;
    const std::uint32_t limit = wide ? 256 : 128;
    // Candidates: indexes into cps, in code-point order.
    std::size_t first = 0;
    if (wide) {
        while (first < j && cps[first] < 0x80) ++first;
        if (j - first > charcode::WIDE_LIMIT) return std::nullopt;
    }
    const std::size_t cands = j - first;
    std::vector<std::uint32_t> ranked(cands);
    std::iota(ranked.begin(), ranked.end(), 0u);
    // Most frequent first, ties by lower code point, so the ranking is deterministic.
    std::sort(ranked.begin(), ranked.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::uint64_t ca = counts[first + a], cb = counts[first + b];
        return ca != cb ? ca > cb : a < b;
    });

    std::vector<std::uint8_t> marks(cands);
    auto mark_top = [&](std::size_t k) {
        std::fill(marks.begin(), marks.end(), 0);
        for (std::size_t r = 0; r < k; ++r) marks[ranked[r]] = 1;
    };
    // Binary search for the largest k whose top-k marking fits MAX_GROUPS; mid rounds up, so lo =
    // mid always moves forward.
    std::size_t lo = 0, hi = cands;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        mark_top(mid);
        if (charcode::group_count(marks, limit) > charcode::MAX_GROUPS)
            hi = mid - 1;
        else
            lo = mid;
    }
    std::size_t k = lo;
    u128 top = 0;
    for (std::size_t r = 0; r < k; ++r) top += counts[first + ranked[r]];
    // If the top k cover under a tenth of all occurrences, none get their own group and candidates
    // fill groups only in code-point order.
    if (10 * top < all) k = 0;
    mark_top(k);
    const std::vector<std::uint32_t> sizes = charcode::widths(marks, limit);
    std::vector<std::uint16_t> ends(1, 0);
    for (std::uint32_t s : sizes) ends.push_back(static_cast<std::uint16_t>(ends.back() + s));
    CharCode code = CharCode::make(wide, std::span(cps).subspan(first), ends);

    u128 coded = 0;
    // Each character's count times its code length (1 or 2) gives the coded size of the tallied
    // keys; ASCII in a wide code counts one byte.
    for (std::size_t i = 0; i < j; ++i) coded += static_cast<u128>(counts[i]) * (code.code_of(cps[i]) >> 16);
    // Scaled to key_bytes, n is the estimated coded key size and p the table's serialized size.
    const u128 n = coded * key_bytes / std::max<std::uint64_t>(total_, 1);
    const u128 p = code.serialized_len();
    const u128 kb = key_bytes;
    const u128 left = n > kb ? 0 : kb - n;
    // Keep the code when keys plus table take at most 90% of key_bytes and the table costs at most
    // a twentieth of the saving. With key_bytes 1000 and n 700, p 20 fails (400 > 300) while p 10
    // passes.
    if (10 * (n + p) <= 9 * kb && 20 * p <= left) return code;
    return std::nullopt;
}

}  // namespace quembrel
