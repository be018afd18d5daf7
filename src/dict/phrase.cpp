#include "dict/phrase.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "dict/packed.hpp"
#include "storage/blob.hpp"
#include "storage/index_error.hpp"

namespace quembrel::phrase {

namespace {

constexpr std::size_t OFFSETS_PER_GROUP = GROUP + 1;
// Bytes a group takes in the section besides its phrase bytes: base + offsets.
constexpr std::uint64_t GROUP_HEADER_BYTES = 4 + 2 * OFFSETS_PER_GROUP;

// The trie a parse with phrases off is handed; it is never walked.
const Trie& empty_trie() {
    static const Trie trie;
    return trie;
}

// Calls found(length, value) for every phrase that starts at t within its
// first `most` bytes, shortest first. A child lookup is one row read and one
// comparison: the trie always has room for base + 255.
template <class Found>
inline void each_match(const Row* rows, const std::uint8_t* t, std::size_t most, Found&& found) {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < most; ++i) {
        const std::uint32_t next = rows[node].base + t[i];
        if (rows[next].check != node) return;
        node = next;
        if (rows[node].value != 0) found(static_cast<std::uint32_t>(i + 1), rows[node].value);
    }
}

}  // namespace

// ---------------------------------------------------------------- Dict

Dict::Dict() : bytes(SLACK, 0) {}

Dict Dict::of(std::span<const std::string> phrases) {
    QM_INVARIANT(phrases.size() <= MAX_PHRASES, "phrase: more phrases than a dictionary holds");
    Dict d;
    d.count = static_cast<std::uint32_t>(phrases.size());
    const std::size_t groups = (phrases.size() + GROUP - 1) / GROUP;
    d.group_bases.reserve(groups);
    d.offsets.assign(groups * OFFSETS_PER_GROUP, 0);
    d.bytes.clear();
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t base = d.bytes.size();
        d.group_bases.push_back(static_cast<std::uint32_t>(base));
        const std::size_t end = std::min(phrases.size(), (g + 1) * GROUP);
        for (std::size_t i = g * GROUP; i < end; ++i) {
            const std::string& p = phrases[i];
            QM_INVARIANT(!p.empty() && p.size() <= MAX_PHRASE_LEN, "phrase: a phrase is 1 to 32 bytes long");
            d.bytes.insert(d.bytes.end(), p.begin(), p.end());
            d.offsets[g * OFFSETS_PER_GROUP + (i - g * GROUP) + 1] = static_cast<std::uint16_t>(d.bytes.size() - base);
        }
    }
    d.byte_length = d.bytes.size();
    d.bytes.resize(d.bytes.size() + SLACK, 0);
    return d;
}

std::uint64_t Dict::section_len() const noexcept { return 4 + GROUP_HEADER_BYTES * groups() + byte_length; }

void Dict::write_to(std::vector<std::uint8_t>& out) const {
    out.reserve(out.size() + section_len());
    std::uint8_t word[4];
    blob::put_u32(word, count);
    out.insert(out.end(), word, word + 4);
    for (std::uint32_t base : group_bases) {
        blob::put_u32(word, base);
        out.insert(out.end(), word, word + 4);
    }
    for (std::uint16_t off : offsets) {
        out.push_back(static_cast<std::uint8_t>(off));
        out.push_back(static_cast<std::uint8_t>(off >> 8));
    }
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(byte_length));
}

std::optional<Dict> Dict::read(std::span<const std::uint8_t> section) {
    if (section.size() < 4) return std::nullopt;
    const std::uint32_t n = blob::get_u32(section.data());
    const std::uint64_t groups = (std::uint64_t{n} + GROUP - 1) / GROUP;
    // At most 2^24 groups, so this product cannot overflow.
    const std::uint64_t headers = GROUP_HEADER_BYTES * groups;
    if (section.size() - 4 < headers) return std::nullopt;
    Dict d;
    d.count = n;
    d.byte_length = section.size() - 4 - headers;
    const std::uint8_t* at = section.data() + 4;
    d.group_bases.resize(groups);
    for (auto& base : d.group_bases) {
        base = blob::get_u32(at);
        at += 4;
    }
    d.offsets.resize(groups * OFFSETS_PER_GROUP);
    for (auto& off : d.offsets) {
        off = static_cast<std::uint16_t>(at[0] | (at[1] << 8));
        at += 2;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t g = i / GROUP;
        const std::uint16_t a = d.offsets[g * OFFSETS_PER_GROUP + i % GROUP];
        const std::uint16_t b = d.offsets[g * OFFSETS_PER_GROUP + i % GROUP + 1];
        if (a >= b || std::size_t(b - a) > MAX_PHRASE_LEN) return std::nullopt;
        if (std::uint64_t{d.group_bases[g]} + b > d.byte_length) return std::nullopt;
    }
    d.bytes.assign(at, at + d.byte_length);
    d.bytes.resize(d.byte_length + SLACK, 0);
    return d;
}

