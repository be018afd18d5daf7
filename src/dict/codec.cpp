/*
 * Builds, parses and serialises a shard's suffix codec, each stored as a one-byte kind tag
 * followed by its body. The Symbols body is the table's bytes, the Packed body is the width, the
 * alphabet size minus one, the extras count and then both byte lists, and the Tiered body is c, e
 * and the table. Codec::read accepts only what write_to emits, and byte_len must match write_to
 * byte for byte, because write_codecs checks each codec's written length against it. put_phrase
 * spends the Tiered lead bytes above c on phrase references.
 */
#include "dict/codec.hpp"

#include "storage/blob.hpp"
#include "storage/index_error.hpp"

namespace quembrel::dict_index {

Codec Codec::of_symbols(fsst::Table table) {
    Codec c;
    c.kind = Kind::Symbols;
    c.table = std::move(table);
    return c;
}

Codec Codec::of_packed(packed::Alphabet alphabet) {
    Codec c;
    c.kind = Kind::Packed;
    c.alphabet = std::move(alphabet);
    return c;
}

Codec Codec::of_tiered(fsst::Table table, std::uint8_t symbols, std::uint8_t long_leads) {
    // With c at least 1 and c + e at most 255, J = 255 - c - e never wraps as an unsigned value.
    // Every lead byte put_phrase writes stays below 255: two-byte leads run up to c + J - 1 and
    // three-byte leads up to c + J + e - 1 = 254.
    QM_INVARIANT(symbols >= 1 && symbols <= 254 && symbols + long_leads <= 255 && table.count() <= symbols,
                 "a tiered codec leaves its table within its symbol codes");
    Codec c;
    c.kind = Kind::Tiered;
    c.table = std::move(table);
    c.symbols = symbols;
    c.long_leads = long_leads;
    return c;
}

std::optional<Codec> Codec::read(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    switch (bytes[0]) {
        case 0: {
            auto t = fsst::Table::from_bytes(bytes.subspan(1));
            if (!t) return std::nullopt;
            return of_symbols(std::move(*t));
        }
        case 1: {
            // The packed header is four bytes, and its size byte stores the alphabet length minus
            // one, so it covers 1 to 256 bytes. The body must fill the bytes exactly. For example,
            // bytes[2] = 3 and bytes[3] = 2 give size 4 and require exactly 10 bytes.
            if (bytes.size() < 4) return std::nullopt;
            const unsigned w = bytes[1];
            const std::size_t size = bytes[2] + std::size_t{1};
            const std::size_t k = bytes[3];
            if (bytes.size() != 4 + size + k) return std::nullopt;
            auto a = packed::Alphabet::from_parts(w, bytes.subspan(4, size), bytes.subspan(4 + size, k));
            if (!a) return std::nullopt;
            return of_packed(std::move(*a));
        }
        case 2: {
            if (bytes.size() < 3) return std::nullopt;
            const std::uint8_t c = bytes[1], e = bytes[2];
            // These checks repeat of_tiered's invariant, so corrupt bytes make read return nullopt
            // instead of tripping it.
            if (c < 1 || c > 254 || c + e > 255) return std::nullopt;
            auto t = fsst::Table::from_bytes(bytes.subspan(3));
            if (!t || t->count() > c) return std::nullopt;
            return of_tiered(std::move(*t), c, e);
        }
        default:
            return std::nullopt;
    }
}

std::size_t Codec::byte_len() const noexcept {
    switch (kind) {
        case Kind::Symbols: return 1 + table.byte_len();
        case Kind::Packed: return 4 + alphabet.alphabet.size() + alphabet.extras.size();
        case Kind::Tiered: return 3 + table.byte_len();
    }
    // Reached only when kind holds a value outside the three enumerators.
    return 0;
}

void Codec::write_to(std::vector<std::uint8_t>& out) const {
    out.push_back(static_cast<std::uint8_t>(kind));
    switch (kind) {
        case Kind::Symbols:
            table.write_to(out);
            return;
        case Kind::Packed:
            QM_INVARIANT(!alphabet.alphabet.empty() && alphabet.alphabet.size() <= 256 && alphabet.extras.size() <= 255,
                         "a packed alphabet holds 1 to 256 bytes");
            out.push_back(alphabet.width);
            out.push_back(static_cast<std::uint8_t>(alphabet.alphabet.size() - 1));
            out.push_back(static_cast<std::uint8_t>(alphabet.extras.size()));
            out.insert(out.end(), alphabet.alphabet.begin(), alphabet.alphabet.end());
            out.insert(out.end(), alphabet.extras.begin(), alphabet.extras.end());
            return;
        case Kind::Tiered:
            out.push_back(symbols);
            out.push_back(long_leads);
            table.write_to(out);
            return;
    }
}

// Worked example with c = 200 and e = 5, so J = 50. Id 300 is below 12800, so it is written as the
// bytes 201 and 44. Id 82800 gives x = 70000, so it is written as lead 251 (200 + 50 + 1), then 17
// (273 mod 256), then 112. The last byte is the low byte of both id and x, because J × 256 is a
// multiple of 256.
void Codec::put_phrase(std::vector<std::uint8_t>& out, std::uint32_t id) const {
    const std::uint32_t j = short_leads();
    if (id < j * 256) {
        out.push_back(static_cast<std::uint8_t>(symbols + (id >> 8)));
        out.push_back(static_cast<std::uint8_t>(id));
        return;
    }
    const std::uint32_t x = id - j * 256;
    QM_INVARIANT((x >> 16) < long_leads, "a phrase reference stays within the codec's lead bytes");
    out.push_back(static_cast<std::uint8_t>(symbols + j + (x >> 16)));
    out.push_back(static_cast<std::uint8_t>(x >> 8));
    out.push_back(static_cast<std::uint8_t>(id));
}

// Each codec goes behind a u32 length taken from byte_len. The loader reads that length and hands
// exactly that many bytes to Codec::read, so a byte_len that disagrees with write_to would
// misalign every following codec.
void write_codecs(std::span<const Codec> codecs, std::vector<std::uint8_t>& out) {
    for (const Codec& c : codecs) {
        const std::size_t len = c.byte_len();
        blob::push_u32(out, static_cast<std::uint32_t>(len));
        const std::size_t before = out.size();
        c.write_to(out);
        QM_INVARIANT(out.size() - before == len, "a codec writes the bytes it counts");
    }
}

// Matches the byte count write_codecs appends: 4 bytes of length prefix plus byte_len for each
// codec.
std::uint64_t codecs_len(std::span<const Codec> codecs) noexcept {
    std::uint64_t n = 0;
    for (const Codec& c : codecs) n += 4 + c.byte_len();
    return n;
}

}  // namespace quembrel::dict_index
