// The two-pass streamed build of a perfect-hash index straight to a file.
//
// Pass 1 keeps per key only its length, its first hash word and (optionally)
// its fingerprint byte, and folds the second words into a replay digest. The
// plan made from that record fixes every id and every section's place, so pass
// 2 can size the temporary file, map it, and drop each replayed key at its id's
// place in the arena: directly when the key data fits one window, otherwise
// regrouped window by window through a spill file so that the map is written
// in one sweep. The header goes last. The result equals the in-memory build of
// the same keys followed by save, byte for byte.
//
// A build that drops repeats reads the source once more between the passes
// when some first word repeats, and keeps the keys of those words once each
// (exact repeats share their first word; other keys of a shared word are
// rare). Those keys are placed from their copies and ordered by bytes like
// the in-memory build's, so that the file is that build's for any source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "hashing/perfect_hash/perfect_hash.hpp"
#include "hashing/perfect_hash/common.hpp"
#include "storage/file_reader.hpp"
#include "storage/retry.hpp"
#include "hashing/slot_claims.hpp"
#include "storage/threads.hpp"

namespace quembrel {

namespace {

using perfect_hash::KEY_TOO_LONG;
using perfect_hash::MAX_KEYS;
using perfect_hash::NOT_PERFECT;
using perfect_hash::TOO_MANY_KEYS;

constexpr const char* SOURCE_RAISED = "perfect-hash: the source raised before it ended";
using perfect_hash::NOT_REPLAYED;
constexpr const char* REPEATED = "perfect-hash: build_to_file needs distinct keys and the source repeated one";
constexpr const char* SPILL_DAMAGED = "perfect-hash: the spill file does not hold what was written to it";

constexpr std::uint64_t DIGEST_MULTIPLIER = 0x9E3779B97F4A7C15ULL;
constexpr std::size_t SPILL_FLUSH_BYTES = 65536;
constexpr std::size_t SPILL_READ_BYTES = 65536;
constexpr std::size_t ZERO_CHUNK = 65536;

std::uint64_t fold_digest(std::uint64_t digest, std::uint64_t h2) noexcept {
    return (std::rotl(digest, 5) ^ h2) * DIGEST_MULTIPLIER;
}

IndexError spill_damaged() {
    return IndexError::io(IoError::with_message(IoError::Kind::InvalidData, SPILL_DAMAGED));
}

struct PassOne {
    std::vector<std::uint32_t> lengths;
    std::vector<std::uint64_t> h1;
    std::vector<std::uint8_t> fps;
    std::uint64_t digest = 0;
};

Result<PassOne> read_pass_one(const perfect_hash::KeySource& source, bool fingerprints, const SourceCheck& check) {
    PassOne record;
    perfect_hash::KeyStream stream = source();
    if (!stream) return record;
    KeyCheck per_key(check);
    while (const std::optional<std::string_view> key = stream()) {
        QM_TRY(per_key.key());
        if (key->size() > MAX_KEYS) return IndexError::format(KEY_TOO_LONG);
        const hash::HashPair h = hash::hash_pair(*key);
        record.lengths.push_back(static_cast<std::uint32_t>(key->size()));
        record.h1.push_back(h.h1);
        if (fingerprints) record.fps.push_back(static_cast<std::uint8_t>(h.h2));
        record.digest = fold_digest(record.digest, h.h2);
    }
    return record;
}

// The keys of the first words that several positions share, kept once each
// by a build that drops repeats: only the bytes tell a repeat from another key
// of the same word, and they order a word's keys the way the in-memory build
// does. The bytes lie end to end in one buffer; an open-addressing table on
// the first word leads to the chain of the word's keys (almost always one).
class GatheredKeys {
public:
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
    struct Key {
        std::uint64_t at;    // where its bytes start in the buffer
        std::uint32_t len;
        std::uint32_t next;  // the word's next key, NONE after the last
        std::uint32_t id;
        std::uint8_t fp;
    };

    GatheredKeys() = default;
    // A table of these distinct words, without keys; room for a key per word.
    // The table is at most four fifths full, so a probe ends.
    explicit GatheredKeys(std::span<const std::uint64_t> words)
        : slots_(std::bit_ceil(words.size() + words.size() / 4 + 1)),
          shift_(64 - static_cast<unsigned>(std::countr_zero(slots_.size()))) {
        keys_.reserve(words.size());
        for (const std::uint64_t w : words) {
            std::size_t i = home(w);
            while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = Slot{w, NONE, true};
        }
    }