// ---------------------------------------------------------------- Trie

Trie::Trie() : rows(256) {}

Trie Trie::of(std::span<const std::string> phrases) {
    // Insert in byte order so that every node's children are created in
    // ascending byte order and kept as a sibling chain; ids break ties, so the
    // later of two equal phrases sets the value last.
    std::vector<std::uint32_t> order(phrases.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = phrases[a].compare(phrases[b]);
        return c != 0 ? c < 0 : a < b;
    });
    struct Node {
        std::uint32_t first_child = 0;  // 0: none (the root is never a child)
        std::uint32_t last_child = 0;
        std::uint32_t next_sibling = 0;
        std::uint32_t value = 0;
        std::uint8_t byte = 0;
    };
    std::vector<Node> nodes(1);
    std::vector<std::uint32_t> path(1, 0);  // nodes of the previous phrase's prefixes
    std::string_view prev;
    for (std::uint32_t id : order) {
        const std::string_view s = phrases[id];
        QM_INVARIANT(!s.empty() && s.size() <= MAX_PHRASE_LEN, "phrase: a phrase is 1 to 32 bytes long");
        std::size_t shared = 0;
        while (shared < s.size() && shared < prev.size() && s[shared] == prev[shared]) ++shared;
        path.resize(shared + 1);
        for (std::size_t i = shared; i < s.size(); ++i) {
            const std::uint32_t parent = path.back();
            const auto child = static_cast<std::uint32_t>(nodes.size());
            Node node;
            node.byte = static_cast<std::uint8_t>(s[i]);
            nodes.push_back(node);
            if (nodes[parent].first_child == 0) {
                nodes[parent].first_child = child;
            } else {
                nodes[nodes[parent].last_child].next_sibling = child;
            }
            nodes[parent].last_child = child;
            path.push_back(child);
        }
        nodes[path[s.size()]].value = id + 1;
        prev = s;
    }

    Trie t;
    t.rows.assign(256, Row{});
    t.rows[0].check = Row::FREE;
    std::vector<std::uint64_t> used(4, 0);  // occupancy bitmap of rows
    std::vector<std::uint64_t> full(1, 0);  // bit w: every row of used[w] is occupied
    auto occupy = [&](std::uint64_t row) {
        const std::uint64_t w = row / 64;
        if (w >= used.size()) used.resize(std::max(used.size() * 2, w + 1), 0);
        used[w] |= std::uint64_t{1} << (row % 64);
        if (used[w] == ~std::uint64_t{0}) {
            if (w / 64 >= full.size()) full.resize(std::max(full.size() * 2, w / 64 + 1), 0);
            full[w / 64] |= std::uint64_t{1} << (w % 64);
        }
        if (row >= t.rows.size()) t.rows.resize(std::max(row + 1, t.rows.size() + t.rows.size() / 2), Row{});
    };
    // Bit i set when row at + i is free (rows past the bitmap are free).
    auto free_bits = [&](std::uint64_t at) {
        const std::uint64_t w = at / 64;
        const unsigned shift = static_cast<unsigned>(at % 64);
        const std::uint64_t lo = w < used.size() ? used[w] : 0;
        if (shift == 0) return ~lo;
        const std::uint64_t hi = w + 1 < used.size() ? used[w + 1] : 0;
        return ~((lo >> shift) | (hi << (64 - shift)));
    };
    // The first bit at or after `at` that is clear in a bitmap (past it: clear).
    auto next_clear = [](const std::vector<std::uint64_t>& bits, std::uint64_t at) {
        while (true) {
            const std::uint64_t w = at / 64;
            if (w >= bits.size()) return at;
            const std::uint64_t clear = ~bits[w] >> (at % 64);
            if (clear != 0) return at + static_cast<std::uint64_t>(__builtin_ctzll(clear));
            at = (w + 1) * 64;
        }
    };
    occupy(0);
    std::uint64_t g = 256;
    std::uint64_t largest_base = 0;
    std::vector<std::uint32_t> gaps;  // each further child's distance from the first
    std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;  // (node, row)
    queue.emplace_back(0, 0);
    while (!queue.empty()) {
        const auto [node, row] = queue.front();
        queue.pop_front();
        const std::uint32_t first = nodes[node].first_child;
        if (first == 0) continue;
        const std::uint8_t b1 = nodes[first].byte;
        gaps.clear();
        for (std::uint32_t c = nodes[first].next_sibling; c != 0; c = nodes[c].next_sibling) {
            gaps.push_back(nodes[c].byte - b1);
        }
        // First fit, 64 candidate rows at a time: a candidate fits when its
        // own row and every row at a child's distance from it are free.
        std::uint64_t window = g & ~std::uint64_t{63};
        std::uint64_t fit = free_bits(window) & (~std::uint64_t{0} << (g % 64));
        while (true) {
            for (std::size_t i = 0; i < gaps.size() && fit != 0; ++i) fit &= free_bits(window + gaps[i]);
            if (fit != 0) break;
            // Windows whose rows are all occupied cannot hold the first child.
            window = next_clear(full, window / 64 + 1) * 64;
            fit = free_bits(window);
        }
        const std::uint64_t p = window + static_cast<std::uint64_t>(__builtin_ctzll(fit));
        const std::uint64_t base = p - b1;
        QM_INVARIANT(base + 256 <= Row::FREE, "phrase: the trie outgrew 32-bit rows");
        t.rows[row].base = static_cast<std::uint32_t>(base);
        largest_base = std::max(largest_base, base);
        for (std::uint32_t c = first; c != 0; c = nodes[c].next_sibling) {
            const std::uint64_t r = base + nodes[c].byte;
            occupy(r);
            t.rows[r].check = row;
            t.rows[r].value = nodes[c].value;
            queue.emplace_back(c, static_cast<std::uint32_t>(r));
        }
        g = next_clear(used, g);
    }
    t.rows.resize(largest_base + 256, Row{});
    return t;
}

