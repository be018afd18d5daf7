// The build machinery shared by the two keyless hash indexes.
//
// Neither index keeps a key: a key is its key-hash pair (h1, h2). Both builds
// sort the pairs (h1, then h2), drop exact repeats, key the minimal perfect
// hash with the first pair of every h1 group (the representative) and give the
// rest of each group tail ids m .. n-1 through a side table. The in-memory
// builds do this on one array; the streamed builds spill sorted runs into a
// scratch directory, merge them by ranges of the top 10 bits of h1 on worker
// threads and read the merged files back in order. Both roads see the same
// canonical list, hence the same perfect hash and the same bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/blob.hpp"
#include "storage/hash.hpp"
#include "storage/index_error.hpp"
#include "hashing/batch_lookup.hpp"
#include "hashing/mphf/mphf.hpp"
#include "hashing/slot_claims.hpp"
#include "storage/scratch.hpp"
#include "storage/string_stream.hpp"

namespace quembrel::compact_hash {

// One key's hash pair (h1, h2), as hash::hash_pair gives it.
using KeyPair = hash::HashPair;
static_assert(sizeof(KeyPair) == 16, "pairs are stored and spilled as 16 bytes");

// Pair order: by h1, then h2, unsigned.
inline bool pair_less(const KeyPair& a, const KeyPair& b) noexcept {
    return a.h1 < b.h1 || (a.h1 == b.h1 && a.h2 < b.h2);
}

// A tail pair with its id; the side table is sorted by (h1, h2).
struct SideEntry {
    std::uint64_t h1;
    std::uint64_t h2;
    std::uint32_t id;
};

inline constexpr std::size_t SIDE_ENTRY_BYTES = 20;
// Marks a tail pair in the slot column.
inline constexpr std::uint64_t TAIL_SLOT = ~std::uint64_t{0};

// The messages an index kind reports from the shared steps.
struct KindText {
    const char* too_many;     // "...: more than u32::MAX keys; ids are u32"
    const char* not_perfect;  // "...: construction was not minimal/perfect"
    const char* bad_side;     // "...: side-table ids are not the tail id range"
};
extern const KindText COMPACT_TEXT;
extern const KindText CLOSED_TEXT;

// A read hint for data a few steps ahead.
using batch::prefetch;

// ---- in-memory steps ------------------------------------------------------

// Sorts pairs in place by (h1, h2); large arrays are bucketed by the top bits
// of h1 and the buckets sorted on up to 256 scoped threads (0 counts as 1).
void sort_run(std::span<KeyPair> pairs, std::size_t threads);

// Drops every pair equal to the one kept before it; the array must be sorted.
void dedup(std::vector<KeyPair>& pairs);

// The tail pairs of a canonical list, numbered from m = n - tails, and m.
std::vector<SideEntry> collect_side(std::span<const KeyPair> canonical, std::uint64_t& m);

// Rewrites the first word of every pair of a canonical list as its slot (a
// representative) or TAIL_SLOT, on up to `threads` chunks.
void slots_in_place(std::span<KeyPair> pairs, const Mphf& mphf, std::size_t threads);

// The side-table search: the id of the exact pair, if present.
std::optional<std::uint32_t> side_search(std::span<const SideEntry> side, std::uint64_t h1,
                                         std::uint64_t h2) noexcept;

// The side table as its stored 20-byte records, in table order.
void append_side_bytes(std::vector<std::uint8_t>& out, std::span<const SideEntry> side);

// Reads `entries` records, sorts them and checks their ids are n-e .. n-1.
Result<std::vector<SideEntry>> read_side(const std::uint8_t* bytes, std::uint32_t entries, std::uint64_t n,
                                         const char* bad_side);

// Every key's hash pair, in key order; a command stopped meanwhile fails it as
// interrupted (checked every few thousand keys).
template <class Key>
Result<std::vector<KeyPair>> hash_pairs(std::span<const Key> keys);

// The result of the shared in-memory core: the slot column of the canonical
// list (first words rewritten), the counts, the side table and the hash.
struct Split {
    std::vector<KeyPair> column;
    std::uint64_t n = 0;
    std::uint64_t m = 0;
    std::vector<SideEntry> side;
    std::optional<Mphf> mphf;  // absent exactly when n == 0
};

// Sort, de-duplicate, count, number the side table, build the perfect hash
// from the representatives and compute the slot column. A command stopped
// meanwhile fails it as interrupted between these steps.
Result<Split> split_pairs(std::vector<KeyPair> pairs, std::size_t threads, const KindText& text);

// Walks the slot column in canonical order: every representative's slot must
// be below m and new; visit(position, slot, h2) sees each in turn. A command
// stopped meanwhile fails it as interrupted.
template <class Visit>
Status claim_slots(std::span<const KeyPair> column, std::uint64_t m, const KindText& text, Visit&& visit);

// ---- streamed steps -------------------------------------------------------

class Scratch;

// Sizes of a streamed build. Only tests change them: to force many spilled
// runs and the fingerprint range mode on small inputs, to hash keys into
// chosen pairs (first words that repeat cannot be found by search), and to
// look at (or damage) the scratch files between placement and the write.
struct StreamTuning {
    std::uint64_t pair_budget = std::uint64_t{1} << 24;   // pairs held before a spill
    std::uint64_t table_limit = std::uint64_t{1} << 28;   // largest fingerprint table kept in memory
    std::uint64_t slot_range = std::uint64_t{1} << 24;    // slots per fingerprint range file (a multiple of 8)
    std::size_t threads = 0;                              // 0: the processor count
    hash::HashPair (*hash)(std::string_view) = nullptr;   // null: hash::hash_pair
    // Called once every fingerprint is placed, before the compact file is written.
    std::function<void(const Scratch&)> placed;
};

// Numbers the scratch directories of this process.
extern std::atomic<std::uint64_t> SCRATCH_SEQ;

// The key source of a streamed build (storage/string_stream.hpp).
using StringSource = StringStream;

inline constexpr std::size_t PREFIX_RANGES = 1024;
inline constexpr std::size_t BATCH_PAIRS = 65536;

// The merged range files of a build, with the counts the merge found.
struct Merged {
    std::vector<std::string> paths;
    std::uint64_t n = 0;
    std::uint64_t tails = 0;
};

// The scratch space of one streamed build. The directory lies beside the
// output, is private to the user (0700, files 0600: they hold key hashes) and
// is removed with everything in it when the Scratch goes, never following a
// symbolic link.
class Scratch {
public:
    Scratch(std::string output_path, std::size_t threads)
        : dir_(std::move(output_path), SCRATCH_SEQ), threads_(threads) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // The directory "<output>.<pid>.<seq>.runs", created on the first call.
    Result<std::string> dir() { return dir_.make(); }
    // Sorts, de-duplicates and writes the buffer as the next run file, then
    // empties it.
    Status spill(std::vector<KeyPair>& buffer);
    // Merges every run file into one range file per group of prefix ranges.
    Result<Merged> merge();

