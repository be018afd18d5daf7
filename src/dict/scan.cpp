// Run cursors, the in-block scans and suffix decoding.
#include "dict/scan.hpp"

#include <algorithm>
#include <cstring>

#include "dict/varint.hpp"

namespace quembrel::dict_index {

namespace {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
}

// The low k bytes of a word (k at most 8).
constexpr std::uint64_t byte_mask(std::uint64_t k) noexcept { return k >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * k)) - 1; }

// byte_mask of 0 to 8 as one load (pieces are 1 to 8 bytes).
constexpr std::uint64_t BYTE_MASKS[9] = {byte_mask(0), byte_mask(1), byte_mask(2), byte_mask(3), byte_mask(4),
                                         byte_mask(5), byte_mask(6), byte_mask(7), byte_mask(8)};

// A phrase's place in the phrase area: start and length, when the id and its
// group and offsets lie inside the dictionary and 32 bytes can be read from
// its start.
[[gnu::always_inline]] inline bool phrase_span(const phrase::Dict& d, std::uint64_t id, std::uint64_t& start, std::uint64_t& len) noexcept {
    if (id >= d.count) return false;
    const std::uint64_t g = id / phrase::GROUP;
    if (g >= d.group_bases.size()) return false;
    const std::uint64_t at = id + g;  // 257 offsets per group
    if (at + 1 >= d.offsets.size()) return false;
    const std::uint16_t a = d.offsets[at], b = d.offsets[at + 1];
    if (b < a || static_cast<std::size_t>(b - a) > phrase::MAX_PHRASE_LEN) return false;
    start = std::uint64_t{d.group_bases[g]} + a;
    len = b - a;
    if (start > d.bytes.size() || d.bytes.size() - start < phrase::SLACK) return false;
    return true;
}

// Reads a query's bytes 8 at a time, bytes past its end as zero. A word
// wholly inside the query is loaded from it; one that reaches past the end
// from a copy of the query's last 8 bytes followed by zeros, made once per
// scan. Which of the two is a select, not a branch: near the end of short
// queries the way would not be predictable.
class QueryBytes {
public:
    explicit QueryBytes(ByteView q) noexcept : q_(q.data()), size_(q.size()) {
        tail_start_ = size_ >= 8 ? size_ - 8 : 0;
        blob::put_u64(tail_, padded_word(q_ + tail_start_, static_cast<std::size_t>(size_ - tail_start_)));
        blob::put_u64(tail_ + 8, 0);
    }
    std::uint64_t size() const noexcept { return size_; }
    // The little-endian word of the 8 bytes at x.
    std::uint64_t word(std::uint64_t x) const noexcept {
        x = std::min<std::uint64_t>(x, size_);
        const std::uint8_t* p = x + 8 <= size_ ? q_ + x : tail_ + (x - tail_start_);
        return blob::get_u64(p);
    }
    std::uint8_t at(std::uint64_t x) const noexcept { return q_[x]; }

private:
    const std::uint8_t* q_;
    std::uint64_t size_;
    std::uint64_t tail_start_;
    std::uint8_t tail_[16];
};

enum class Order { Below, Equal, Above };

// The running comparison of a suffix against q from byte c: every piece is
// fed in order; t counts the bytes agreed so far.
class SuffixCompare {
public:
    SuffixCompare(const QueryBytes& q, std::uint64_t c) noexcept : q_(q), c_(c) {}

    // One piece of 1 to 8 bytes as a little-endian word (zero past len);
    // false once decided. All of the piece is compared at once: a first
    // difference at or past the query's end, like a piece that agrees but
    // runs past it, means the query ended inside the piece.
    bool piece(std::uint64_t word, std::uint64_t len) noexcept {
        const std::uint64_t r = q_.size() - c_ - t_;
        const std::uint64_t x = (word ^ q_.word(c_ + t_)) & BYTE_MASKS[len];
        if (x == 0) {
            if (len <= r) {
                t_ += len;
                return true;
            }
            return above(r);
        }
        const unsigned idx = static_cast<unsigned>(__builtin_ctzll(x)) / 8;
        if (idx >= r) return above(r);
        const std::uint8_t mine = static_cast<std::uint8_t>(word >> (8 * idx));
        t_ += idx;
        order_ = mine < q_.at(c_ + t_) ? Order::Below : Order::Above;
        done_ = true;
        return false;
    }
    // Up to 32 phrase bytes, 8 at a time.
    bool bytes(const std::uint8_t* p, std::uint64_t len) noexcept {
        for (std::uint64_t at = 0; at < len; at += 8) {
            if (!piece(blob::get_u64(p + at), std::min<std::uint64_t>(8, len - at))) return false;
        }
        return true;
    }
    // The outcome once the pieces end (or one does not decode).
    Order finish() noexcept {
        if (!done_) order_ = c_ + t_ == q_.size() ? Order::Equal : Order::Below;
        return order_;
    }
    std::uint64_t agreed() const noexcept { return t_; }

private:
    bool above(std::uint64_t r) noexcept {
        t_ += r;
        order_ = Order::Above;
        done_ = true;
        return false;
    }