// ---------------------------------------------------------------- parsing

namespace {

// The dynamic programme of parse, from the end of the text: at each position
// the coding rule's symbol or escape first, then every phrase that matches
// there, shortest first, replacing it only when strictly cheaper.
// each_phrase(p, left, found) calls found(length, id + 1) for those phrases.
template <class EachPhrase>
std::uint32_t cheapest(ByteView text, const fsst::Encoder& encoder, Limits limits, Scratch& scratch,
                       EachPhrase&& each_phrase) {
    const std::size_t n = text.size();
    if (scratch.costs.size() < n + 1) scratch.costs.resize(n + 1);
    if (scratch.tokens.size() < n) scratch.tokens.resize(n);
    std::uint32_t* cost = scratch.costs.data();
    Token* token = scratch.tokens.data();
    const std::uint8_t* t = text.data();
    cost[n] = 0;
    // Walking backwards, the word of position p is the one of p + 1 shifted
    // up by a byte with t[p] below: the zero padding past the end comes free.
    std::uint64_t word = 0;
    for (std::size_t p = n; p-- > 0;) {
        const std::size_t left = n - p;
        word = (word << 8) | t[p];
        const fsst::Choice c = encoder.at(word, left);
        std::uint32_t best;
        Token best_token;
        if (c.code == fsst::ESCAPE) {
            best = 16 + cost[p + 1];
            best_token = ESCAPE_TOKEN;
        } else {
            best = 8 + cost[p + c.length];
            best_token = symbol_token(c.code, c.length);
        }
        if (limits.phrases) {
            each_phrase(p, left, [&](std::uint32_t len, std::uint32_t v) {
                if (v - 1 >= limits.usable) return;
                const std::uint32_t price = (v - 1 >= limits.two_byte ? 24 : 16) + cost[p + len];
                if (price < best) {
                    best = price;
                    best_token = phrase_token(v - 1, len);
                }
            });
        }
        cost[p] = best;
        token[p] = best_token;
    }
    return cost[0];
}

}  // namespace

std::uint32_t parse(ByteView text, const fsst::Encoder& encoder, std::span<const Row> trie, Limits limits,
                    Scratch& scratch) {
    QM_INVARIANT(!trie.empty(), "phrase: parsing needs a trie with at least one row");
    const Row* rows = trie.data();
    const std::uint8_t* t = text.data();
    return cheapest(text, encoder, limits, scratch, [&](std::size_t p, std::size_t left, auto&& found) {
        each_match(rows, t + p, std::min(MAX_PHRASE_LEN, left), found);
    });
}

void read_out(std::size_t n, Scratch& scratch) {
    scratch.spans.clear();
    for (std::size_t p = 0; p < n;) {
        const Token t = scratch.tokens[p];
        const std::uint32_t len = token_len(t);
        QM_INVARIANT(len != 0 && p + len <= n, "phrase: a token runs past its text");
        scratch.spans.push_back(Span{p, len, token_kind(t), token_code(t)});
        p += len;
    }
}

