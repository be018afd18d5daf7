#include "dict/fsst.hpp"

#include <algorithm>
#include <bitset>

#include "storage/index_error.hpp"

namespace quembrel::fsst {

namespace {

constexpr std::uint16_t ESCAPE_ENTRY = 0x01FF;  // length 1, code 255

std::uint64_t mask_of(unsigned length) noexcept {
    return length >= 8 ? ~0ull : (1ull << (8 * length)) - 1;
}

}  // namespace

std::optional<Table> Table::from_bytes(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::size_t n = bytes[0];
    if (bytes.size() - 1 < n) return std::nullopt;
    Table t;
    t.lengths.assign(bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    t.symbols.reserve(n);
    std::size_t pos = 1 + n;
    for (std::uint8_t len : t.lengths) {
        if (len == 0 || len > 8) return std::nullopt;
        if (bytes.size() - pos < len) return std::nullopt;
        t.symbols.push_back(dict_index::padded_word(bytes.data() + pos, len));
        pos += len;
    }
    if (pos != bytes.size()) return std::nullopt;
    return t;
}

std::size_t Table::byte_len() const noexcept {
    std::size_t n = 1 + lengths.size();
    for (std::uint8_t len : lengths) n += len;
    return n;
}

void Table::write_to(std::vector<std::uint8_t>& out) const {
    QM_INVARIANT(count() <= MAX_SYMBOLS && lengths.size() == symbols.size(), "a symbol table holds at most 255 symbols");
    out.push_back(static_cast<std::uint8_t>(count()));
    out.insert(out.end(), lengths.begin(), lengths.end());
    for (std::size_t i = 0; i < count(); ++i) {
        QM_INVARIANT(lengths[i] >= 1 && lengths[i] <= 8, "a symbol is 1 to 8 bytes long");
        for (unsigned b = 0; b < lengths[i]; ++b) out.push_back(static_cast<std::uint8_t>(symbols[i] >> (8 * b)));
    }
}

Table Table::head(std::size_t n) const {
    const std::size_t k = std::min(n, count());
    Table t;
    t.symbols.assign(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(k));
    t.lengths.assign(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(k));
    return t;
}

Encoder Table::encoder() const { return Encoder(*this); }

Encoder::Encoder(const Table& table) {
    auto lookup = std::make_shared<Lookup>();
    lookup->two.fill(ESCAPE_ENTRY);
    lookup->one.fill(ESCAPE_ENTRY);
    lookup->slots.fill(Slot{});
    for (std::size_t i = 0; i < table.count(); ++i) {
        const auto code = static_cast<std::uint16_t>(i);
        const unsigned len = table.lengths[i];
        const std::uint64_t sym = table.symbols[i];
        if (len == 1) {
            const auto b = static_cast<std::uint8_t>(sym);
            lookup->one[b] = static_cast<std::uint16_t>(0x0100 | code);
            for (std::size_t hi = 0; hi < 256; ++hi) {
                std::uint16_t& e = lookup->two[b | (hi << 8)];
                if (e == ESCAPE_ENTRY) e = static_cast<std::uint16_t>(0x0100 | code);
            }
        } else if (len == 2) {
            lookup->two[sym & 0xFFFF] = static_cast<std::uint16_t>(0x0200 | code);
        } else {
            Slot& s = lookup->slots[slot_of(sym)];
            if (s.length < len) s = Slot{sym, mask_of(len), static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(len)};
        }
    }
    lookup_ = std::move(lookup);
}

std::size_t Encoder::encode_into(ByteView text, std::uint8_t* out) const noexcept {
    const std::uint8_t* p = text.data();
    const std::size_t n = text.size();
    std::size_t pos = 0;
    std::size_t w = 0;
    while (pos < n) {
        const std::size_t r = n - pos;
        const Choice c = at(dict_index::padded_word(p + pos, r), r);
        out[w++] = c.code;
        if (c.code == ESCAPE) {
            out[w++] = p[pos];
            pos += 1;
        } else {
            pos += c.length;
        }
    }
    return w;
}

void Encoder::encode(ByteView text, std::vector<std::uint8_t>& out) const {
    const std::size_t old = out.size();
    out.resize(old + 2 * text.size());
    out.resize(old + encode_into(text, out.data() + old));
}

bool decode(const Table& table, ByteView codes, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::uint8_t c = codes[i];
        if (c == ESCAPE) {
            if (++i == codes.size()) return false;
            out.push_back(codes[i]);
        } else if (c < table.count()) {
            for (unsigned b = 0; b < table.lengths[c]; ++b) out.push_back(static_cast<std::uint8_t>(table.symbols[c] >> (8 * b)));
        } else {
            return false;
        }
    }
    return true;
}

namespace {

// A gain key and its gain: the symbol's bytes, and gain << 8 | length in one
// word (gains stay far below 2^56).
struct Candidate {
    std::uint64_t value;
    std::uint64_t gain_length;

    std::uint64_t gain() const noexcept { return gain_length >> 8; }
    unsigned length() const noexcept { return static_cast<unsigned>(gain_length & 0xFF); }
};

// The counters of training, kept across its passes: the pair matrix is
// large (up to 511 x 511) and mostly zero, so a pass remembers which pairs it
// touched, reads only those and clears only those for the next pass.
struct Counts {
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> pair;
    std::vector<std::uint32_t> touched;  // indexes of non-zero pairs, in first-touch order
    std::vector<Candidate> gains;        // one entry per way a string is reached, then summed
    std::size_t units = 0;

