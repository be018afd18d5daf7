// The double-array trie: a read-only map from UTF-8 strings to dense ids (their
// ranks in byte order), built for dictionary matching: every key that is a
// prefix of a query, the longest such key, and every key occurring in a text,
// at one label lookup and one 8-byte load per character.
//
// Layout. Characters map to 16-bit labels (1 = the most frequent) through a
// code table for U+0000 .. U+FFFF and a sorted supplementary list beyond it.
// The trie's nodes are 64-bit slot words: the label of the edge into the node
// (bits 0-15, the double array's check), final (16), leaf (17), the base of the
// node's row of children (18-40) and the id of the key ending there (41-63).
// The child of a node with base b along label l is slot b + l, and belongs to
// it exactly when its label field is l. The root has no word: its base is 0,
// and the empty key is kept in the header.
//
// Blob (BDA1): a 64-byte header, the slot words, the code table (u16 each),
// the supplementary list (u32 character, u32 label). The loader walks every
// slot word once, so that no walk can leave the array and no id can reach the
// key count; the queries then read the slots without a bounds check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hashing/string_id_index.hpp"
#include "storage/blob.hpp"
#include "storage/format.hpp"
#include "storage/index_error.hpp"

namespace quembrel {

namespace double_array {

// The BDA1 blob: its header fields after the magic and its sections.
inline constexpr auto BDA1 = blob::format("BDA1",
    {
        {"keys", 4, 8},
        {"empty_key_id", 12, 8},
        {"slots", 20, 8},
        {"code_entries", 28, 4},
        {"supplementary_entries", 32, 4},
        {"largest_label", 36, 4},
        {"payload_checksum", 40, 8},
        {"reserved", 48, 12, blob::Field::Reserved},
    },
    {
        {"slots", blob::Section::Items, "slots", 8},
        {"code_table", blob::Section::Items, "code_entries", 2},
        {"supplementary", blob::Section::Items, "supplementary_entries", 8},
    });
inline constexpr std::size_t HEADER_LEN = BDA1.header_len();
static_assert(HEADER_LEN == 64, "the BDA1 header is 64 bytes");
inline constexpr std::size_t HEADER_CHECKED = BDA1.checked_len();  // the header checksum covers bytes [0, 60)
inline constexpr std::uint64_t MAX_KEYS = 8388608;   // 2^23: ids are 23 bits
inline constexpr std::uint64_t MAX_SLOTS = 8388608;  // 2^23: bases are 23 bits
inline constexpr std::uint32_t MAX_CODE_ENTRIES = 65536;
inline constexpr std::uint32_t MAX_SUPPLEMENTARY = 1048576;
inline constexpr std::uint32_t MAX_LABEL = 65535;
// The empty-key id of an index without the empty key.
inline constexpr std::uint64_t NO_EMPTY_KEY = ~std::uint64_t{0};

// ---- the slot word --------------------------------------------------------------

inline constexpr std::uint64_t LABEL_MASK = 0xFFFF;
inline constexpr std::uint64_t FINAL_BIT = std::uint64_t{1} << 16;
inline constexpr std::uint64_t LEAF_BIT = std::uint64_t{1} << 17;
inline constexpr unsigned BASE_SHIFT = 18;
inline constexpr unsigned ID_SHIFT = 41;
inline constexpr std::uint64_t FIELD_MASK = (std::uint64_t{1} << 23) - 1;  // base and id

constexpr std::uint64_t slot_label(std::uint64_t w) noexcept { return w & LABEL_MASK; }
constexpr bool slot_final(std::uint64_t w) noexcept { return (w & FINAL_BIT) != 0; }
constexpr bool slot_leaf(std::uint64_t w) noexcept { return (w & LEAF_BIT) != 0; }
constexpr std::uint64_t slot_base(std::uint64_t w) noexcept { return (w >> BASE_SHIFT) & FIELD_MASK; }
constexpr std::uint64_t slot_id(std::uint64_t w) noexcept { return w >> ID_SHIFT; }

// A word from its fields; `id` is ignored unless final, `base` for a leaf.
constexpr std::uint64_t slot_word(std::uint16_t label, bool final, std::uint64_t id, bool leaf,
                                  std::uint64_t base) noexcept {
    std::uint64_t w = label;
    if (final) w |= FINAL_BIT | (id << ID_SHIFT);
    if (leaf) w |= LEAF_BIT;
    else w |= base << BASE_SHIFT;
    return w;
}

// One entry of the supplementary list: a character above U+FFFF and its label.
struct Supplementary {
    std::uint32_t character;
    std::uint16_t label;
    friend bool operator==(const Supplementary&, const Supplementary&) = default;
};

// ---- the load-time slot check ---------------------------------------------------------

// Whether any of `count` little-endian slot words at `words` is malformed for
// an index of n keys, largest label L and S slots: an id that is not below n or
// set without the final bit, a leaf that is not final or has a base, a word of
// label 0 that is not all zero, or an inner word whose base passes S - L - 1.
// Branch-free per word; runs the AVX2 form when the processor has AVX2.
bool slots_malformed(const std::uint8_t* words, std::uint64_t count, std::uint64_t n, std::uint32_t L,
                     std::uint64_t S) noexcept;
// The portable form: 128-bit vector operations, four words a step.
bool slots_malformed_portable(const std::uint8_t* words, std::uint64_t count, std::uint64_t n, std::uint32_t L,
                              std::uint64_t S) noexcept;
// The AVX2 form, eight words a step. Only on a processor with AVX2 (the
// portable form where the platform is not x86).
bool slots_malformed_avx2(const std::uint8_t* words, std::uint64_t count, std::uint64_t n, std::uint32_t L,
                          std::uint64_t S) noexcept;

// Whether the processor has AVX2; probed once per process.
bool has_avx2() noexcept;

// Which placement a build runs: the one the processor suits, or one forced
// (tests compare them; Avx2 on a processor without it is refused).
enum class Placement : std::uint8_t { Auto, Plain, Avx2 };

// ---- the build-time trie ----------------------------------------------------------------

// The character trie of the label strings, nodes numbered breadth first from
// the root (node 0); children of a node in ascending label order.
struct Trie {
    std::vector<std::uint16_t> labels;       // label of the edge into the node (0 for the root)
    std::vector<std::uint32_t> ids;          // id of the key ending at the node, or NO_ID
    std::vector<std::uint32_t> first_child;  // one more entry than nodes
    static constexpr std::uint32_t NO_ID = 0xFFFFFFFFu;