// ---------------------------------------------------------------- Memo

void Memo::build(ByteView text, std::span<const fsst::Encoder* const> encs, std::span<const Row> trie) {
    QM_INVARIANT(!trie.empty(), "phrase: a memo needs a trie with at least one row");
    n = text.size();
    encoders = encs.size();
    const std::uint8_t* t = text.data();
    choices.resize(encoders * n);
    std::uint64_t w = 0;
    for (std::size_t p = n; p-- > 0;) {
        w = (w << 8) | t[p];  // as in parse: the padded word of position p
        for (std::size_t k = 0; k < encoders; ++k) {
            const fsst::Choice c = encs[k]->at(w, n - p);
            choices[k * n + p] = Choice{c.code, c.length};
        }
    }
    matches.clear();
    starts.resize(n + 1);
    starts[0] = 0;
    const Row* rows = trie.data();
    for (std::size_t p = 0; p < n; ++p) {
        each_match(rows, t + p, std::min(MAX_PHRASE_LEN, n - p),
                   [&](std::uint32_t len, std::uint32_t v) { matches.push_back(Match{len, v}); });
        starts[p + 1] = static_cast<std::uint32_t>(matches.size());
    }
}

std::uint32_t Memo::price(std::size_t k, Limits limits, Scratch& scratch) const {
    QM_INVARIANT(k < encoders, "phrase: a memo priced with an encoder it was not built over");
    if (scratch.costs.size() < n + 1) scratch.costs.resize(n + 1);
    std::uint32_t* cost = scratch.costs.data();
    const Choice* choice = choices.data() + k * n;
    cost[n] = 0;
    for (std::size_t p = n; p-- > 0;) {
        const Choice c = choice[p];
        std::uint32_t best = c.code == fsst::ESCAPE ? 16 + cost[p + 1] : 8 + cost[p + c.len];
        if (limits.phrases) {
            for (std::uint32_t m = starts[p]; m < starts[p + 1]; ++m) {
                const std::uint32_t id = matches[m].value - 1;
                if (id >= limits.usable) continue;
                const std::uint32_t price = (id >= limits.two_byte ? 24 : 16) + cost[p + matches[m].len];
                best = std::min(best, price);
            }
        }
        cost[p] = best;
    }
    return cost[0];
}

// ---------------------------------------------------------------- settling

namespace {

constexpr std::array<std::uint8_t, 5> SYMBOL_SPLITS = {127, 191, 223, 239, 254};

// Position of a split's symbol count in SYMBOL_SPLITS; its encoder is one more.
std::size_t encoder_of(std::uint8_t symbols) {
    for (std::size_t i = 0; i < SYMBOL_SPLITS.size(); ++i) {
        if (SYMBOL_SPLITS[i] == symbols) return i + 1;
    }
    internal_failure("phrase: a split outside the settling list");
}

// The phrase matches of every sample of a settling, kept from their memos so
// that the parses after the split is chosen need no trie walks: sample i's
// matches start at matches[first_match[i]], its n + 1 start indexes (relative
// to that) at starts[first_start[i]].
struct KeptMatches {
    std::vector<Memo::Match> matches;
    std::vector<std::uint32_t> starts;
    std::vector<std::size_t> first_match, first_start;

    void keep(const Memo& memo) {
        first_match.push_back(matches.size());
        first_start.push_back(starts.size());
        matches.insert(matches.end(), memo.matches.begin(), memo.matches.end());
        starts.insert(starts.end(), memo.starts.begin(), memo.starts.end());
    }
};

// parse over a sample whose phrase matches were kept: the same programme
// over the same matches, so the same price and tokens, without trie walks.
std::uint32_t parse_kept(ByteView text, const fsst::Encoder& encoder, const KeptMatches& kept, std::size_t sample,
                         Limits limits, Scratch& scratch) {
    const Memo::Match* matches = kept.matches.data() + kept.first_match[sample];
    const std::uint32_t* starts = kept.starts.data() + kept.first_start[sample];
    return cheapest(text, encoder, limits, scratch, [&](std::size_t p, std::size_t, auto&& found) {
        for (std::uint32_t m = starts[p]; m < starts[p + 1]; ++m) found(matches[m].len, matches[m].value);
    });
}

}  // namespace