    bool has_word(std::uint64_t word) const noexcept { return find(word) != NO_SLOT; }

    // Keeps the key, once, when its word is one of the table's.
    void add(std::uint64_t word, std::string_view key, std::uint8_t fp) {
        const std::size_t at = find(word);
        if (at == NO_SLOT || in_chain(slots_[at].head, key)) return;
        keys_.push_back(Key{bytes_.size(), static_cast<std::uint32_t>(key.size()), slots_[at].head, 0, fp});
        bytes_.insert(bytes_.end(), key.begin(), key.end());
        slots_[at].head = static_cast<std::uint32_t>(keys_.size() - 1);
    }

    bool contains(std::uint64_t word, std::string_view key) const noexcept {
        const std::size_t at = find(word);
        return at != NO_SLOT && in_chain(slots_[at].head, key);
    }

    std::string_view bytes(const Key& k) const noexcept { return {bytes_.data() + k.at, k.len}; }
    std::span<Key> keys() noexcept { return keys_; }
    std::span<const Key> keys() const noexcept { return keys_; }

    // Calls f(word, chain) for every word that has keys, the chain being the
    // indices of its keys.
    template <class F>
    void each_word(F&& f) const {
        std::vector<std::uint32_t> chain;
        for (const Slot& slot : slots_) {
            if (!slot.used || slot.head == NONE) continue;
            chain.clear();
            for (std::uint32_t k = slot.head; k != NONE; k = keys_[k].next) chain.push_back(k);
            f(slot.word, std::span<std::uint32_t>(chain));
        }
    }

private:
    struct Slot {
        std::uint64_t word = 0;
        std::uint32_t head = NONE;
        bool used = false;
    };

    std::size_t home(std::uint64_t word) const noexcept {
        return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    static constexpr std::size_t NO_SLOT = std::numeric_limits<std::size_t>::max();
    // The word's slot, or NO_SLOT.
    std::size_t find(std::uint64_t word) const noexcept {
        if (slots_.empty()) return NO_SLOT;
        for (std::size_t i = home(word);; i = (i + 1) & (slots_.size() - 1)) {
            if (!slots_[i].used) return NO_SLOT;
            if (slots_[i].word == word) return i;
        }
    }
    bool in_chain(std::uint32_t k, std::string_view key) const noexcept {
        for (; k != NONE; k = keys_[k].next) {
            if (bytes(keys_[k]) == key) return true;
        }
        return false;
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 64;
    std::vector<Key> keys_;
    std::vector<char> bytes_;
};

// The id of a position whose key is one of the gathered keys: the key is
// placed from the gathered copy, once, and its replays are only checked. No
// real id reaches it.
constexpr std::uint32_t GATHERED = std::numeric_limits<std::uint32_t>::max();
static_assert(MAX_KEYS <= GATHERED, "ids stay below the mark of a gathered position");

// Everything pass 2 needs, fixed between the passes.
struct Plan {
    std::uint64_t lines = 0;  // source positions
    std::uint64_t n = 0;      // keys
    std::uint64_t digest = 0;
    std::vector<std::uint64_t> h1;   // by position
    std::vector<std::uint32_t> ids;  // by position
    // Dropping repeats: the keys of the repeated first words, with their ids.
    GatheredKeys gathered;
    // (first word, position) of every key whose first word repeats, holders
    // included, sorted: each run is one group whose keys must differ.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> shared;
    arena::Prefix arena;
    std::vector<std::uint8_t> mph;
    std::vector<std::uint8_t> side;
    std::uint32_t side_entries = 0;
    // Section offsets of the output file.
    std::uint64_t data_start = 0;  // D
    std::uint64_t overflow_start = 0;
    std::uint64_t side_start = 0;  // S
    std::uint64_t total = 0;       // T

    std::uint64_t data_len() const noexcept { return arena.data_len; }

    // The span of id's key relative to the key-data region.
    arena::Span span_of(std::uint32_t id) const {
        const std::optional<arena::Span> s = StringArena::span_at(arena.prefix, arena.overflow, arena.tag, id);
        QM_INVARIANT(s && s->start <= s->end && s->end <= arena.data_len, "the plan's own offsets are readable");
        return *s;
    }
};

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) noexcept {
    return __builtin_add_overflow(a, b, &sum);
}

// The first words that more than one position has, ascending, from all the
// first words sorted.
std::vector<std::uint64_t> words_met_again(std::span<const std::uint64_t> sorted) {
    std::vector<std::uint64_t> words;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] == sorted[i - 1] && (words.empty() || words.back() != sorted[i])) words.push_back(sorted[i]);
    }
    return words;
}