    std::size_t node_count() const noexcept { return labels.size(); }
    std::uint32_t child_count(std::size_t v) const noexcept { return first_child[v + 1] - first_child[v]; }
};

// The base of every node (the root's 0), placed first-fit: the plain form and
// the same routine compiled for AVX2. Both give the same bases and fail on the
// same tries ("the trie needs more than 8 388 608 slots").
Result<std::vector<std::uint32_t>> place_with(const Trie& trie, std::uint32_t L);
Result<std::vector<std::uint32_t>> place_avx2(const Trie& trie, std::uint32_t L);

// Decodes one character of UTF-8 known to be valid; never reads past `end`
// (bytes that are not UTF-8 give some code point, never an overread).
inline std::uint32_t next_char(const unsigned char*& p, const unsigned char* end) noexcept {
    const std::uint32_t b = *p++;
    if (b < 0x80) [[likely]] return b;
    int more;
    std::uint32_t c;
    if (b >= 0xF0 && b < 0xF8) {
        more = 3;
        c = b & 0x07;
    } else if (b >= 0xE0 && b < 0xF0) {
        more = 2;
        c = b & 0x0F;
    } else if (b >= 0xC0 && b < 0xE0) {
        more = 1;
        c = b & 0x1F;
    } else {
        return b;
    }
    for (; more > 0 && p < end; --more) c = (c << 6) | (*p++ & 0x3Fu);
    return c;
}

}  // namespace double_array

class DoubleArrayIndex {
public:
    // A key that is a prefix of a query: the query's first bytes, and its id.
    struct Prefix {
        std::string_view key;  // a view into the query
        std::uint64_t id;
        friend bool operator==(const Prefix&, const Prefix&) = default;
    };
    // A key occurring in a text, by character offsets: text[start:end] is the key.
    struct Occurrence {
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t id;
        friend bool operator==(const Occurrence&, const Occurrence&) = default;
    };

    // ---- builds ------------------------------------------------------------------------
    // Any keys: sorted by bytes and repeats dropped (skipped when already strictly
    // ascending), then build_ranked.
    static Result<DoubleArrayIndex> build(std::vector<std::string_view> keys,
                                          double_array::Placement placement = double_array::Placement::Auto);
    // Keys strictly ascending by bytes; key i gets id i.
    static Result<DoubleArrayIndex> build_ranked(std::span<const std::string_view> keys,
                                                 double_array::Placement placement = double_array::Placement::Auto);

    // ---- loads -------------------------------------------------------------------------------
    // Validates a BDA1 blob and reads the slots and the code table in place;
    // `verify` adds the payload checksum. The bytes are consumed either way.
    static Result<DoubleArrayIndex> from_shared(SharedBytes bytes, bool verify);
    // A verified load of a heap copy.
    static Result<DoubleArrayIndex> from_bytes(std::span<const std::uint8_t> bytes);