    const QueryBytes& q_;
    std::uint64_t c_;
    std::uint64_t t_ = 0;
    Order order_ = Order::Equal;
    bool done_ = false;
};

// The code bytes of a byte-unit suffix, cut at the stream's end.
ByteView byte_window(ByteView stream, std::uint64_t bit, std::uint64_t units) noexcept {
    const std::uint64_t from = std::min<std::uint64_t>(bit / 8, stream.size());
    const std::uint64_t len = std::min<std::uint64_t>(units, stream.size() - from);
    return stream.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(len));
}

// Fields of a packed suffix: field f of units, each inside the stream.
class Fields {
public:
    Fields(ByteView stream, std::uint64_t bit, std::uint64_t units, unsigned width) noexcept
        : stream_(stream), bit_(bit), units_(units), width_(width), mask_((1u << width) - 1) {
        const std::uint64_t bits = static_cast<std::uint64_t>(stream.size()) * 8;
        const std::uint64_t room = bit >= bits ? 0 : (bits - bit) / width;
        if (room < units_) units_ = room;  // codes past the stream are cut at its end
    }
    std::uint64_t count() const noexcept { return units_; }
    unsigned get(std::uint64_t f) const noexcept {
        const std::uint64_t at = bit_ + f * width_;
        return static_cast<unsigned>(paircode::tail_word(stream_, at / 8) >> (at % 8)) & mask_;
    }

private:
    ByteView stream_;
    std::uint64_t bit_;
    std::uint64_t units_;
    unsigned width_;
    unsigned mask_;
};

// Decodes the packed bytes of a suffix one at a time: emit(byte) until it
// returns false; false when a field does not decode.
template <class Emit>
bool packed_bytes(const packed::Alphabet& a, const Fields& f, Emit&& emit) noexcept {
    const std::uint64_t t = f.count();
    const unsigned ones = static_cast<unsigned>(a.all_ones());
    const bool extras = a.has_extras();
    const unsigned raw = packed::raw_fields(a.width);
    std::uint64_t i = 0;
    while (i < t) {
        const unsigned v = f.get(i);
        std::uint8_t byte;
        if (extras && v == ones) {
            if (i + 1 >= t) return false;
            const unsigned next = f.get(i + 1);
            if (next != ones) {
                if (next >= a.extras.size()) return false;
                byte = a.extras[next];
                i += 2;
            } else {
                if (i + 2 + raw > t) return false;
                unsigned value = 0;
                for (unsigned k = 0; k < raw; ++k) value |= f.get(i + 2 + k) << (k * a.width);
                byte = static_cast<std::uint8_t>(value);
                i += 2 + raw;
            }
        } else {
            if (v >= a.alphabet.size()) return false;
            byte = a.alphabet[v];
            i += 1;
        }
        if (!emit(byte)) return true;
    }
    return true;
}

}  // namespace