// Every key of a fresh reading of the source, with its position, to
// each(position, key) -> Status; a reading longer than pass one's `lines` is
// not the same keys. The keys file is closed again before it returns. Returns
// how many keys it gave.
template <class Each>
Result<std::uint64_t> replay(const perfect_hash::KeySource& source, const SourceCheck& check, std::uint64_t lines,
                             Each&& each) {
    std::uint64_t count = 0;
    perfect_hash::KeyStream stream = source();
    if (!stream) return count;
    KeyCheck per_key(check);
    while (const std::optional<std::string_view> key = stream()) {
        QM_TRY(per_key.key());
        if (count == lines) return IndexError::build(NOT_REPLAYED);
        QM_TRY(each(count, *key));
        ++count;
    }
    return count;
}

// The extra pass of a build that drops repeats, run only when a first word
// repeats (exact repeats always share theirs): it replays pass 1 and keeps,
// once each, the keys of the repeated words. What it holds grows with those
// distinct keys, never with the lines that repeat them.
Result<GatheredKeys> gather_repeated(const PassOne& record, std::vector<std::uint64_t> repeated_words,
                                     const perfect_hash::KeySource& source, const SourceCheck& check) {
    const std::uint64_t lines = record.h1.size();
    GatheredKeys gathered(repeated_words);
    repeated_words = {};
    std::uint64_t digest = 0;
    QM_TRY_ASSIGN(const std::uint64_t count,
                  replay(source, check, lines, [&](std::uint64_t at, std::string_view key) -> Status {
                      const hash::HashPair h = hash::hash_pair(key);
                      if (h.h1 != record.h1[at] || key.size() != record.lengths[at]) {
                          return IndexError::build(NOT_REPLAYED);
                      }
                      digest = fold_digest(digest, h.h2);
                      gathered.add(h.h1, key, static_cast<std::uint8_t>(h.h2));
                      return ok_status();
                  }));
    if (count != lines || digest != record.digest) return IndexError::build(NOT_REPLAYED);
    QM_TRY(check());
    return gathered;
}

// Gives every gathered key its id: of each word's keys the byte-smallest
// holds the word's slot, and the others take the tail ids from n_d on, all of
// them by bytes, as the in-memory build orders its tails. Returns the tails
// in tail-id order, each naming its gathered key.
Result<std::vector<hash::Collision>> place_gathered_ids(GatheredKeys& gathered, const Mphf& mphf,
                                                        SlotClaims& taken, std::uint64_t n_d) {
    std::span<GatheredKeys::Key> keys = gathered.keys();
    auto by_bytes = [&](std::uint32_t a, std::uint32_t b) { return gathered.bytes(keys[a]) < gathered.bytes(keys[b]); };
    std::vector<hash::Collision> tails;
    bool perfect = true;
    gathered.each_word([&](std::uint64_t word, std::span<std::uint32_t> chain) {
        std::sort(chain.begin(), chain.end(), by_bytes);
        const std::uint64_t s = mphf.index(word);
        perfect &= taken.claim(s);
        keys[chain[0]].id = static_cast<std::uint32_t>(s);
        for (std::size_t j = 1; j < chain.size(); ++j) tails.push_back({word, chain[j]});
    });
    if (!perfect) return IndexError::format(NOT_PERFECT);
    std::sort(tails.begin(), tails.end(),
              [&](const hash::Collision& a, const hash::Collision& b) { return by_bytes(a.index, b.index); });
    for (std::size_t k = 0; k < tails.size(); ++k) keys[tails[k].index].id = static_cast<std::uint32_t>(n_d + k);
    return tails;
}

