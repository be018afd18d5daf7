// The lookup of a query (its position among the keys and whether it is one)
// and the decoding of a key from its id. Both read the dictionary in place;
// every span read from stored offsets is clamped to its section, so a damaged
// blob loaded without its layout check gives wrong answers, never a read
// outside the bytes.
#include <algorithm>
#include <cstring>

#include "dict/dict_index.hpp"
#include "storage/utf8.hpp"

namespace quembrel {

using namespace dict_index;

namespace {

constexpr std::uint64_t UNBOUNDED = ~std::uint64_t{0};
constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};
// Queries up to this length are probed through the character code on the stack.
constexpr std::size_t STACK_PROBE = 128;
// The largest decoding buffer key() keeps for its thread between calls.
constexpr std::size_t KEY_BUFFER_KEPT = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? ALL_ONES : s;
}

// Bytewise order of a against b: negative, zero or positive.
int compare_bytes(ByteView a, ByteView b) noexcept {
    const std::size_t c = dict_index::common_prefix(a, b);
    if (c < a.size() && c < b.size()) return a[c] < b[c] ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// A query against a shared prefix P: below when it is smaller or a proper
// prefix of P, above when greater at its first differing byte, else equal.
int against_prefix(ByteView q, ByteView p) noexcept {
    const std::size_t c = dict_index::common_prefix(q, p);
    if (c == p.size()) return 0;
    if (c == q.size()) return -1;
    return q[c] < p[c] ? -1 : 1;
}

// The number of words below w.
std::uint64_t words_below(std::span<const std::uint64_t> a, std::uint64_t w) noexcept {
    std::uint64_t below;
    words_below_each(a, 1, &w, &below);
    return below;
}

// The first index after lo whose word exceeds w (word lo being w): probes at
// lo + 1, 3, 7, 15, ... while they equal w, then a binary search in the gap.
std::uint64_t gallop_in(std::span<const std::uint64_t> a, std::uint64_t lo, std::uint64_t w) noexcept {
    const std::uint64_t B = a.size();
    if (lo + 1 >= B || a[lo + 1] != w) return lo + 1;
    std::uint64_t last = lo + 1, step = 4;
    std::uint64_t probe = lo + step - 1;
    while (probe < B && a[probe] == w) {
        last = probe;
        step *= 2;
        probe = lo + step - 1;
    }
    std::uint64_t l = last + 1, h = std::min(probe, B);
    while (l < h) {
        const std::uint64_t mid = l + (h - l) / 2;
        if (a[mid] <= w) {
            l = mid + 1;
        } else {
            h = mid;
        }
    }
    return l;
}

}  // namespace

// ---- layout -------------------------------------------------------------------------

std::uint64_t DictIndex::micro_blocks_of(std::uint64_t i) const noexcept {
    // Block i is not the last while (i + 1) * block < n: a lookup's hot path
    // takes no division here.
    if (micro_per_block == 1 || before_last(i)) return micro_per_block;
    const std::uint64_t kb = n - i * block;
    return kb / micro + (kb % micro != 0);
}

std::uint64_t DictIndex::keys_of_micro(std::uint64_t i, std::uint64_t j) const noexcept {
    const std::uint64_t kb = std::min(block, n - i * block);
    const std::uint64_t before = j * micro;
    return before >= kb ? 0 : std::min(micro, kb - before);
}

