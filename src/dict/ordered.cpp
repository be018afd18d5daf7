// Ordered queries of a dictionary: ids are ranks in byte order, so every
// question becomes a lookup (the count of keys below a query) and, for the
// ones that return keys, a walk that decodes each key once from the one
// before it.
#include <algorithm>
#include <cstring>

#include "dict/dict_index.hpp"
#include "storage/utf8.hpp"

namespace quembrel {

using namespace dict_index;

// ---- the walk ---------------------------------------------------------------------

DictWalk::DictWalk(const DictIndex& dict, std::uint64_t id) : dict_(&dict), next_id_(id) {}

// Points the entry cursor at the run of microblock j in block b. The caller seeds the key that the
// cursor then advances from.
bool DictWalk::open_entries(std::uint64_t b, std::uint64_t j) {
    entry_ = DictIndex::cursor_of(dict_->entry_run(b, j));
    return true;
}

// Reaches entry e of microblock j in block b from scratch. The block's head key is the first
// restart key; the restart cursor advances j times to reach microblock j's restart key, then the
// entry cursor advances e times from it. For j = 2 and e = 3 that is two restart steps and three
// entry steps. Returns false as soon as any step fails to decode.
bool DictWalk::position(std::uint64_t b, std::uint64_t j, std::uint64_t e) {
    const ByteView h = dict_->head(b);
    restart_key_.assign(h.begin(), h.end());
    const BlockRun restart = dict_->restart_run(b);
    codec_ = restart.codec;
    restart_ = DictIndex::cursor_of(restart);
    positioned_ = true;
    for (std::uint64_t k = 0; k < j; ++k) {
        if (!dict_->advance(*codec_, restart_, restart_key_)) return false;
    }
    // Entry 0 of a microblock is its restart key itself, so the entry walk starts from a copy of
    // that key.
    current_ = restart_key_;
    open_entries(b, j);
    for (std::uint64_t k = 0; k < e; ++k) {
        if (!dict_->advance(*codec_, entry_, current_)) return false;
    }
    return true;
}

// Decodes key i = next_id_ with the cheapest step from where the previous call left off. That is a
// fresh position at a block start or on the first call, one restart step at a microblock start,
// and one entry step otherwise. The returned view points into current_ or text_, so it holds only
// until the next call.
std::optional<std::pair<std::string_view, std::uint64_t>> DictWalk::next_view() {
    const DictIndex& d = *dict_;
    const std::uint64_t i = next_id_;
    if (i >= d.n) return std::nullopt;
    // Example: with block 64 and micro 16, id 150 gives b 2, r 22, j 1 and e 6.
    const std::uint64_t b = i / d.block, r = i % d.block, j = r / d.micro, e = r % d.micro;
    bool ok;
    // The incremental paths assume the previous call produced id i - 1. This holds because
    // next_id_ only ever moves up by one or jumps to n.
    if (r == 0 || !positioned_) {
        ok = position(b, j, e);
    } else if (e == 0) {
        ok = d.advance(*codec_, restart_, restart_key_);
        if (ok) {
            current_ = restart_key_;
            open_entries(b, j);
        }
    } else {
        ok = d.advance(*codec_, entry_, current_);
    }
    std::string_view text;
    if (ok) {
        // With a character code, the stored bytes are codes and get decoded into text_. Without
        // one, they are the key's own bytes: shown in place when they are valid UTF-8, and copied
        // lossily into text_ when they are not.
        if (d.char_code) {
            text_.clear();
            ok = d.char_code->decode_key(current_, text_);
            text = text_;
        } else {
            text = std::string_view(reinterpret_cast<const char*>(current_.data()), current_.size());
            if (!utf8::is_valid(text)) {
                text_ = utf8::to_text_lossy(current_);
                text = text_;
            }
        }
    }
    if (!ok) {
        // After a failed decode, every later call returns none.
        next_id_ = d.n;
        return std::nullopt;
    }
    next_id_ = i + 1;
    return std::pair{text, i};
}

// Same as next_view, but copies the text so the result outlives later calls.
std::optional<KeyId> DictWalk::next() {
    const auto pair = next_view();
    if (!pair) return std::nullopt;
    return KeyId{std::string(pair->first), pair->second};
}

DictWalk DictIndex::iter_from(std::uint64_t id) const { return DictWalk(*this, id); }

// Collects keys in order from id start until the walk ends, keep rejects a key, or limit keys are
// gathered; a limit of 0 returns nothing. Because it stops at the first rejected key, keep must
// hold on an unbroken run of ids starting at start.
std::vector<KeyId> DictIndex::range_iter(std::uint64_t start, const std::function<bool(std::string_view)>& keep,
                                         std::optional<std::uint64_t> limit) const {
    std::vector<KeyId> out;
    DictWalk walk = iter_from(start);
    while (!limit || out.size() < *limit) {
        auto pair = walk.next();
        if (!pair || !keep(pair->first)) break;
        out.push_back(std::move(*pair));
    }
    return out;
}

// ---- ranges -----------------------------------------------------------------------

std::pair<std::uint64_t, std::uint64_t> DictIndex::prefix_id_range(std::string_view prefix) const {
    // Returns the ids of the keys that start with prefix as [start, end). It takes two lookups on
    // the coded prefix: the prefix's own position, and the position of the least byte string above
    // every extension of the prefix.
    const ByteView raw = as_bytes(prefix);
    std::array<std::uint8_t, 256> stack{};
    std::vector<std::uint8_t> heap;
    ByteView coded = raw;
    if (char_code) {
        std::uint8_t* buf = stack.data();
        // The coded buffer is sized at twice the raw length, so the 256-byte stack array covers
        // raw prefixes of up to 128 bytes.
        if (raw.size() > 128) {
            heap.assign(2 * raw.size(), 0);
            buf = heap.data();
        }
        const auto [outcome, len] = char_code->probe_into(raw, buf);
        // PastEnd gives the empty range at n, and Bound gives an empty range at the coded prefix's
        // position.
        if (outcome == Probe::PastEnd) return {n, n};
        coded = ByteView(buf, len);
        if (outcome == Probe::Bound) {
            const std::uint64_t p = locate(coded).position;
            return {p, p};
        }
    }
    const std::uint64_t start = locate(coded).position;
    std::size_t keep = coded.size();
    while (keep > 0 && coded[keep - 1] == 0xFF) --keep;
    // Trailing 0xFF bytes are dropped and the last remaining byte is incremented: coded bytes 61
    // 62 FF give 61 63, the first string above everything that starts 61 62 FF. When every byte is
    // 0xFF or the prefix is empty, no such string exists and the range runs to n.
    if (keep == 0) return {start, std::max(start, n)};
    std::vector<std::uint8_t> above(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(keep));
    ++above.back();
    return {start, std::max(start, locate(above).position)};
}

std::uint64_t DictIndex::lower_bound(std::string_view query) const { return locate_query(query).position; }

namespace {

std::optional<KeyId> pair_at(const DictIndex& d, std::uint64_t id) {
    auto k = d.key(id);
    if (!k) return std::nullopt;
    return KeyId{std::move(*k), id};
}

}  // namespace

std::optional<KeyId> DictIndex::successor(std::string_view query) const {
    return pair_at(*this, locate_query(query).position);
}

// An exact match is its own predecessor. Otherwise the result is the key just below the insertion
// point, or none when that point is 0.
std::optional<KeyId> DictIndex::predecessor(std::string_view query) const {
    const Lookup r = locate_query(query);
    if (r.found) return pair_at(*this, r.position);
    if (r.position == 0) return std::nullopt;
    return pair_at(*this, r.position - 1);
}

std::vector<KeyId> DictIndex::range(std::string_view lo, std::string_view hi,
                                    std::optional<std::uint64_t> limit) const {
    // Takes keys from lo's lower bound while they sort below hi, which gives [lo, hi). A hi at or
    // below lo yields nothing.
    return range_iter(lower_bound(lo), [hi](std::string_view k) { return k < hi; }, limit);
}

std::uint64_t DictIndex::range_count(std::string_view lo, std::string_view hi) const {
    // Counts the same half-open range without decoding any keys; the result is 0 when hi does not
    // lie above lo.
    const std::uint64_t a = lower_bound(lo), b = lower_bound(hi);
    return b > a ? b - a : 0;
}

std::vector<KeyId> DictIndex::prefix(std::string_view p, std::optional<std::uint64_t> limit) const {
    // Walks from p's lower bound and stops at the first key that does not start with p.
    return range_iter(lower_bound(p), [p](std::string_view k) { return k.starts_with(p); }, limit);
}

std::uint64_t DictIndex::prefix_count(std::string_view p) const {
    const auto [start, end] = prefix_id_range(p);
    return end - start;
}

// ---- prefixes of a query ------------------------------------------------------------

namespace {

// Every prefix of the query that is a key, shortest first, as (raw length,
// id); stops at the first found when `longest` (then tried longest first).
template <class Report>
void member_prefixes(const DictIndex& d, std::string_view query, bool longest, Report&& report) {
    // Candidates are (raw, coded) length pairs. With a character code they come from that code.
    // Without one, they are every UTF-8 character boundary of the query, including 0, so the empty
    // prefix is tried too. Each candidate costs one exact-match lookup.
    const ByteView q = as_bytes(query);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;  // (raw, coded)
    std::vector<std::uint8_t> coded;
    if (d.char_code) {
        d.char_code->prefixes(q, coded, bounds);
    } else {
        bounds.emplace_back(0, 0);
        std::size_t at = 0;
        while (at < q.size()) {
            at += utf8::decode_at(q, at).length;
            bounds.emplace_back(at, at);
        }
    }
    auto try_one = [&](const std::pair<std::uint64_t, std::uint64_t>& b) {
        // With a character code, the coded prefix is looked up directly; without one, the raw
        // prefix goes through locate_query.
        const Lookup r = d.char_code ? d.locate(ByteView(coded).first(static_cast<std::size_t>(b.second)))
                                     : d.locate_query(q.first(static_cast<std::size_t>(b.first)));
        if (r.found) report(b.first, r.position);
        return r.found;
    };
    if (longest) {
        // Tries the longest candidate first and stops at the first member, so at most one prefix
        // is reported.
        for (auto it = bounds.rbegin(); it != bounds.rend(); ++it) {
            if (try_one(*it)) return;
        }
    } else {
        for (const auto& b : bounds) try_one(b);
    }
}

}  // namespace

std::vector<KeyId> DictIndex::common_prefix(std::string_view query) const {
    std::vector<KeyId> out;
    member_prefixes(*this, query, false, [&](std::uint64_t len, std::uint64_t id) {
        // Each reported raw length becomes a substring of the query, in shortest-first order.
        out.emplace_back(std::string(query.substr(0, static_cast<std::size_t>(len))), id);
    });
    return out;
}

std::optional<KeyId> DictIndex::longest_prefix(std::string_view query) const {
    std::optional<KeyId> out;
    member_prefixes(*this, query, true, [&](std::uint64_t len, std::uint64_t id) {
        out.emplace(std::string(query.substr(0, static_cast<std::size_t>(len))), id);
    });
    return out;
}

// ---- keys of many ids -----------------------------------------------------------------

std::vector<std::optional<std::string>> DictIndex::keys_of(std::span<const std::uint64_t> ids) const {
    // Decodes each id's key in input order, giving none for an id at or above n. A walk inside one
    // microblock stays open across consecutive ids that remain in it and do not go backwards, so
    // ascending ids in one microblock cost one step each. Every other id goes through key(id).
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    // At most one open walk: a microblock, the entry reached, its cursor and key.
    bool open = false;
    std::uint64_t open_micro = 0, reached = 0;
    RunCursor cursor;
    const Codec* codec = nullptr;
    std::vector<std::uint8_t> buf;
    auto micro_number = [&](std::uint64_t id) {
        const std::uint64_t r = id % block;
        // Returns the global number of the microblock that holds id, so two ids can be compared:
        // block index times micro_per_block, plus the microblock within the block.
        return (id / block) * micro_per_block + r / micro;
    };
    auto walk_to = [&](std::uint64_t e) {
        while (reached < e) {
            if (!advance(*codec, cursor, buf)) return false;
            ++reached;
        }
        return true;
    };
    for (std::size_t x = 0; x < ids.size(); ++x) {
        const std::uint64_t id = ids[x];
        if (id >= n) {
            out.emplace_back();
            continue;
        }
        const std::uint64_t u = micro_number(id), e = (id % block) % micro;
        // Allowing e == reached lets a repeated id reuse the key already in buf. A smaller e needs
        // a fresh walk, because the cursor only moves forward.
        if (open && u == open_micro && e >= reached) {
            if (!walk_to(e)) {
                open = false;
                out.emplace_back();
                continue;
            }
            out.push_back(spelled(buf));
            continue;
        }
        open = false;
        // A walk is opened only when the next id is larger and in the same microblock, so a lone
        // id does not pay for loading a restart key. key_bytes_into loads entry 0 of the
        // microblock into buf.
        const bool shared = x + 1 < ids.size() && ids[x + 1] > id && ids[x + 1] < n && micro_number(ids[x + 1]) == u;
        const std::uint64_t b = id / block, j = (id % block) / micro;
        if (shared && key_bytes_into(b * block + j * micro, buf)) {
            const BlockRun run = entry_run(b, j);
            codec = run.codec;
            cursor = cursor_of(run);
            reached = 0;
            open = true;
            open_micro = u;
            // A failed step closes the walk, and this id gets none.
            if (!walk_to(e)) {
                open = false;
                out.emplace_back();
                continue;
            }
            out.push_back(spelled(buf));
            continue;
        }
        out.push_back(key(id));
    }
    return out;
}

}  // namespace quembrel