// `check` is asked around the sort and the perfect hash (which runs on worker
// threads) and every few thousand keys of the id assignment. Dropping
// repeats, the source is read once more when a first word repeats.
Result<Plan> make_plan(PassOne record, bool fingerprints, perfect_hash::Repeats repeats,
                       const perfect_hash::KeySource& source, const SourceCheck& check) {
    Plan plan;
    plan.lines = record.h1.size();
    plan.digest = record.digest;
    const std::uint64_t lines = plan.lines;
    const bool dropping = repeats == perfect_hash::Repeats::Dropped;

    // Refusing repeats, a position whose first word an earlier one has is a
    // collision and takes a tail id in source order. Dropping them, the keys
    // of such words are gathered, and the collisions are the gathered tails.
    hash::Split split;
    std::vector<std::uint64_t> repeated_words;
    {
        std::vector<std::uint64_t> sorted = record.h1;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
            split.distinct = std::move(sorted);
        } else if (dropping) {
            repeated_words = words_met_again(sorted);
            split.distinct.assign(sorted.begin(), std::unique(sorted.begin(), sorted.end()));
        } else {
            sorted = {};
            split = hash::split_collisions(record.h1);
        }
    }
    QM_TRY(check());
    if (!repeated_words.empty()) {
        QM_TRY_ASSIGN(plan.gathered, gather_repeated(record, std::exchange(repeated_words, {}), source, check));
    }
    const std::uint64_t n_d = split.distinct.size();
    QM_TRY_ASSIGN(Mphf mphf, Mphf::build_with_threads(split.distinct, available_threads()));
    split.distinct = {};
    QM_TRY(check());

    std::vector<std::uint8_t> collided;
    if (!dropping && !split.collisions.empty()) {
        collided.assign(lines, 0);
        for (const hash::Collision& c : split.collisions) {
            collided[c.index] = 1;
            repeated_words.push_back(c.h1);
        }
        std::sort(repeated_words.begin(), repeated_words.end());
        repeated_words.erase(std::unique(repeated_words.begin(), repeated_words.end()), repeated_words.end());
    }

    plan.ids.assign(lines, 0);
    {
        SlotClaims taken(n_d);
        KeyCheck per_position(check);
        for (std::uint64_t i = 0; i < lines; ++i) {
            QM_TRY(per_position.key());
            if (!collided.empty() && collided[i] != 0) continue;
            if (plan.gathered.has_word(record.h1[i])) {
                plan.ids[i] = GATHERED;
                continue;
            }
            const std::uint64_t s = mphf.index(record.h1[i]);
            if (!taken.claim(s)) return IndexError::format(NOT_PERFECT);
            plan.ids[i] = static_cast<std::uint32_t>(s);
            if (!repeated_words.empty() &&
                std::binary_search(repeated_words.begin(), repeated_words.end(), record.h1[i])) {
                plan.shared.emplace_back(record.h1[i], static_cast<std::uint32_t>(i));
            }
        }
        if (dropping) {
            QM_TRY_ASSIGN(split.collisions, place_gathered_ids(plan.gathered, mphf, taken, n_d));
        }
    }
    if (!dropping) {
        for (std::size_t k = 0; k < split.collisions.size(); ++k) {
            const hash::Collision& c = split.collisions[k];
            plan.ids[c.index] = static_cast<std::uint32_t>(n_d + k);
            plan.shared.emplace_back(c.h1, c.index);
        }
    }
    plan.n = n_d + split.collisions.size();
    std::sort(plan.shared.begin(), plan.shared.end());
    collided = {};
    repeated_words = {};

    {
        std::vector<std::uint32_t> lengths_by_id(plan.n);
        std::vector<std::uint8_t> fps_by_id(fingerprints ? plan.n : 0);
        for (std::uint64_t i = 0; i < lines; ++i) {
            if (plan.ids[i] == GATHERED) continue;
            lengths_by_id[plan.ids[i]] = record.lengths[i];
            if (fingerprints) fps_by_id[plan.ids[i]] = record.fps[i];
        }
        for (const GatheredKeys::Key& key : plan.gathered.keys()) {
            lengths_by_id[key.id] = key.len;
            if (fingerprints) fps_by_id[key.id] = key.fp;
        }
        record.lengths = {};
        record.fps = {};
        std::optional<std::span<const std::uint8_t>> per_key;
        if (fingerprints) per_key = std::span<const std::uint8_t>(fps_by_id);
        plan.arena = StringArena::prefix_for_lengths(lengths_by_id, per_key);
    }
    QM_TRY(check());

    {
        const std::vector<perfect_hash::SideEntry> side = perfect_hash::side_table(split.collisions, n_d);
        plan.side = perfect_hash::side_bytes(side);
        plan.side_entries = static_cast<std::uint32_t>(side.size());
    }

    plan.mph = mphf.to_bytes();
    plan.h1 = std::move(record.h1);

    // Offsets; a file that cannot be addressed is refused as too large.
    std::uint64_t at = perfect_hash::HEADER_LEN;
    bool overflow = add_overflows(at, plan.mph.size(), at);
    overflow |= add_overflows(at, plan.arena.prefix.size(), at);
    plan.data_start = at;
    overflow |= add_overflows(at, plan.arena.data_len, at);
    plan.overflow_start = at;
    overflow |= add_overflows(at, plan.arena.overflow.size(), at);
    plan.side_start = at;
    overflow |= add_overflows(at, plan.side.size(), at);
    plan.total = at;
    if (overflow || plan.total > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return IndexError::io_errno(EFBIG);
    }
    return plan;
}