std::vector<Split> splits_for(std::uint32_t phrase_count) {
    std::vector<Split> out;
    for (std::uint8_t c : SYMBOL_SPLITS) {
        out.push_back(Split{c, 0});
        unsigned e = 255 - c;
        for (unsigned x = 0; x <= 254u - c; ++x) {
            if (std::uint64_t(255 - c - x) * 256 + std::uint64_t{x} * 65536 >= phrase_count) {
                e = x;
                break;
            }
        }
        if (e != 0) out.push_back(Split{c, static_cast<std::uint8_t>(e)});
    }
    return out;
}

std::optional<Proposal> settle(std::span<const ByteView> samples, const fsst::Table& table, std::span<const Row> trie,
                               std::uint32_t phrase_count, Scratch& scratch) {
    if (phrase_count == 0 || samples.empty()) return std::nullopt;
    const std::vector<Split> splits = splits_for(phrase_count);

    std::vector<fsst::Table> heads;
    std::vector<fsst::Encoder> owned;
    heads.reserve(SYMBOL_SPLITS.size());
    owned.reserve(1 + SYMBOL_SPLITS.size());
    owned.push_back(table.encoder());
    for (std::uint8_t c : SYMBOL_SPLITS) {
        heads.push_back(table.head(c));
        owned.push_back(heads.back().encoder());
    }
    std::array<const fsst::Encoder*, 1 + SYMBOL_SPLITS.size()> encoders;
    for (std::size_t k = 0; k < encoders.size(); ++k) encoders[k] = &owned[k];

    std::vector<std::uint64_t> totals(splits.size(), 0);
    std::uint64_t baseline = 0;
    Memo memo;
    KeptMatches kept;
    for (ByteView sample : samples) {
        memo.build(sample, encoders, trie);
        kept.keep(memo);
        baseline += memo.price(0, Limits::off(), scratch) / 8;
        for (std::size_t s = 0; s < splits.size(); ++s) {
            const Limits limits = Limits::tiered(splits[s].symbols, splits[s].long_leads);
            totals[s] += memo.price(encoder_of(splits[s].symbols), limits, scratch) / 8;
        }
    }
    std::size_t best = 0;
    for (std::size_t s = 1; s < splits.size(); ++s) {
        if (totals[s] < totals[best]) best = s;
    }
    if (totals[best] >= baseline) return std::nullopt;

    const Split split = splits[best];
    const Limits limits = Limits::tiered(split.symbols, split.long_leads);
    const std::size_t k = encoder_of(split.symbols);
    // What phrases leave over is what a table of its own may code better.
    std::vector<ByteView> gaps;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const ByteView sample = samples[i];
        parse_kept(sample, owned[k], kept, i, limits, scratch);
        read_out(sample.size(), scratch);
        std::size_t gap_start = 0;
        for (const Span& s : scratch.spans) {
            if (s.kind != PHRASE) continue;
            if (s.pos > gap_start) gaps.push_back(sample.subspan(gap_start, s.pos - gap_start));
            gap_start = s.pos + s.len;
        }
        if (sample.size() > gap_start) gaps.push_back(sample.subspan(gap_start));
    }
    fsst::Table retrained = fsst::Table::train_to(gaps, split.symbols);
    const fsst::Encoder retrained_encoder = retrained.encoder();
    std::uint64_t retrained_total = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        retrained_total += parse_kept(samples[i], retrained_encoder, kept, i, limits, scratch) / 8;
    if (retrained_total < totals[best]) return Proposal{split.symbols, split.long_leads, std::move(retrained)};
    return Proposal{split.symbols, split.long_leads, std::move(heads[k - 1])};
}

bool packed_only(std::span<const std::vector<ByteView>> samples, std::span<const fsst::Table> tables) {
    const std::size_t shards = std::min(samples.size(), tables.size());
    const std::size_t step = std::max<std::size_t>(1, (shards + 2) / 3);
    Scratch scratch;
    bool checked = false;
    for (std::size_t i = 0; i < shards; i += step) {
        const std::vector<ByteView>& list = samples[i];
        if (list.empty()) continue;
        checked = true;
        const std::size_t t = std::max<std::size_t>(1, (list.size() + 2047) / 2048);
        packed::Histogram histogram{};
        for (std::size_t j = 0; j < list.size(); j += t) {
            for (std::uint8_t b : list[j]) ++histogram[b];
        }
        const auto alphabet = packed::Alphabet::of(histogram);
        if (!alphabet) return false;
        const fsst::Encoder encoder = tables[i].encoder();
        std::uint64_t symbols = 0;
        for (std::size_t j = 0; j < list.size(); j += t) {
            symbols += parse(list[j], encoder, empty_trie().rows, Limits::off(), scratch) / 8;
        }
        if (alphabet->cost / 8 >= symbols) return false;
    }
    return checked;
}

}  // namespace quembrel::phrase