    std::uint64_t runs() const noexcept { return tables_.size(); }
    std::size_t threads() const noexcept { return threads_; }
    // The path of a file in the directory (which must exist).
    std::string file(std::string_view name) const { return dir_.file(name); }
    // A new private file in the directory, and a file of it opened for
    // reading, both through the directory's descriptor (which must exist).
    Result<blob::UniqueFd> create_file(const std::string& name) const { return dir_.create_file(name); }
    Result<blob::UniqueFd> open_file(const std::string& name) const { return dir_.open_file(name); }

private:
    using Table = std::array<std::uint64_t, PREFIX_RANGES + 1>;
    ScratchDir dir_;
    std::vector<Table> tables_;
    std::size_t threads_;
};

// A sequential reader over pair files, opened one after the other.
class Segments {
public:
    static Result<Segments> open(std::vector<std::string> paths);
    // Refills `batch` with the next whole pairs (at most 65,536, one file);
    // false when every file is used up.
    Result<bool> fill(std::vector<KeyPair>& batch);

private:
    Segments() = default;
    blob::UniqueFd fd_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t buffered_ = 0;
    std::vector<std::string> rest_;  // reversed: the next path is at the back
};

// The canonical list of a build: in memory, or in merged range files.
using Pairs = std::variant<std::vector<KeyPair>, std::vector<std::string>>;

// One reading of (part of) the canonical list, batch by batch.
class Source {
public:
    static Source over(std::span<const KeyPair> pairs);
    static Result<Source> over(std::vector<std::string> paths);
    // A fresh reading of the whole canonical list.
    static Result<Source> of(const Pairs& pairs);
    // The next batch (at most 65,536 pairs); empty at the end.
    Result<std::span<const KeyPair>> next_batch();

private:
    std::span<const KeyPair> memory_;
    std::optional<Segments> segments_;
    std::vector<KeyPair> batch_;
};

// The representative h1 values of a canonical list, ascending, as the perfect
// hash's counted feed. A read error ends the stream and is parked.
class Reps {
public:
    explicit Reps(Source source) : source_(std::move(source)) {}
    std::optional<std::uint64_t> next();
    std::optional<IndexError> take_error() { return std::move(parked_); }

private:
    Source source_;
    std::span<const KeyPair> batch_;
    std::size_t at_ = 0;
    std::optional<std::uint64_t> last_;
    std::optional<IndexError> parked_;
    bool ended_ = false;
};

// Builds the perfect hash over the m representatives of a canonical list.
Result<Mphf> build_mphf(std::uint64_t m, Source source, std::size_t threads);

// What the intake of a streamed build hands on.
struct Intake {
    std::unique_ptr<Scratch> scratch;
    Pairs pairs;
    std::uint64_t n = 0;
    std::uint64_t m = 0;
    std::size_t threads = 1;
    std::optional<Mphf> mphf;
};

// Hashes every key, spills full runs, merges them, and builds the perfect
// hash from the representatives. `failed` is asked when the keys end, every
// few thousand keys before, and around the sort, the merge and the perfect
// hash, which run on worker threads; once it reports a failure,
// Format(failed_text) is the build's error.
Result<Intake> intake(const StringSource& keys, const std::string& path, const KindText& text,
                      const SourceFailed& failed, const char* failed_text, const StreamTuning& tuning);

// ---- small POSIX helpers shared by the streamed steps ---------------------

// An owned file descriptor.
using Fd = blob::UniqueFd;

// A scratch file name: a letter and a number ("m3", "r0").
std::string numbered(const char* letter, std::uint64_t number);

// Opens a scratch file for reading, never through a symbolic link.
Result<Fd> open_read(const std::string& path);
inline Status write_all(int fd, const std::uint8_t* data, std::size_t len) { return blob::write_fd(fd, data, len); }
// The I/O error of a scratch file that ends inside a record.
IndexError torn();

}  // namespace quembrel::compact_hash

// ---- template definitions -------------------------------------------------

namespace quembrel::compact_hash {

template <class Key>
Result<std::vector<KeyPair>> hash_pairs(std::span<const Key> keys) {
    std::vector<KeyPair> pairs;
    pairs.reserve(keys.size());
    KeyCheck per_key{SourceCheck()};
    for (const Key& k : keys) {
        pairs.push_back(hash::hash_pair(std::string_view(k)));
        QM_TRY(per_key.key());
    }
    return pairs;
}

template <class Visit>
Status claim_slots(std::span<const KeyPair> column, std::uint64_t m, const KindText& text, Visit&& visit) {
    SlotClaims claims(m);
    KeyCheck per_key{SourceCheck()};
    for (std::size_t i = 0; i < column.size(); ++i) {
        QM_TRY(per_key.key());
        const KeyPair& p = column[i];
        if (p.h1 == TAIL_SLOT) continue;
        const std::uint64_t slot = p.h1;
        if (!claims.claim(slot)) return IndexError::format(text.not_perfect);
        visit(i, slot, p.h2);
    }
    return ok_status();
}

}  // namespace quembrel::compact_hash