// Checks a replayed key against what pass 1 saw at its position; gives the
// key's span relative to the key-data region, or nothing for a gathered key,
// which is placed from its gathered copy and must be one of them.
Result<std::optional<arena::Span>> replay_span(const Plan& plan, std::uint64_t position, std::string_view key,
                                               std::uint64_t& digest) {
    const hash::HashPair h = hash::hash_pair(key);
    if (h.h1 != plan.h1[position]) return IndexError::build(NOT_REPLAYED);
    digest = fold_digest(digest, h.h2);
    if (plan.ids[position] == GATHERED) {
        if (!plan.gathered.contains(h.h1, key)) return IndexError::build(NOT_REPLAYED);
        return std::optional<arena::Span>();
    }
    const arena::Span span = plan.span_of(plan.ids[position]);
    if (key.size() != span.end - span.start) return IndexError::build(NOT_REPLAYED);
    return std::optional<arena::Span>(span);
}

// Every gathered key, once, at its id's place.
void place_gathered(const Plan& plan, std::uint8_t* data) {
    for (const GatheredKeys::Key& k : plan.gathered.keys()) {
        const arena::Span span = plan.span_of(k.id);
        if (k.len != 0) std::memcpy(data + span.start, plan.gathered.bytes(k).data(), k.len);
    }
}

// Gives the file its full length with every block allocated, so that a full
// disk is an error here rather than a fault when the mapping is written.
Status reserve(int fd, std::uint64_t len) {
    // posix_fallocate returns its error instead of setting errno.
    const int rc = retry_interrupted([&] {
        const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(len));
        errno = e;
        return -e;
    });
    if (rc == 0) return ok_status();
    if (-rc != EOPNOTSUPP && -rc != EINVAL && -rc != ENOSYS) return IndexError::io_errno(-rc);
    // The filesystem cannot reserve space: writing the zeros allocates it.
    static const std::uint8_t zeros[ZERO_CHUNK] = {};
    for (std::uint64_t at = 0; at < len;) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(ZERO_CHUNK, len - at));
        QM_TRY(blob::write_fd_at(fd, zeros, chunk, at));
        at += chunk;
    }
    return ok_status();
}

struct Replayed {
    std::uint64_t count = 0;
    std::uint64_t digest = 0;
};

Result<Replayed> place_direct(const Plan& plan, const perfect_hash::KeySource& source, const SourceCheck& check,
                              std::uint8_t* data) {
    Replayed r;
    QM_TRY_ASSIGN(r.count, replay(source, check, plan.lines, [&](std::uint64_t at, std::string_view key) -> Status {
                      QM_TRY_ASSIGN(const std::optional<arena::Span> span, replay_span(plan, at, key, r.digest));
                      if (span && !key.empty()) std::memcpy(data + span->start, key.data(), key.size());
                      return ok_status();
                  }));
    return r;
}

// Reads one region of the spill file back through a fixed buffer.
class RegionReader {
public:
    RegionReader(int fd, std::uint64_t start, std::uint64_t size) : reader_(fd, start, size, SPILL_READ_BYTES) {}

    std::uint64_t left() const noexcept { return reader_.remaining(); }

    Status read(std::uint8_t* out, std::uint64_t len) {
        if (len > left()) return spill_damaged();
        return reader_.read_exact(out, static_cast<std::size_t>(len));
    }

private:
    FileReader reader_;
};