namespace {

// The shard's codec and header codes; a shard past the tables (which the
// loader rules out) reads the last one.
std::uint64_t shard_of(const DictIndex& d, std::uint64_t i) noexcept {
    const std::uint64_t s = i / d.blocks_per_shard;
    return std::min<std::uint64_t>(s, d.tables.size() - 1);
}

ByteView span_of(ByteView all, std::uint64_t from, std::uint64_t to) noexcept {
    if (to < from || to > all.size()) return {};
    return all.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

std::uint64_t micro_start(const DictIndex& d, std::uint64_t s, std::uint64_t i, std::uint64_t j) noexcept {
    if (d.micro_per_block == 1) return s;
    return saturating_add(s, offsets::field(d.micro_offsets.data(), d.micro_per_block * i + j, d.micro_width));
}

std::uint64_t block_end(const DictIndex& d, std::uint64_t i) noexcept {
    return d.before_last(i) ? d.block_offsets.value(i + 1) : d.entries.size();
}

}  // namespace

BlockRun DictIndex::restart_run(std::uint64_t i) const noexcept {
    const std::uint64_t shard = shard_of(*this, i);
    BlockRun run{&tables[shard], &header_codes[shard].second, {}, micro_blocks_of(i)};
    if (micro_per_block > 1) {
        const std::uint64_t s = block_offsets.value(i);
        run.bytes = span_of(entries.bytes(), s, micro_start(*this, s, i, 0));
    }
    return run;
}

BlockRun DictIndex::entry_run(std::uint64_t i, std::uint64_t j) const noexcept {
    const std::uint64_t shard = shard_of(*this, i);
    const std::uint64_t s = block_offsets.value(i);
    const std::uint64_t m = micro_blocks_of(i);
    const std::uint64_t from = micro_start(*this, s, i, j);
    const std::uint64_t to = j + 1 < m ? micro_start(*this, s, i, j + 1) : block_end(*this, i);
    return BlockRun{&tables[shard], &header_codes[shard].first, span_of(entries.bytes(), from, to), keys_of_micro(i, j)};
}

RunCursor DictIndex::cursor_of(const BlockRun& run) noexcept {
    return open_run(run.bytes, *run.code, *run.codec, run.keys == 0 ? 0 : run.keys - 1);
}

Scan DictIndex::scan_run(const Codec& codec, const RunCursor& cursor, std::uint64_t count, ByteView query,
                         std::uint64_t matched) const noexcept {
    return scan_any(codec, phrases, cursor, count, query, matched);
}

// ---- lookup -------------------------------------------------------------------------

std::uint64_t DictIndex::head_boundary(ByteView q, std::uint64_t lo, std::uint64_t hi) const noexcept {
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (compare_bytes(head(mid), q) <= 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::optional<std::uint64_t> DictIndex::prefix_boundary(ByteView coded) const noexcept {
    if (head_prefix == 0 || n == 0) return std::nullopt;
    const ByteView h0 = head(0);
    const ByteView p = h0.first(static_cast<std::size_t>(std::min<std::uint64_t>(head_prefix, h0.size())));
    const int c = against_prefix(coded, p);
    if (c < 0) return 0;
    if (c > 0) return blocks();
    return std::nullopt;
}

ties::Boundary DictIndex::word_boundary(ByteView coded, std::uint64_t lo, std::uint64_t w) const noexcept {
    const std::uint64_t B = head_words.size();
    if (lo >= B || head_words[lo] != w) return {lo};
    if (lo + 7 < B && head_words[lo + 7] == w && ties) {
        const auto [found, r] = ties->root(lo);
        if (found) return ties->boundary(r, coded, *this);
    }
    return {head_boundary(coded, lo, gallop_in(head_words, lo, w))};
}

Lookup DictIndex::locate(ByteView q) const noexcept {
    if (n == 0) return {0, false};
    if (const auto decided = prefix_boundary(q)) return locate_in(*decided, q);
    const std::uint64_t w = query_word(q, head_prefix);
    return locate_at(word_boundary(q, words_below(head_words, w), w), q);
}

Lookup DictIndex::locate_in(std::uint64_t b, ByteView q) const noexcept { return locate_at({b}, q); }

Lookup DictIndex::locate_at(const ties::Boundary& t, ByteView q) const noexcept {
    return finish_block(enter_block(t, q), q);
}

InBlock DictIndex::enter_block(const ties::Boundary& t, ByteView q) const noexcept {
    InBlock at;
    if (t.reuse) {
        at.block = t.boundary - 1;
        if (t.common == t.head_len && t.head_len == q.size()) return at.answer({at.block * block, true});
        return choose_micro(at.block, q, t.common);
    }
    if (t.boundary == 0 || n == 0) return at.answer({0, false});
    at.block = t.boundary == 1 || before_last(t.boundary - 2) ? t.boundary - 1 : blocks() - 1;
    const ByteView h = head(at.block);
    const std::size_t c = dict_index::common_prefix(q, h);
    if (c == h.size() && c == q.size()) return at.answer({at.block * block, true});
    return choose_micro(at.block, q, c);
}

InBlock DictIndex::choose_micro(std::uint64_t i, ByteView q, std::uint64_t c) const noexcept {
    InBlock at;
    at.block = i;
    const std::uint64_t m = micro_blocks_of(i);
    std::uint64_t j = 0;
    if (m >= 2) {
        bool chosen = false;
        const std::uint64_t M = micro_per_block;
        const std::span<const std::uint64_t> words = route_words();
        const std::uint64_t base = M * i;
        if (!words.empty() && base + M <= words.size() && words[base] != ALL_ONES) {
            const std::uint64_t a = words[base];
            if (c < a) {
                j = m - 1;
                chosen = true;
            } else {
                const std::uint64_t wq = query_word(q, a);
                const std::uint64_t k = words_below(words.subspan(static_cast<std::size_t>(base + 1),
                                                                  static_cast<std::size_t>(M - 1)),
                                                    wq);
                const bool tie = k < M - 1 && words[base + k + 1] == wq;
                if (!tie && k == 0) {
                    chosen = true;
                } else if (!tie) {
                    const std::uint64_t x = words[base + k];
                    const std::uint64_t e = static_cast<std::uint64_t>(__builtin_clzll(x ^ wq)) / 8;
                    const std::uint64_t z = x == 0 ? 8 : static_cast<std::uint64_t>(__builtin_ctzll(x)) / 8;
                    if (8 - z >= e) {
                        j = k;
                        c = a + e;
                        chosen = true;
                    }
                }
            }
        }
        if (!chosen) {
            const BlockRun run = restart_run(i);
            const Scan s = scan_run(*run.codec, cursor_of(run), m, q, c);
            if (s.found) return at.answer({i * block + s.index * micro, true});
            j = s.index;
            c = s.matched;
        }
    }
    at.micro = j;
    at.matched = c;
    return at;
}

Lookup DictIndex::finish_block(const InBlock& at, ByteView q) const noexcept {
    if (at.done) return at.found;
    const BlockRun run = entry_run(at.block, at.micro);
    const Scan s = scan_run(*run.codec, cursor_of(run), run.keys, q, at.matched);
    return {at.block * block + at.micro * micro + s.index + (s.found ? 0 : 1), s.found};
}

std::optional<std::uint64_t> DictIndex::raw_prefix_boundary(ByteView raw) const noexcept {
    const RawRoute& route = *raw_route_table;
    if (route.prefix_len == 0) return std::nullopt;
    const int c = against_prefix(raw, route.prefix);
    if (c < 0) return 0;
    if (c > 0) return blocks();
    return std::nullopt;
}

std::uint64_t DictIndex::raw_boundary(ByteView coded, std::uint64_t lo, std::uint64_t w) const noexcept {
    const std::span<const std::uint64_t> words = raw_route_table->words;
    if (lo >= words.size() || words[lo] != w) return lo;
    return head_boundary(coded, lo, gallop_in(words, lo, w));
}

Lookup DictIndex::locate_query(ByteView q) const {
    if (!char_code) return locate(q);
    std::array<std::uint8_t, 2 * STACK_PROBE> stack{};
    std::vector<std::uint8_t> heap;
    std::uint8_t* buf = stack.data();
    if (q.size() > STACK_PROBE) {
        heap.assign(2 * q.size(), 0);
        buf = heap.data();
    }
    if (!raw_route_table || n == 0) {
        const auto [outcome, len] = char_code->probe_into(q, buf);
        if (outcome == Probe::PastEnd) return {n, false};
        const Lookup r = locate(ByteView(buf, len));
        return {r.position, r.found && outcome == Probe::Exact};
    }
    // Raw routing settles the boundary, or narrows it to a run of equal
    // raw words, before the query is coded.
    const std::optional<std::uint64_t> settled = raw_prefix_boundary(q);
    std::uint64_t w = 0, lo = 0;
    if (!settled) {
        w = query_word(q, raw_route_table->prefix_len);
        lo = words_below(raw_route_table->words, w);
    }
    const auto [outcome, len] = char_code->probe_into(q, buf);
    if (outcome == Probe::PastEnd) return {n, false};
    const ByteView coded(buf, len);
    const Lookup r = locate_in(settled ? *settled : raw_boundary(coded, lo, w), coded);
    return {r.position, r.found && outcome == Probe::Exact};
}

std::optional<std::uint64_t> DictIndex::id(ByteView key) const {
    const Lookup r = locate_query(key);
    if (!r.found) return std::nullopt;
    return r.position;
}

std::optional<std::uint64_t> DictIndex::id(std::string_view key) const { return id(as_bytes(key)); }

// ---- key decoding -------------------------------------------------------------------

bool DictIndex::advance(const Codec& codec, RunCursor& c, std::vector<std::uint8_t>& buf) const {
    if (c.decoded >= c.entries) return false;
    ++c.decoded;
    std::uint64_t pos = c.pos;
    EntryHeader e;
    const bool read = read_header(c, c.header_bit, pos, e);
    c.header_bit += c.width;
    if (!read) return false;
    const std::uint64_t start = std::min(pos, c.stream_bits);
    c.pos = start + e.units * c.unit;
    if (e.shared > buf.size()) return false;
    if ((c.stream_bits - start) / c.unit < e.units) return false;
    buf.resize(static_cast<std::size_t>(e.shared));
    return decode_into(codec, phrases, c.stream, start, e.units, buf, UNBOUNDED);
}

bool DictIndex::climb(const BlockRun& run, std::uint64_t k, std::vector<std::uint8_t>& buf, ClimbStack& stack) const {
    RunCursor c = cursor_of(run);
    if (k == 0) return true;
    if (k > c.entries) return false;
    std::uint64_t pos = 0, header = c.first_header_bit;
    std::size_t depth = 0;
    for (std::uint64_t i = 1; i <= k; ++i) {
        EntryHeader e;
        if (!read_header(c, header, pos, e)) return false;
        header += c.width;
        bool popped = false;
        while (depth > 0 && stack[depth - 1].shared >= e.shared) {
            --depth;
            popped = true;
        }
        if (!popped && depth == CLIMB_DEPTH) {
            // A chain of ever longer shared prefixes: decode in order instead.
            RunCursor walk = cursor_of(run);
            for (std::uint64_t step = 0; step < k; ++step) {
                if (!advance(*run.codec, walk, buf)) return false;
            }
            return true;
        }
        stack[depth++] = {e.shared, pos, e.units};
        pos += e.units * c.unit;
    }
    if (pos > c.stream_bits) return false;
    for (std::size_t d = 0; d < depth; ++d) {
        const ClimbEntry& at = stack[d];
        if (at.shared > buf.size()) return false;
        buf.resize(static_cast<std::size_t>(at.shared));
        const std::uint64_t size = d + 1 < depth ? stack[d + 1].shared - at.shared : UNBOUNDED;
        if (!decode_into(*run.codec, phrases, c.stream, at.bit, at.units, buf, size)) return false;
    }
    return true;
}

bool DictIndex::key_bytes_into(std::uint64_t id, std::vector<std::uint8_t>& buf) const {
    buf.clear();
    if (id >= n) return false;
    const std::uint64_t b = id / block, r = id % block, j = r / micro, e = r % micro;
    const ByteView h = head(b);
    // Room for the head and a typical suffix up front: the decoders grow the
    // buffer piece by piece, and each growth is an allocation and a copy.
    buf.reserve(h.size() + 64);
    buf.assign(h.begin(), h.end());
    ClimbStack stack;
    if (j >= 1 && !climb(restart_run(b), j, buf, stack)) return false;
    if (e == 0) return true;
    return climb(entry_run(b, j), e, buf, stack);
}

std::optional<std::string> DictIndex::spelled(ByteView bytes) const {
    if (!char_code) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!utf8::is_valid(text)) return std::nullopt;
        return std::string(text);
    }
    std::string out;
    out.reserve(4 * bytes.size());
    if (!char_code->decode_key(bytes, out)) return std::nullopt;
    return out;
}

std::optional<std::string> DictIndex::key(std::uint64_t id) const {
    // One decoding buffer per thread, kept between calls: a fresh one cost an
    // allocation and a release per key. Readers on other threads have their own.
    thread_local std::vector<std::uint8_t> buf;
    const bool ok = key_bytes_into(id, buf);
    std::optional<std::string> out = ok ? spelled(buf) : std::nullopt;
    // A crafted or huge key leaves no large buffer behind.
    if (buf.capacity() > KEY_BUFFER_KEPT) std::vector<std::uint8_t>().swap(buf);
    return out;
}

}  // namespace quembrel