RunCursor open_run(ByteView run, const paircode::Code& code, const Codec& codec, std::uint64_t entries) noexcept {
    RunCursor c;
    c.run = run;
    c.unit = codec.kind == Codec::Kind::Packed ? codec.alphabet.width : 8;
    if (c.unit == 0 || entries == 0) return c;
    unsigned header_bits = 0;
    if (code.is_table()) {
        c.width = code.bits;
        c.pairs = code.pairs.data();
        c.pair_count = code.pairs.size();
    } else {
        header_bits = code.header_bits();
        if (static_cast<std::uint64_t>(run.size()) * 8 < header_bits) return c;
        const std::uint64_t h = paircode::tail_word(run, 0);
        const std::uint64_t f1 = h & BitWriter::mask(code.m);
        const std::uint64_t f2 = (h >> code.m) & BitWriter::mask(code.l);
        const std::uint64_t f3 = (h >> (code.m + code.l)) & BitWriter::mask(code.x);
        const std::uint64_t f4 = (h >> (code.m + code.l + code.x)) & BitWriter::mask(code.y);
        const std::uint64_t sw = code.ws0 + f3, lw = code.wl0 + f4;
        if (sw > paircode::MAX_WIDTH || lw > paircode::MAX_WIDTH) return c;
        c.fit = true;
        c.sb = code.sb0 + f1;
        c.lb = code.lb0 + f2;
        c.lw = static_cast<unsigned>(lw);
        c.length_mask = BitWriter::mask(c.lw);
        c.width = static_cast<unsigned>(sw + lw);
    }
    c.mask = BitWriter::mask(c.width);
    const std::uint64_t region = (header_bits + entries * c.width + 7) / 8;
    if (region > run.size()) return c;
    c.entries = entries;
    c.first_header_bit = header_bits;
    c.header_bit = header_bits;
    c.stream = run.subspan(static_cast<std::size_t>(region));
    c.stream_bits = static_cast<std::uint64_t>(c.stream.size()) * 8;
    c.capacity = c.stream_bits / c.unit;
    return c;
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> escaped(ByteView stream,
                                                                                std::uint64_t bit) noexcept {
    std::uint64_t y = bit / 8 + (bit % 8 != 0);
    std::uint64_t v[2];
    for (std::uint64_t& out : v) {
        if (y < stream.size() && stream[static_cast<std::size_t>(y)] < 0x80) {
            out = stream[static_cast<std::size_t>(y)];
            y += 1;
            continue;
        }
        if (y > stream.size()) return std::nullopt;
        const ByteView rest = stream.subspan(static_cast<std::size_t>(y));
        auto got = get_varint(rest);
        if (!got) return std::nullopt;
        out = got->first;
        y += rest.size() - got->second.size();
    }
    return std::tuple{v[0], v[1], 8 * y};
}

namespace {

// ---- comparators ------------------------------------------------------------------

// The comparators hold the code tables as plain pointers and counts, read
// once per scan rather than through their vectors at every code. The tiered
// compare (and its phrase lookup) is forced inline into each scan: a call per
// compared entry cost more than the comparison itself; the other two inline
// on their own or do better as calls.
struct SymbolsCmp {
    const std::uint64_t* symbols;
    const std::uint8_t* lengths;
    unsigned count;

    explicit SymbolsCmp(const fsst::Table& table) noexcept
        : symbols(table.symbols.data()), lengths(table.lengths.data()), count(static_cast<unsigned>(table.count())) {}

    Order compare(ByteView stream, std::uint64_t bit, std::uint64_t units, SuffixCompare& cmp) const noexcept {
        const ByteView w = byte_window(stream, bit, units);
        const std::uint8_t* p = w.data();
        const std::size_t n = w.size();
        for (std::size_t i = 0; i < n;) {
            const unsigned code = p[i];
            if (code < count) {
                if (!cmp.piece(symbols[code], lengths[code])) break;
                i += 1;
            } else if (code == fsst::ESCAPE) {
                if (i + 1 >= n) break;
                if (!cmp.piece(p[i + 1], 1)) break;
                i += 2;
            } else {
                break;
            }
        }
        return cmp.finish();
    }
};

struct TieredCmp {
    const std::uint64_t* table_symbols;
    const std::uint8_t* lengths;
    unsigned one_byte;  // codes below it are symbols: min(c, the table's count)
    const phrase::Dict& phrases;
    unsigned symbols;  // c
    unsigned short_leads;

    TieredCmp(const fsst::Table& table, const phrase::Dict& phrases, unsigned symbols, unsigned short_leads) noexcept
        : table_symbols(table.symbols.data()),
          lengths(table.lengths.data()),
          one_byte(std::min(symbols, static_cast<unsigned>(table.count()))),
          phrases(phrases),
          symbols(symbols),
          short_leads(short_leads) {}

    [[gnu::always_inline]] Order compare(ByteView stream, std::uint64_t bit, std::uint64_t units,
                                         SuffixCompare& cmp) const noexcept {
        const ByteView w = byte_window(stream, bit, units);
        const std::uint8_t* p = w.data();
        const std::size_t n = w.size();
        const unsigned two = symbols + short_leads;
        for (std::size_t i = 0; i < n;) {
            const unsigned code = p[i];
            if (code < one_byte) {
                if (!cmp.piece(table_symbols[code], lengths[code])) break;
                i += 1;
                continue;
            }
            if (code == fsst::ESCAPE) {
                if (i + 1 >= n) break;
                if (!cmp.piece(p[i + 1], 1)) break;
                i += 2;
                continue;
            }
            if (code < symbols) break;  // a symbol code past the table
            std::uint64_t id;
            if (code < two) {
                if (i + 2 > n) break;
                id = std::uint64_t{code - symbols} * 256 + p[i + 1];
                i += 2;
            } else {
                if (i + 3 > n) break;
                id = std::uint64_t{short_leads} * 256 + std::uint64_t{code - two} * 65536 + std::uint64_t{p[i + 1]} * 256 +
                     p[i + 2];
                i += 3;
            }
            std::uint64_t start, len;
            if (!phrase_span(phrases, id, start, len)) break;
            if (!cmp.bytes(phrases.bytes.data() + start, len)) break;
        }
        return cmp.finish();
    }
};

struct PackedCmp {
    const packed::Alphabet& alphabet;

    Order compare(ByteView stream, std::uint64_t bit, std::uint64_t units, SuffixCompare& cmp) const noexcept {
        const Fields f(stream, bit, units, alphabet.width);
        packed_bytes(alphabet, f, [&](std::uint8_t b) { return cmp.piece(b, 1); });
        return cmp.finish();
    }
};

// WIDE: every entry header of the run lies at least 8 bytes before the run's
// end, so each is one unchecked 8-byte load (checked once per run).
template <bool FIT, bool WIDE, class Cmp>
Scan scan_with(const RunCursor& c, const Cmp& cmp, std::uint64_t k, ByteView q, std::uint64_t matched) noexcept {
    const QueryBytes qb(q);
    const std::uint64_t L = q.size();
    // The cursor's fields in locals: the loop reads them at every entry.
    const std::uint8_t* const run = c.run.data();
    const std::uint64_t mask = c.mask, capacity = c.capacity, unit = c.unit, width = c.width;
    const std::uint64_t sb = c.sb, lb = c.lb, length_mask = c.length_mask;
    const unsigned lw = c.lw;
    const std::uint16_t* const pairs = c.pairs;
    const std::uint64_t pair_count = c.pair_count;
    std::uint64_t i = 1, hp = c.first_header_bit, o = 0;
    while (i < k) {
        const std::uint64_t h = WIDE ? (blob::get_u64(run + hp / 8) >> (hp % 8)) & mask : c.header_at(hp);
        EntryHeader e;
        bool plain;
        if constexpr (FIT) {
            plain = h != mask;
            e = {sb + (h >> lw), lb + (h & length_mask)};
        } else {
            plain = h < pair_count;
            if (plain) e = {static_cast<std::uint64_t>(pairs[h] >> 8), static_cast<std::uint64_t>(pairs[h] & 0xFF)};
        }
        if (!plain) [[unlikely]] {
            auto x = escaped(c.stream, std::min(o, c.stream_bits));
            if (!x) return {i - 1, matched, false};
            e = {std::get<0>(*x), std::get<1>(*x)};
            o = std::get<2>(*x);
        }
        if (e.units > capacity || e.shared < matched) return {i - 1, matched, false};
        hp += width;
        const std::uint64_t next = o + e.units * unit;
        if (e.shared > matched) {
            ++i;
            o = next;
            continue;
        }
        SuffixCompare sc(qb, matched);
        switch (cmp.compare(c.stream, o, e.units, sc)) {
            case Order::Below:
                matched += sc.agreed();
                ++i;
                o = next;
                continue;
            case Order::Equal: return {i, L, true};
            case Order::Above: return {i - 1, matched, false};
        }
    }
    return {k == 0 ? 0 : k - 1, matched, false};
}

template <class Cmp>
Scan scan_kind(const RunCursor& c, const Cmp& cmp, std::uint64_t k, ByteView q, std::uint64_t matched) noexcept {
    // The last header read starts at bit first + (entries - 1) * width.
    const bool wide = c.entries > 0 && (c.first_header_bit + (c.entries - 1) * c.width) / 8 + 8 <= c.run.size();
    if (c.fit) {
        return wide ? scan_with<true, true>(c, cmp, k, q, matched) : scan_with<true, false>(c, cmp, k, q, matched);
    }
    return wide ? scan_with<false, true>(c, cmp, k, q, matched) : scan_with<false, false>(c, cmp, k, q, matched);
}

}  // namespace

Scan scan_any(const Codec& codec, const phrase::Dict& phrases, const RunCursor& c, std::uint64_t count, ByteView q,
              std::uint64_t matched) noexcept {
    if (c.entries + 1 != count) return {0, matched, false};
    switch (codec.kind) {
        case Codec::Kind::Symbols: return scan_kind(c, SymbolsCmp(codec.table), count, q, matched);
        case Codec::Kind::Tiered:
            return scan_kind(c, TieredCmp(codec.table, phrases, codec.symbols, codec.short_leads()), count, q, matched);
        case Codec::Kind::Packed: return scan_kind(c, PackedCmp{codec.alphabet}, count, q, matched);
    }
    return {0, matched, false};
}

// ---- decoding ----------------------------------------------------------------------

bool decode_into(const Codec& codec, const phrase::Dict& phrases, ByteView stream, std::uint64_t bit,
                 std::uint64_t units, std::vector<std::uint8_t>& buf, std::uint64_t size) {
    const std::size_t base = buf.size();
    if (codec.kind == Codec::Kind::Packed) {
        const Fields f(stream, bit, units, codec.alphabet.width);
        const std::uint64_t want = std::min(size, units);
        if (want == 0) return true;
        buf.resize(base + static_cast<std::size_t>(want));
        std::uint8_t* out = buf.data() + base;
        std::uint64_t produced = 0;
        const bool ok = packed_bytes(codec.alphabet, f, [&](std::uint8_t b) {
            out[produced++] = b;
            return produced < want;
        });
        buf.resize(base + static_cast<std::size_t>(produced));
        return ok;
    }
    if (units > stream.size()) units = stream.size();  // keeps the room's product small
    const ByteView w = byte_window(stream, bit, units);
    const bool tiered = codec.kind == Codec::Kind::Tiered;
    const std::uint64_t room = tiered ? std::min(saturating_add(size, 32), 16 * std::uint64_t{w.size()})
                                      : std::min(saturating_add(size, 7), 8 * std::uint64_t{w.size()});
    buf.resize(base + static_cast<std::size_t>(room));
    std::uint8_t* out = buf.data() + base;
    std::uint64_t produced = 0;
    const unsigned count = static_cast<unsigned>(codec.table.count());
    const unsigned c = tiered ? codec.symbols : 256;
    const unsigned two = tiered ? c + codec.short_leads() : 256;
    bool ok = true;
    for (std::size_t i = 0; i < w.size() && produced < size;) {
        const unsigned code = w[i];
        if (code == fsst::ESCAPE) {
            if (i + 1 >= w.size()) {
                ok = false;
                break;
            }
            out[produced++] = w[i + 1];
            i += 2;
            continue;
        }
        if (code < c) {
            if (code >= count) {
                ok = false;
                break;
            }
            blob::put_u64(out + produced, codec.table.symbols[code]);
            produced += codec.table.lengths[code];
            i += 1;
            continue;
        }
        std::uint64_t id;
        if (code < two) {
            if (i + 2 > w.size()) {
                ok = false;
                break;
            }
            id = std::uint64_t{code - c} * 256 + w[i + 1];
            i += 2;
        } else {
            if (i + 3 > w.size()) {
                ok = false;
                break;
            }
            id = std::uint64_t{codec.short_leads()} * 256 + std::uint64_t{code - two} * 65536 +
                 std::uint64_t{w[i + 1]} * 256 + w[i + 2];
            i += 3;
        }
        std::uint64_t start, len;
        if (!phrase_span(phrases, id, start, len)) {
            ok = false;
            break;
        }
        std::memcpy(out + produced, phrases.bytes.data() + start, phrase::SLACK);
        produced += len;
    }
    buf.resize(base + static_cast<std::size_t>(std::min(produced, room)));
    return ok;
}

}  // namespace quembrel::dict_index