Result<Replayed> place_windowed(const Plan& plan, const perfect_hash::KeySource& source, const SourceCheck& check,
                                blob::WritableMap& map, std::string_view target, std::uint64_t window) {
    const std::uint64_t k = plan.data_len();
    const std::uint64_t windows = (k + window - 1) / window;
    auto window_of = [&](const arena::Span& s) { return std::min(s.start / window, windows - 1); };

    // Gathered keys are placed from their copies and never spilled.
    std::vector<std::uint64_t> region_size(windows, 0);
    for (std::uint64_t id = 0; id < plan.n; ++id) {
        const arena::Span s = plan.span_of(static_cast<std::uint32_t>(id));
        region_size[window_of(s)] += 4 + (s.end - s.start);
    }
    for (const GatheredKeys::Key& g : plan.gathered.keys()) {
        const arena::Span s = plan.span_of(g.id);
        region_size[window_of(s)] -= 4 + (s.end - s.start);
    }
    std::vector<std::uint64_t> region_start(windows, 0);
    for (std::uint64_t w = 1; w < windows; ++w) region_start[w] = region_start[w - 1] + region_size[w - 1];

    QM_TRY_ASSIGN(perfect_hash::Spill spill, perfect_hash::Spill::create(target));
    Replayed r;
    {
        std::vector<std::vector<std::uint8_t>> buffers(windows);
        std::vector<std::uint64_t> written(windows, 0);
        QM_TRY_ASSIGN(r.count, replay(source, check, plan.lines, [&](std::uint64_t at, std::string_view key) -> Status {
                          QM_TRY_ASSIGN(const std::optional<arena::Span> span, replay_span(plan, at, key, r.digest));
                          if (!span) return ok_status();
                          const std::uint64_t w = window_of(*span);
                          std::vector<std::uint8_t>& buffer = buffers[w];
                          blob::push_u32(buffer, plan.ids[at]);
                          buffer.insert(buffer.end(), key.begin(), key.end());
                          if (buffer.size() < SPILL_FLUSH_BYTES) return ok_status();
                          QM_TRY(blob::write_fd_at(spill.fd(), buffer.data(), buffer.size(),
                                                   region_start[w] + written[w]));
                          written[w] += buffer.size();
                          buffer.clear();
                          return ok_status();
                      }));
        // A short or different replay is known now: nothing is read back.
        if (r.count != plan.lines || r.digest != plan.digest) return IndexError::build(NOT_REPLAYED);
        for (std::uint64_t w = 0; w < windows; ++w) {
            const std::vector<std::uint8_t>& buffer = buffers[w];
            if (buffer.empty()) continue;
            QM_TRY(blob::write_fd_at(spill.fd(), buffer.data(), buffer.size(), region_start[w] + written[w]));
        }
    }

    // The spill file is outside this build's control while it exists, so every
    // record is checked before its bytes go into the map.
    std::uint8_t* data = map.data() + plan.data_start;
    SlotClaims placed(plan.n);
    for (const GatheredKeys::Key& g : plan.gathered.keys()) placed.claim(g.id);
    for (std::uint64_t w = 0; w < windows; ++w) {
        QM_TRY(check());
        RegionReader reader(spill.fd(), region_start[w], region_size[w]);
        while (reader.left() > 0) {
            std::uint8_t id_bytes[4];
            QM_TRY(reader.read(id_bytes, 4));
            const std::uint32_t id = blob::get_u32(id_bytes);
            if (!placed.claim(id)) return spill_damaged();
            const arena::Span s = plan.span_of(id);
            if (window_of(s) != w) return spill_damaged();
            QM_TRY(reader.read(data + s.start, s.end - s.start));
        }
        const std::uint64_t lo = w * window;
        const std::uint64_t hi = std::min(lo + window, k);
        QM_TRY(map.sync(static_cast<std::size_t>(plan.data_start + lo), static_cast<std::size_t>(hi - lo)));
    }
    return r;
}

// Keys that share a first word were told apart by pass 1 only through their
// second words; compare their bytes, every member against every other.
Status check_distinct(const Plan& plan, const std::uint8_t* data) {
    std::vector<std::string_view> group;
    for (std::size_t at = 0; at < plan.shared.size();) {
        std::size_t end = at;
        group.clear();
        while (end < plan.shared.size() && plan.shared[end].first == plan.shared[at].first) {
            const arena::Span s = plan.span_of(plan.ids[plan.shared[end].second]);
            group.emplace_back(reinterpret_cast<const char*>(data + s.start), s.end - s.start);
            ++end;
        }
        std::sort(group.begin(), group.end());
        if (std::adjacent_find(group.begin(), group.end()) != group.end()) return IndexError::build(REPEATED);
        at = end;
    }
    return ok_status();
}

