// The lookup aids a dictionary derives from its own blocks: the tie tree, the
// raw route of a character-coded dictionary, and the microblock route words.
#include <algorithm>

#include "dict/dict_index.hpp"

namespace quembrel {

using namespace dict_index;

namespace {

// The fill for unset microblock route words; a block's whole row keeps it when its entries cannot
// be read.
constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

// Adjacent equal pairs of a word array.
std::uint64_t adjacent_ties(std::span<const std::uint64_t> w) noexcept {
    // Counts positions equal to their predecessor; for example, {5, 5, 5, 7} gives 2.
    std::uint64_t t = 0;
    for (std::size_t i = 1; i < w.size(); ++i) t += w[i - 1] == w[i];
    return t;
}

}  // namespace

void DictIndex::derive_aids() {
    ties = Ties::derive(head_words, [this](std::uint64_t i) { return head(i); });
    raw_route_table = raw_route(*this);
}

std::optional<RawRoute> DictIndex::raw_route(const DictIndex& d) {
    // Only a char-coded dictionary with entries gets a raw route; any failed decode below gives
    // none.
    if (!d.char_code || d.n == 0) return std::nullopt;
    const std::uint64_t B = d.blocks();
    const CharCode& code = *d.char_code;
    std::vector<std::uint8_t> first, last;
    if (!code.decode_key(d.head(0), first) || !code.decode_key(d.head(B - 1), last)) return std::nullopt;
    // r is the common prefix of the first and last block heads, capped at MAX_HEAD_PREFIX. Each
    // head is then decoded only to r + 8 bytes for its word.
    const std::uint64_t r = std::min<std::uint64_t>(dict_index::common_prefix(first, last), MAX_HEAD_PREFIX);
    RawRoute route;
    route.words.resize(static_cast<std::size_t>(B));
    std::vector<std::uint8_t> spelled;
    for (std::uint64_t i = 0; i < B; ++i) {
        spelled.clear();
        if (!code.decode_key(d.head(i), spelled, static_cast<std::size_t>(r + 8))) return std::nullopt;
        route.words[i] = query_word(spelled, r);
    }
    // The route is dropped when its words tie more adjacent blocks than head_words do.
    if (adjacent_ties(route.words) > adjacent_ties(d.head_words)) return std::nullopt;
    route.prefix.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(r));
    route.prefix_len = r;
    return route;
}

std::span<const std::uint64_t> DictIndex::route_words() const noexcept {
    // The acquire pairs with the release store at the end of route_microblocks, so once ready is
    // seen, words is complete; before that, the span is empty.
    if (!route_->ready.load(std::memory_order_acquire)) return {};
    return route_->words;
}

std::span<const std::uint64_t> DictIndex::route_microblocks() const {
    // call_once builds the words once, even with concurrent callers. With at most one microblock
    // per block, words stays empty but ready is still set.
    std::call_once(route_->once, [this] {
        const std::uint64_t M = micro_per_block;
        std::vector<std::uint64_t> words;
        if (M > 1) {
            QM_INVARIANT(block > 0, "a dictionary has a block size");
            const std::uint64_t B = blocks();
            // One row of M words per block: mine[0] holds the shared offset, and mine[j] holds
            // microblock j's word.
            words.assign(static_cast<std::size_t>(B * M), ALL_ONES);
            std::vector<std::uint8_t> buf;
            for (std::uint64_t i = 0; i < B; ++i) {
                const std::uint64_t m = micro_blocks_of(i);
                if (m < 2) continue;
                const BlockRun run = restart_run(i);
                const RunCursor opened = cursor_of(run);
                // The run must hold exactly m - 1 entries, one for each microblock after the
                // first.
                if (opened.entries != m - 1) continue;
                // The offset every microblock start shares with the head.
                const ByteView h = head(i);
                std::uint64_t a = h.size(), pos = 0, header = opened.first_header_bit;
                bool readable = true;
                // The first pass checks that each entry's units fit in the stream and takes a as
                // the smallest shared count, starting from the head's length.
                for (std::uint64_t e = 1; e < m && readable; ++e) {
                    EntryHeader eh;
                    readable = read_header(opened, header, pos, eh);
                    header += opened.width;
                    const std::uint64_t start = std::min(pos, opened.stream_bits);
                    if (readable && (opened.stream_bits - start) / opened.unit < eh.units) readable = false;
                    a = std::min(a, eh.shared);
                    pos = start + eh.units * opened.unit;
                }
                if (!readable) continue;
                RunCursor c = opened;
                buf.assign(h.begin(), h.end());
                std::uint64_t* mine = words.data() + i * M;
                // The second pass decodes each entry onto the previous bytes in buf and takes its
                // word at offset a.
                for (std::uint64_t j = 1; j < m && readable; ++j) {
                    readable = advance(*run.codec, c, buf);
                    mine[j] = query_word(buf, a);
                }
                if (!readable) {
                    std::fill(mine + 1, mine + m, ALL_ONES);
                    continue;
                }
                // mine[0] gets a only when the words from index 1 on are sorted; otherwise it
                // stays ALL_ONES while the words remain.
                if (std::is_sorted(mine + 1, mine + m)) mine[0] = a;
            }
        }
        route_->words = std::move(words);
        route_->ready.store(true, std::memory_order_release);
    });
    return route_->words;
}

}  // namespace quembrel