    void reset(std::size_t u) {
        for (std::uint32_t i : touched) pair[i] = 0;
        touched.clear();
        units = u;
        count.assign(u, 0);
        if (pair.size() < u * u) pair.assign(u * u, 0);
    }
};

// One training pass: the table the counts of coding the samples with t suggest.
Table train_pass(const Table& t, std::span<const ByteView> samples, std::size_t max_symbols, Counts& counts) {
    const Encoder enc(t);
    const std::size_t n = t.count();
    const std::size_t units = n + 256;
    counts.reset(units);
    std::uint32_t* const count = counts.count.data();
    std::uint32_t* const pair = counts.pair.data();
    std::vector<std::uint32_t>& touched = counts.touched;
    for (ByteView s : samples) {
        std::size_t prev = units;  // none
        std::size_t p = 0;
        while (p < s.size()) {
            const Choice c = enc.at(s, p);
            std::size_t unit;
            if (c.code == ESCAPE) {
                unit = n + s[p];
                p += 1;
            } else {
                unit = c.code;
                p += c.length;
                if (t.lengths[unit] >= 2)
                    for (unsigned b = 0; b < t.lengths[unit]; ++b) ++count[n + ((t.symbols[unit] >> (8 * b)) & 0xFF)];
            }
            ++count[unit];
            if (prev != units) {
                const std::size_t at = prev * units + unit;
                if (pair[at]++ == 0) touched.push_back(static_cast<std::uint32_t>(at));
            }
            prev = unit;
        }
    }

    auto value_of = [&](std::size_t u) { return u < n ? t.symbols[u] : static_cast<std::uint64_t>(u - n); };
    auto length_of = [&](std::size_t u) -> unsigned { return u < n ? t.lengths[u] : 1u; };
    // A string reached several ways (a symbol, a single byte, concatenations)
    // sums its gains under one key: every way is listed, the list is sorted
    // by key and equal keys are summed. Only the pairs counted at all are
    // read. The order of the sums does not matter, since the keys are ranked
    // by a total order below.
    std::vector<Candidate>& cands = counts.gains;
    cands.clear();
    for (std::size_t u = 0; u < units; ++u)
        if (count[u] != 0) cands.push_back({value_of(u), (std::uint64_t{count[u]} * length_of(u)) << 8 | length_of(u)});
    for (const std::uint32_t at : touched) {
        const std::size_t u = at / units, v = at % units;
        const unsigned lu = length_of(u), lv = length_of(v);
        if (lu >= 8 || lu + lv > 8) continue;
        cands.push_back({value_of(u) | (value_of(v) << (8 * lu)), (std::uint64_t{pair[at]} * (lu + lv)) << 8 | (lu + lv)});
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        return a.value != b.value ? a.value < b.value : a.length() < b.length();
    });
    std::size_t keys = 0;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        if (keys > 0 && cands[keys - 1].value == cands[i].value && cands[keys - 1].length() == cands[i].length()) {
            cands[keys - 1].gain_length += cands[i].gain_length & ~std::uint64_t{0xFF};
        } else {
            cands[keys++] = cands[i];
        }
    }
    cands.resize(keys);
    const auto better = [](const Candidate& a, const Candidate& b) {
        if (a.gain() != b.gain()) return a.gain() > b.gain();
        const std::uint64_t ab = __builtin_bswap64(a.value), bb = __builtin_bswap64(b.value);
        if (ab != bb) return ab < bb;
        return a.length() < b.length();
    };
    // Selection takes at most max_symbols keys, skipping long keys whose slot
    // is taken; only a prefix of the order is ever looked at, so that prefix
    // is sorted first and the rest only if selection runs past it.
    std::size_t sorted = std::min(cands.size(), std::max<std::size_t>(4 * max_symbols, 1024));
    if (sorted < cands.size())
        std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(sorted), cands.end(), better);
    std::sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(sorted), better);

    Table next;
    std::bitset<SLOTS> taken;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        if (next.count() == max_symbols) break;
        if (i == sorted) {
            std::sort(cands.begin() + static_cast<std::ptrdiff_t>(sorted), cands.end(), better);
            sorted = cands.size();
        }
        const Candidate& c = cands[i];
        if (c.length() >= 3) {
            const std::size_t slot = slot_of(c.value);
            if (taken[slot]) continue;
            taken[slot] = true;
        }
        next.symbols.push_back(c.value);
        next.lengths.push_back(static_cast<std::uint8_t>(c.length()));
    }
    return next;
}

}  // namespace

Table Table::train_to(std::span<const ByteView> samples, std::size_t max_symbols) {
    QM_INVARIANT(max_symbols <= MAX_SYMBOLS, "a symbol table holds at most 255 symbols");
    Table t;
    Counts counts;
    for (int pass = 0; pass < 4; ++pass) {
        Table next = train_pass(t, samples, max_symbols, counts);
        if (next == t) break;
        t = std::move(next);
    }
    return t;
}

}  // namespace quembrel::fsst