Status write_body(blob::FileWriter& file, const Plan& plan, const perfect_hash::KeySource& source,
                  const SourceCheck& check, std::string_view target, std::uint64_t window) {
    QM_TRY(reserve(file.fd(), plan.total));
    QM_TRY(check());
    QM_TRY_ASSIGN(blob::WritableMap map, blob::WritableMap::map(file.fd(), plan.total));
    std::uint8_t* out = map.data();
    std::memcpy(out + perfect_hash::HEADER_LEN, plan.mph.data(), plan.mph.size());
    std::memcpy(out + perfect_hash::HEADER_LEN + plan.mph.size(), plan.arena.prefix.data(), plan.arena.prefix.size());
    if (!plan.arena.overflow.empty()) {
        std::memcpy(out + plan.overflow_start, plan.arena.overflow.data(), plan.arena.overflow.size());
    }
    if (!plan.side.empty()) std::memcpy(out + plan.side_start, plan.side.data(), plan.side.size());

    place_gathered(plan, out + plan.data_start);
    Replayed replayed;
    if (plan.data_len() <= window) {
        QM_TRY_ASSIGN(replayed, place_direct(plan, source, check, out + plan.data_start));
    } else {
        QM_TRY_ASSIGN(replayed, place_windowed(plan, source, check, map, target, window));
    }
    if (replayed.count != plan.lines || replayed.digest != plan.digest) return IndexError::build(NOT_REPLAYED);
    QM_TRY(check_distinct(plan, out + plan.data_start));
    QM_TRY(check());

    const std::uint64_t checksum = blob::hash_block(out + perfect_hash::HEADER_LEN, plan.total - perfect_hash::HEADER_LEN);
    const auto header = perfect_hash::header_bytes(plan.n, plan.mph.size(), plan.side_entries, checksum);
    std::memcpy(out, header.data(), header.size());
    return map.sync_all();
}

}  // namespace

// ---- spill file -------------------------------------------------------------

Result<perfect_hash::Spill> perfect_hash::Spill::create(std::string_view target) {
    // Owner-only from the first moment: the file holds keys in the clear.
    QM_TRY_ASSIGN(blob::SiblingFile file, blob::create_sibling(target, SPILL_SEQ, ".spill", 0600, O_NOFOLLOW));
    return Spill(std::move(file.path), file.fd.release(), std::move(file.mark));
}

perfect_hash::Spill::Spill(Spill&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), mark_(std::move(other.mark_)) {}

perfect_hash::Spill::~Spill() {
    if (fd_ < 0) return;
    mark_.remove_file();
    ::close(fd_);
}

// ---- the build ----------------------------------------------------------------

Result<std::uint64_t> PerfectHashIndex::build_to_file_windowed(const perfect_hash::KeySource& source,
                                                               const perfect_hash::PassFailed& pass_failed,
                                                               bool fingerprints, std::string_view path,
                                                               std::uint64_t window, perfect_hash::Repeats repeats) {
    QM_TRY(blob::check_target(path));
    QM_INVARIANT(window > 0, "the key-data window is not empty");
    const SourceCheck check(pass_failed, SOURCE_RAISED);
    QM_TRY_ASSIGN(PassOne record, read_pass_one(source, fingerprints, check));
    QM_TRY(check());
    const std::uint64_t n = record.h1.size();
    if (n > MAX_KEYS) return IndexError::format(TOO_MANY_KEYS);
    if (n == 0) {
        QM_TRY_ASSIGN(const PerfectHashIndex empty, build_views({}, fingerprints));
        QM_TRY(empty.save(path));
        return std::uint64_t{0};
    }
    QM_TRY_ASSIGN(const Plan plan, make_plan(std::move(record), fingerprints, repeats, source, check));
    QM_TRY(blob::write_atomically_with(path, [&](blob::FileWriter& file) -> Status {
        return write_body(file, plan, source, check, path, window);
    }));
    return plan.n;
}

Result<std::uint64_t> PerfectHashIndex::build_to_file(const perfect_hash::KeySource& source, std::string_view path,
                                                      perfect_hash::Repeats repeats) {
    return build_to_file_windowed(source, perfect_hash::PassFailed{}, false, path, perfect_hash::KEY_WINDOW, repeats);
}

}  // namespace quembrel
