// External sort: sorts and de-duplicates key sets larger than memory and
// replays them, as often as a build needs, as distinct keys in ascending byte
// order.
//
// A Run batches keys in memory under a byte budget; when it is full the caller
// sorts it and spills it to a run file in a scratch directory owned by Runs.
// Replaying merges the run files, at most MERGE_FAN_IN at a time, through a
// min-heap ordered by (key bytes, run position).
//
// Run file (little-endian): u64 key count, then per key a u32 length and the
// key's UTF-8 bytes, ascending. A spilled run holds distinct keys; a file made
// by an intermediate merge may repeat a key held by several of its inputs.
//
// The scratch directory holds users' keys in the clear beside the output, so
// it is a ScratchDir: private to the owner (0700, files 0600), its files
// reached only through a descriptor of the directory itself, and its removal
// never following a symbolic link planted inside it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/blob.hpp"
#include "storage/file_reader.hpp"
#include "storage/index_error.hpp"
#include "storage/scratch.hpp"
#include "storage/string_stream.hpp"

namespace quembrel {

namespace extsort {

// At most this many run files are read at once.
inline constexpr std::size_t MERGE_FAN_IN = 128;
// Run files are read and written through buffers of this size.
inline constexpr std::size_t IO_BUFFER_BYTES = std::size_t{1} << 20;
// The budget every streamed build gives its Run (256 MiB).
inline constexpr std::uint64_t DEFAULT_BUDGET = 268'435'456;

// Incremented once for every scratch directory created in this process, so
// that concurrent sorts (and, through the process id, processes) never share one.
extern std::atomic<std::uint64_t> RUN_SEQ;

// Where a merge stream parks the read error that ended it early.
struct ErrorSlot {
    std::optional<IoError> error;
};

// Replay callback: the context given to `each` and one key (valid UTF-8, valid
// only for the duration of the call).
using KeyFn = Status (*)(void* context, std::string_view key);

// utf8::is_valid under the name the external sort's callers know.
bool is_utf8(std::string_view bytes) noexcept;

// The raw storage of a RunArray: a new or larger block holding the first
// old_bytes of p (p null for a new one), or std::bad_alloc; and its release.
void* grow_storage(void* p, std::size_t old_bytes, std::size_t new_bytes);
void free_storage(void* p, std::size_t bytes) noexcept;

// A run's bytes or spans. It grows as keys arrive, up to the cap its owner
// gives, without ever holding an old and a new copy of its elements: on Linux
// the mapping is extended or moved by the kernel (page tables, not bytes), so a
// run that fills its budget costs the budget and no more. Pages are touched
// only as they are filled, and everything goes back to the system at release.
template <class T>
    requires std::is_trivially_copyable_v<T>
class RunArray {
public:
    RunArray() = default;
    RunArray(RunArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    RunArray& operator=(RunArray&&) = delete;
    RunArray(const RunArray&) = delete;
    RunArray& operator=(const RunArray&) = delete;
    ~RunArray() { release(); }

    // Room for `needed` elements: the capacity doubles, but never past cap
    // unless `needed` itself does.
    void reserve_for(std::size_t needed, std::uint64_t cap) {
        if (needed <= capacity_) return;
        constexpr std::size_t least = 4096 / sizeof(T);
        std::size_t want = std::max({needed, 2 * capacity_, least});
        if (want > cap) want = std::max<std::size_t>(needed, static_cast<std::size_t>(cap));
        data_ = static_cast<T*>(grow_storage(data_, capacity_ * sizeof(T), want * sizeof(T)));
        capacity_ = want;
    }
    // Appends within the capacity reserved.
    void append(const T* from, std::size_t count) noexcept {
        if (count != 0) std::memcpy(data_ + size_, from, count * sizeof(T));
        size_ += count;
    }
    void push_back(const T& v) noexcept { data_[size_++] = v; }
    void truncate(std::size_t n) noexcept { size_ = std::min(size_, n); }
    void clear() noexcept { size_ = 0; }
    void release() noexcept {
        free_storage(data_, capacity_ * sizeof(T));
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace extsort

// Something that hands every distinct key, ascending, to a callback, and can be
// asked again for a further pass over the same keys.
class Replay {
public:
    virtual ~Replay() = default;

    // Calls fn(context, key) once per distinct key in ascending byte order and
    // stops at the callback's first error, which it returns.
    Status each(void* context, extsort::KeyFn fn) { return replay(context, fn); }

    // The same with any callable taking std::string_view and returning Status.
    template <class F>
        requires std::is_invocable_r_v<Status, F&, std::string_view>
    Status each(F&& f) {
        using Fn = std::remove_reference_t<F>;
        return replay(const_cast<void*>(static_cast<const void*>(&f)), [](void* c, std::string_view k) -> Status {
            return (*static_cast<Fn*>(c))(k);
        });
    }

protected:
    virtual Status replay(void* context, extsort::KeyFn fn) = 0;
};

// An in-memory batch of keys under a byte budget. Offsets and lengths are
// 32-bit, so a run stays below 4 GiB.
class Run final : public Replay {
public:
    struct Span {
        std::uint32_t offset;
        std::uint32_t length;
    };

    // The keys of a sorted run, in order; a view into the run, valid until it
    // is pushed to or cleared.
    class Keys {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::string_view;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = std::string_view;

            iterator() = default;
            iterator(const char* data, const Span* at) : data_(data), at_(at) {}
            std::string_view operator*() const { return {data_ + at_->offset, at_->length}; }
            iterator& operator++() { ++at_; return *this; }
            iterator operator++(int) { iterator old = *this; ++at_; return old; }
            bool operator==(const iterator& o) const { return at_ == o.at_; }

        private:
            const char* data_ = nullptr;
            const Span* at_ = nullptr;
        };

        Keys(const char* data, std::span<const Span> spans) : data_(data), spans_(spans) {}
        iterator begin() const { return {data_, spans_.data()}; }
        iterator end() const { return {data_, spans_.data() + spans_.size()}; }
        std::size_t size() const { return spans_.size(); }
        bool empty() const { return spans_.empty(); }
        std::string_view operator[](std::size_t i) const { return {data_ + spans_[i].offset, spans_[i].length}; }

    private:
        const char* data_;
        std::span<const Span> spans_;
    };

    // `check` is the build's source check, asked while the run is sorted.
    explicit Run(std::uint64_t budget, SourceCheck check = {}) : budget_(budget), check_(check) {}

    // Appends a key (UTF-8 bytes). Storage grows as keys arrive, never
    // reserving past the budget (bytes) or budget / 8 spans, and never holding
    // two copies of what it has.
    void push(std::string_view key);

    // Sorts the keys byte-wise (a prefix before its extensions), drops repeats
    // and returns them; the run stays sorted and distinct. The run's check is
    // asked as the sort goes: once it fails, so does the sort, and the run is
    // left unsorted.
    Result<Keys> sorted();

    // Whether a key of this length may be pushed without passing the budget
    // (bytes) or its key limit (budget / 8 keys). A caller that gets false
    // spills the run first, or fails when the run is already empty.
    bool has_room_for(std::uint64_t key_length) const noexcept {
        return static_cast<std::uint64_t>(data_.size()) + key_length <= budget_ && spans_.size() < budget_ / 8;
    }

    // Empties the run after a spill, keeping its storage.
    void clear() noexcept {
        data_.clear();
        spans_.clear();
        sorted_ = true;
    }

    // Empties the run and gives its storage back to the system, once its keys
    // are spilled and the replays read the run files.
    void release() noexcept {
        data_.release();
        spans_.release();
        sorted_ = true;
    }

    bool empty() const noexcept { return spans_.empty(); }
    std::size_t len() const noexcept { return spans_.size(); }
    std::uint64_t byte_len() const noexcept { return data_.size(); }
    std::uint64_t budget() const noexcept { return budget_; }

protected:
    Status replay(void* context, extsort::KeyFn fn) override;

private:
    extsort::RunArray<char> data_;
    extsort::RunArray<Span> spans_;
    std::uint64_t budget_;
    SourceCheck check_;
    bool sorted_ = true;  // spans_ ascending and distinct
};

namespace extsort {

// Reads the keys of one run file in order.
class RunReader {
public:
    RunReader() = default;

    // Opens run file `number` through the scratch directory's descriptor and
    // reads its key count.
    static Result<RunReader> open(int dir_fd, std::uint64_t number);

    // The next key into out (reusing its storage): true, false at the end of
    // the run, or the I/O error (a short read, or key bytes that are not UTF-8).
    Result<bool> next(std::string& out);

    std::uint64_t keys_left() const noexcept { return left_; }

private:
    blob::UniqueFd fd_;
    std::uint64_t left_ = 0;
    // Over the file's measured length, which bounds the key lengths it claims.
    FileReader reader_;
};

// Every key of a set of runs in ascending order, a key repeated as often as
// runs hold it. A read error ends the stream early and is parked in the slot,
// which the consumer checks once the stream has ended; the slot must outlive
// the stream.
class MergeStream {
public:
    // heads[p] is the first key of run p; `present` lists the runs that have one.
    MergeStream(std::vector<RunReader> readers, std::vector<std::string> heads,
                const std::vector<std::uint32_t>& present, ErrorSlot& slot);
    MergeStream(MergeStream&&) noexcept = default;
    MergeStream& operator=(MergeStream&&) noexcept = default;

    // Moves the next key into out (reusing its storage); false at the end.
    bool next(std::string& out);
    std::optional<std::string> next();

private:
    bool before(std::uint32_t a, std::uint32_t b) const;
    void sift_down(std::size_t at);
    void sift_up(std::size_t at);

    std::vector<RunReader> readers_;
    std::vector<std::string> heads_;  // the current key of each run
    std::vector<std::uint32_t> heap_;  // run positions, least (key, position) first
    ErrorSlot* slot_;
};

// Opens the given runs of a scratch directory and returns their merge stream;
// the slot receives the first read error met after opening.
Result<MergeStream> merge_runs(const std::string& dir, std::span<const std::uint64_t> numbers, ErrorSlot& slot);

}  // namespace extsort

// The spilled runs of one sort and the scratch directory that holds them,
// removed with everything in it when the Runs goes.
class Runs final : public Replay {
public:
    // base: the path the scratch directory is named after (the build's output
    // file, or the keys file). `check` is the build's source check, asked
    // between and during the intermediate merges. `fallback`: the directory
    // for the scratch when the base's directory cannot take it (ScratchDir).
    explicit Runs(std::string base, SourceCheck check = {}, std::string fallback = {})
        : scratch_(std::move(base), extsort::RUN_SEQ, std::move(fallback)), check_(check) {}
    Runs(Runs&& o) noexcept = default;
    Runs& operator=(Runs&&) = delete;
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // The scratch directory "<base>.<pid>.<seq>.runs", created on the first call.
    Result<std::string> dir() { return scratch_.make(); }
    // The bytes the runs are expected to take (ScratchDir::expect).
    void expect(std::uint64_t bytes) noexcept { scratch_.expect(bytes); }

    // Writes the sorted keys of a run as the next run file.
    Status spill(const Run::Keys& keys);

    // Reduces the live runs to at most MERGE_FAN_IN by intermediate merges and
    // returns the merge stream over them; stops with the check's error once
    // the build's source has failed.
    Result<extsort::MergeStream> merge(extsort::ErrorSlot& slot);

    bool has_spilled() const noexcept { return !live_.empty(); }
    const std::optional<std::string>& dir_path() const noexcept { return scratch_.path(); }
    // The numbers of the run files that hold the data, in order.
    const std::vector<std::uint64_t>& live() const noexcept { return live_; }

protected:
    Status replay(void* context, extsort::KeyFn fn) override;

private:
    Status merge_group(std::span<const std::uint64_t> group);

    ScratchDir scratch_;  // removed with everything in it when the Runs goes
    SourceCheck check_;
    std::vector<std::uint64_t> live_;
    std::uint64_t next_ = 0;
    std::unique_ptr<char[]> write_buffer_;  // reused by every run file written
};

namespace extsort {

// The way every caller drives a sort: push keys, spilling the run whenever the
// next key would not fit, then finish to get the source to replay. A build
// that can be stopped gives its source check, which the merges then ask.
class Sorter {
public:
    explicit Sorter(std::string base, std::uint64_t budget = DEFAULT_BUDGET, SourceCheck check = {},
                    std::string fallback = {})
        : run_(budget, check), runs_(std::move(base), check, std::move(fallback)) {}

    // Adds a key; a key that does not fit even an empty run fails with
    // Format(too_long), the caller's own message.
    Status push(std::string_view key, const char* too_long);

    // Spills the last run when earlier ones were spilled; returns the run
    // itself when nothing was spilled, else the runs. Valid as long as the Sorter.
    Result<Replay*> finish();

    Run& run() noexcept { return run_; }
    Runs& runs() noexcept { return runs_; }

private:
    Run run_;
    Runs runs_;
};

}  // namespace extsort

}  // namespace quembrel