    // The shape every string -> id engine shares (hashing/string_id_index.hpp).
    using Id = std::uint64_t;
    static constexpr bool REPORTS_ABSENCE = true;
    static constexpr Id MISSING_ID = ~Id{0};

    // ---- queries (never fail; read the slots without bounds checks) -----------------
    std::optional<std::uint64_t> id(std::string_view key) const noexcept;
    // One id per key, MISSING_ID where absent. A walk is a handful of dependent
    // loads with no hash to batch, so the tile arrays go unused.
    template <class KeyAt>
    void ids_into_with(std::size_t count, KeyAt&& key_at, std::span<Id> out, batch::Tiles&) const {
        for (std::size_t i = 0; i < count; ++i) out[i] = id(key_at(i)).value_or(MISSING_ID);
    }
    void ids_into(std::span<const std::string_view> keys, std::span<Id> out) const {
        batch::Tiles unused;
        ids_into_with(keys.size(), batch::ViewsAt{keys}, out, unused);
    }
    bool contains(std::string_view key) const noexcept;
    std::vector<std::optional<std::uint64_t>> ids_of(std::span<const std::string_view> keys) const;
    // Every key that is a prefix of `query`, shortest first (the empty key first when held).
    std::vector<Prefix> common_prefix(std::string_view query) const;
    // The longest key that is a prefix of `query`.
    std::optional<Prefix> longest_prefix(std::string_view query) const noexcept;
    // Every occurrence of a key in `text`: starts ascending, shortest first
    // within a start; the empty key is never reported.
    std::vector<Occurrence> occurrences(std::string_view text) const;
    // The same occurrences handed over in order, a batch at a time, for callers
    // that keep them in storage of their own.
    class OccurrenceSink {
    public:
        virtual void take(std::span<const Occurrence> batch) = 0;

    protected:
        ~OccurrenceSink() = default;
    };
    void occurrences_into(std::string_view text, OccurrenceSink& sink) const;
    // The label of a character (0: in no key).
    std::uint16_t label_of(std::uint32_t c) const noexcept {
        if (c < code_len_) return load_u16(code_.data() + 2 * std::size_t{c});
        return label_past_table(c);
    }
    // The label of a character at or past the end of the code table, or 0.
    std::uint16_t label_past_table(std::uint32_t c) const noexcept;

    // ---- facts and bytes -----------------------------------------------------------------------
    std::uint64_t len() const noexcept { return n_; }
    std::uint64_t key_count() const noexcept { return n_; }
    bool has_empty() const noexcept { return has_empty_; }
    std::uint64_t empty_id() const noexcept { return empty_id_; }
    std::uint64_t slot_count() const noexcept { return slots_.size() / 8; }
    std::uint64_t slot(std::uint64_t i) const noexcept { return load_u64(slots_.data() + 8 * i); }
    std::uint32_t code_len() const noexcept { return code_len_; }
    const std::vector<double_array::Supplementary>& supplementary() const noexcept { return supplementary_; }
    // The whole blob, as saved and as to_bytes gives it.
    std::span<const std::uint8_t> blob_bytes() const noexcept { return blob_.bytes(); }
    const SharedBytes& blob() const noexcept { return blob_; }
    std::uint64_t serialized_len() const noexcept { return blob_.size(); }
    std::vector<std::uint8_t> to_bytes() const { return {blob_.begin(), blob_.end()}; }
    Result<std::vector<std::uint8_t>> to_blob() const { return to_bytes(); }
    // The blob's bytes by section: header, slots, code_table, supplementary.
    std::vector<blob::SectionSize> sections() const;
    // Writes the blob through the atomic file writer.
    Status save(std::string_view path) const;

private:
    DoubleArrayIndex() = default;

    static std::uint16_t load_u16(const std::uint8_t* p) noexcept { return blob::get_u16(p); }
    static std::uint64_t load_u64(const std::uint8_t* p) noexcept { return blob::get_u64(p); }
    const std::uint8_t* slot_ptr() const noexcept { return slots_.data(); }

    SharedBytes blob_;
    SharedBytes slots_;
    SharedBytes code_;
    bool has_empty_ = false;
    std::uint64_t empty_id_ = 0;
    std::vector<double_array::Supplementary> supplementary_;
    std::uint64_t n_ = 0;
    std::uint32_t code_len_ = 0;  // C, the code table's entries
};

static_assert(StringIdIndex<DoubleArrayIndex>);

}  // namespace quembrel
