/*
 * An external sort of string keys. Sorter::push collects keys in a Run held in memory up to a byte
 * budget. When a key does not fit, the run is sorted, its duplicates are dropped, and it is
 * spilled by RunFileWriter into a numbered file in a scratch directory. Sorter::finish hands back
 * either the in-memory run or Runs as a Replay. Runs::merge first folds the files together in
 * groups until at most MERGE_FAN_IN remain, then opens a MergeStream, a min-heap over each run's
 * current head key. A read error met while streaming is parked in an ErrorSlot, which the caller
 * checks once the stream runs dry.
 */
#include "storage/extsort.hpp"

#include "storage/blob.hpp"
#include "storage/checked_sort.hpp"
#include "storage/utf8.hpp"
#include "storage/work_dir.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

namespace quembrel {

namespace extsort {

std::atomic<std::uint64_t> RUN_SEQ{0};

bool is_utf8(std::string_view bytes) noexcept { return utf8::is_valid(bytes); }

#if defined(__linux__)

namespace {

// Rounds up to a whole number of pages: with 4096-byte pages, 5000 gives 8192. The page size is
// read once, and 4096 is used if sysconf fails. A size whose rounding would overflow throws
// bad_alloc instead of wrapping.
std::size_t whole_pages(std::size_t bytes) {
    static const std::size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    if (bytes > std::numeric_limits<std::size_t>::max() - (page - 1)) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

}  // namespace

// With no storage yet this maps fresh private anonymous memory; otherwise it resizes the existing
// mapping, which may move it and keeps its contents. Both lengths are rounded the same way, so
// old_bytes must be the size last passed for p. Failure throws bad_alloc, as operator new would.
void* grow_storage(void* p, std::size_t old_bytes, std::size_t new_bytes) {
    void* q = p == nullptr ? ::mmap(nullptr, whole_pages(new_bytes), PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                           : ::mremap(p, whole_pages(old_bytes), whole_pages(new_bytes), MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
    return q;
}

// bytes must be the size last given to grow_storage so that the same page-rounded length is
// unmapped.
void free_storage(void* p, std::size_t bytes) noexcept {
    if (p != nullptr) ::munmap(p, whole_pages(bytes));
}

#else

// Without mremap, realloc does the same job; the old size is not needed.
void* grow_storage(void* p, std::size_t, std::size_t new_bytes) {
    void* q = std::realloc(p, new_bytes);
    if (q == nullptr) throw std::bad_alloc();
    return q;
}

void free_storage(void* p, std::size_t) noexcept { std::free(p); }

#endif

namespace {

// Key lengths are stored as u32, both in run files and in Run's spans.
constexpr std::uint32_t MAX_KEY = std::numeric_limits<std::uint32_t>::max();
constexpr const char* KEY_TOO_LONG = "extsort: a key longer than 4 GiB";
constexpr const char* RUN_CORRUPT = "extsort: a run file is corrupt";

void put_u32(char* at, std::uint32_t v) { blob::put_u32(reinterpret_cast<std::uint8_t*>(at), v); }
void put_u64(char* at, std::uint64_t v) { blob::put_u64(reinterpret_cast<std::uint8_t*>(at), v); }
std::uint32_t get_u32(const char* at) { return blob::get_u32(reinterpret_cast<const std::uint8_t*>(at)); }
std::uint64_t get_u64(const char* at) { return blob::get_u64(reinterpret_cast<const std::uint8_t*>(at)); }

IndexError last_os_error() { return IndexError::io_errno(errno); }

Status write_all(int fd, const char* data, std::size_t n) {
    return blob::write_fd(fd, reinterpret_cast<const std::uint8_t*>(data), n);
}

// One run file being written: a u64 count placeholder, then (u32 length, bytes)
// per key through the buffer; the count is written at offset 0 at the end.
class RunFileWriter {
public:
    // The buffer is borrowed, not owned, and must be IO_BUFFER_BYTES long; Runs passes the same
    // buffer to each writer.
    RunFileWriter(blob::UniqueFd fd, char* buffer) : fd_(std::move(fd)), buffer_(buffer) {}
    RunFileWriter(const RunFileWriter&) = delete;
    RunFileWriter& operator=(const RunFileWriter&) = delete;

    // Must come first: it reserves the 8-byte count slot that finish fills.
    Status start() {
        char zero[8] = {};
        return append(zero, 8);
    }

    // A key too long for the u32 prefix is refused before any of its bytes are written.
    Status put(std::string_view key) {
        if (key.size() > MAX_KEY) return IndexError::format(KEY_TOO_LONG);
        char len[4];
        put_u32(len, static_cast<std::uint32_t>(key.size()));
        QM_TRY(append(len, 4));
        QM_TRY(append(key.data(), key.size()));
        ++count_;
        return {};
    }

    Status finish() {
        // The buffer may still hold the zero placeholder, so it is written out before the count
        // goes to offset 0; flushing later would overwrite the count with zeros.
        QM_TRY(flush());
        char count[8];
        put_u64(count, count_);
        QM_TRY(blob::write_fd_at(fd_.get(), reinterpret_cast<const std::uint8_t*>(count), 8, 0));
        // A close that fails as interrupted has still released the descriptor.
        if (::close(fd_.release()) != 0 && errno != EINTR) return last_os_error();
        return {};
    }

private:
    // A piece that does not fit empties the buffer first. A piece at least as large as the buffer
    // then goes straight to the file, and anything smaller is copied in.
    Status append(const char* data, std::size_t n) {
        if (n > IO_BUFFER_BYTES - used_) {
            QM_TRY(flush());
            if (n >= IO_BUFFER_BYTES) return write_all(fd_.get(), data, n);
        }
        std::memcpy(buffer_ + used_, data, n);
        used_ += n;
        return {};
    }

    // The buffer is marked empty before the write, so it is empty afterwards even if the write
    // fails.
    Status flush() {
        const std::size_t n = used_;
        used_ = 0;
        return write_all(fd_.get(), buffer_, n);
    }

    blob::UniqueFd fd_;
    char* buffer_;
    std::size_t used_ = 0;
    std::uint64_t count_ = 0;
};

// Opens the runs in the order given and reads each one's first key. Every run keeps its reader and
// head slot, so position p indexes all three vectors, but only runs with a first key enter the
// heap. Any failure returns that error at once.
Result<MergeStream> open_stream(int dir_fd, std::span<const std::uint64_t> numbers, ErrorSlot& slot) {
    std::vector<RunReader> readers;
    std::vector<std::string> heads;
    std::vector<std::uint32_t> present;
    readers.reserve(numbers.size());
    heads.reserve(numbers.size());
    for (std::size_t p = 0; p < numbers.size(); ++p) {
        QM_TRY_ASSIGN(RunReader reader, RunReader::open(dir_fd, numbers[p]));
        std::string head;
        QM_TRY_ASSIGN(const bool got, reader.next(head));
        if (got) present.push_back(static_cast<std::uint32_t>(p));
        readers.push_back(std::move(reader));
        heads.push_back(std::move(head));
    }
    return MergeStream(std::move(readers), std::move(heads), present, slot);
}

}  // namespace

// ---- RunReader ----

Result<RunReader> RunReader::open(int dir_fd, std::uint64_t number) {
    // Run files are named by their decimal number inside the directory.
    const std::string name = std::to_string(number);
    RunReader r;
    QM_TRY_ASSIGN(r.fd_, open_private_file(dir_fd, name));
    struct stat st {};
    if (::fstat(r.fd_.get(), &st) != 0) return last_os_error();
    // A negative reported size is treated as 0.
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A small run needs no 1 MiB buffer; up to 128 are open at once.
    const auto capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 8, IO_BUFFER_BYTES));
    r.reader_ = FileReader(r.fd_.get(), 0, size, capacity);
    char count[8];
    // A file shorter than the 8-byte count fails here.
    QM_TRY(r.reader_.read_exact(count, 8));
    r.left_ = get_u64(count);
    return r;
}

// The end of a run is set by the stored count, not by the end of the file; bytes after the last
// counted key are never read.
Result<bool> RunReader::next(std::string& out) {
    if (left_ == 0) return false;
    --left_;
    char len_bytes[4];
    QM_TRY(reader_.read_exact(len_bytes, 4));
    const std::uint32_t len = get_u32(len_bytes);
    // A length the file cannot hold is a truncated run, refused before any allocation.
    if (len > reader_.remaining()) return IndexError::io(IoError::from_kind(IoError::Kind::UnexpectedEof));
    out.resize(len);
    QM_TRY(reader_.read_exact(out.data(), len));
    // Keys were valid UTF-8 when pushed, so invalid bytes mean the file is corrupt.
    if (!utf8::is_valid(out)) return IndexError::io(IoError::with_message(IoError::Kind::Other, RUN_CORRUPT));
    return true;
}

// ---- MergeStream ----

MergeStream::MergeStream(std::vector<RunReader> readers, std::vector<std::string> heads,
                         const std::vector<std::uint32_t>& present, ErrorSlot& slot)
    : readers_(std::move(readers)), heads_(std::move(heads)), slot_(&slot) {
    // The heap is built by inserting present runs one at a time; runs with no keys never enter it.
    heap_.reserve(present.size());
    for (const std::uint32_t p : present) {
        heap_.push_back(p);
        sift_up(heap_.size() - 1);
    }
}

// Keys compare bytewise, and equal keys are ordered by run position, so the order is total and
// ties pop from the earlier run first.
bool MergeStream::before(std::uint32_t a, std::uint32_t b) const {
    const int c = heads_[a].compare(heads_[b]);  // char_traits compares bytes unsigned
    return c < 0 || (c == 0 && a < b);
}

void MergeStream::sift_up(std::size_t at) {
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!before(heap_[at], heap_[parent])) break;
        std::swap(heap_[at], heap_[parent]);
        at = parent;
    }
}

// A standard binary min-heap descent: the node swaps with its least child until neither child
// comes before it.
void MergeStream::sift_down(std::size_t at) {
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t least = at;
        const std::size_t l = 2 * at + 1, r = l + 1;
        if (l < n && before(heap_[l], heap_[least])) least = l;
        if (r < n && before(heap_[r], heap_[least])) least = r;
        if (least == at) return;
        std::swap(heap_[at], heap_[least]);
        at = least;
    }
}

// Returns true whenever a key was popped, even if reading that run's next key failed. In that case
// the error goes to the slot and the heap is cleared, so the next call returns false. Callers must
// therefore check the slot after their loop ends.
bool MergeStream::next(std::string& out) {
    if (heap_.empty()) return false;
    const std::uint32_t p = heap_[0];
    // The popped key leaves through out; out's old storage takes the run's next key.
    out.swap(heads_[p]);
    Result<bool> more = readers_[p].next(heads_[p]);
    if (!more.ok()) {
        slot_->error = more.error().io_error();
        heap_.clear();
    } else if (more.value()) {
        sift_down(0);
    } else {
        // An exhausted run is replaced at the root by the last heap entry, which then sinks.
        heap_[0] = heap_.back();
        heap_.pop_back();
        if (!heap_.empty()) sift_down(0);
    }
    return true;
}

// Any read error still lands only in the slot, as with the other overload.
std::optional<std::string> MergeStream::next() {
    std::string key;
    if (!next(key)) return std::nullopt;
    return key;
}

Result<MergeStream> merge_runs(const std::string& dir, std::span<const std::uint64_t> numbers, ErrorSlot& slot) {
    // The directory is resolved relative to the work directory's base and is never followed
    // through a symbolic link.
    const int dir_fd = ::openat(work_dir::base(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return last_os_error();
    Result<MergeStream> stream = open_stream(dir_fd, numbers, slot);
    ::close(dir_fd);  // every reader holds its own descriptor
    return stream;
}

// ---- Sorter ----

Status Sorter::push(std::string_view key, const char* too_long) {
    // A full run with nothing in it means this key alone exceeds the budget. Otherwise the run is
    // sorted, spilled and cleared, and the key is tried again.
    if (!run_.has_room_for(key.size())) {
        if (run_.empty()) return IndexError::format(too_long);
        QM_TRY_ASSIGN(const Run::Keys keys, run_.sorted());
        QM_TRY(runs_.spill(keys));
        run_.clear();
        // A key longer than the whole budget fails whether or not keys came before it.
        if (!run_.has_room_for(key.size())) return IndexError::format(too_long);
    }
    run_.push(key);
    return {};
}

Result<Replay*> Sorter::finish() {
    // If nothing was spilled, no files exist and the keys replay from memory.
    if (!runs_.has_spilled()) return static_cast<Replay*>(&run_);
    // The keys still in memory become one more file, so that every key comes from the merge.
    if (!run_.empty()) {
        QM_TRY_ASSIGN(const Run::Keys keys, run_.sorted());
        QM_TRY(runs_.spill(keys));
        run_.clear();
    }
    return static_cast<Replay*>(&runs_);
}

}  // namespace extsort

// ---- Run ----

void Run::push(std::string_view key) {
    QM_INVARIANT(utf8::is_valid(key), "appended from a str");
    QM_INVARIANT(key.size() <= extsort::MAX_KEY - data_.size(), "a run stays below 4 GiB");
    // Storage grows with the keys, never past the budget: a build of three
    // keys must not claim the whole budget up front, where a memory limit
    // would refuse it.
    data_.reserve_for(data_.size() + key.size(), budget_);
    spans_.reserve_for(spans_.size() + 1, budget_ / 8);
    spans_.push_back(Span{static_cast<std::uint32_t>(data_.size()), static_cast<std::uint32_t>(key.size())});
    data_.append(key.data(), key.size());
    // Only a single key counts as sorted; a push after sorting clears the flag.
    sorted_ = spans_.size() == 1;
}

// Sorts the spans rather than moving bytes, then drops equal neighbours: "b","a","b" become a,b.
// The Keys returned point into data_ and spans_, so they stay valid only until the next push or
// clear.
Result<Run::Keys> Run::sorted() {
    if (!sorted_) {
        const char* data = data_.data();
        auto view = [data](Span s) { return std::string_view(data + s.offset, s.length); };
        QM_TRY(sort_checked(spans_.begin(), spans_.end(), [&](Span a, Span b) { return view(a) < view(b); }, check_));
        const auto last = std::unique(spans_.begin(), spans_.end(), [&](Span a, Span b) { return view(a) == view(b); });
        spans_.truncate(static_cast<std::size_t>(last - spans_.begin()));
        sorted_ = true;
    }
    return Keys(data_.data(), std::span<const Span>(spans_.data(), spans_.size()));
}

// The first error from fn stops the replay and is returned.
Status Run::replay(void* context, extsort::KeyFn fn) {
    QM_TRY_ASSIGN(const Keys keys, sorted());
    for (const std::string_view key : keys) QM_TRY(fn(context, key));
    return {};
}

// ---- Runs ----

Status Runs::spill(const Run::Keys& keys) {
    QM_TRY(dir());
    // One write buffer, made on first use, serves every spill and merge.
    if (!write_buffer_) write_buffer_ = std::make_unique_for_overwrite<char[]>(extsort::IO_BUFFER_BYTES);
    const std::uint64_t number = next_;
    QM_TRY_ASSIGN(blob::UniqueFd fd, scratch_.create_file(std::to_string(number)));
    // The number is taken once the file exists; a failed file stays for the directory's removal.
    ++next_;
    extsort::RunFileWriter writer(std::move(fd), write_buffer_.get());
    QM_TRY(writer.start());
    for (const std::string_view key : keys) QM_TRY(writer.put(key));
    QM_TRY(writer.finish());
    // Only a completely written file joins live_.
    live_.push_back(number);
    return {};
}

// Merges a group of runs into the next run file and appends what now holds
// the group's keys to live_: the new file, or on failure before the inputs
// were touched the inputs themselves, so a later pass still sees every key.
Status Runs::merge_group(std::span<const std::uint64_t> group) {
    // On failure the group's own files still hold its keys, so they return to live_.
    auto keep_inputs = [&] { live_.insert(live_.end(), group.begin(), group.end()); };
    extsort::ErrorSlot slot;
    Result<extsort::MergeStream> opened = extsort::open_stream(scratch_.fd(), group, slot);
    if (!opened.ok()) {
        keep_inputs();
        return std::move(opened).error();
    }
    extsort::MergeStream stream = std::move(opened).value();
    const std::uint64_t number = next_;
    const std::string name = std::to_string(number);
    Result<blob::UniqueFd> fd = scratch_.create_file(name);
    if (!fd.ok()) {
        keep_inputs();
        return std::move(fd).error();
    }
    ++next_;
    // The writer owns the new descriptor, so leaving this scope on any error closes it.
    Status written = [&]() -> Status {
        extsort::RunFileWriter writer(std::move(fd).value(), write_buffer_.get());
        QM_TRY(writer.start());
        KeyCheck per_key(check_);
        std::string key;
        while (stream.next(key)) {
            QM_TRY(writer.put(key));
            QM_TRY(per_key.key());
        }
        QM_TRY(writer.finish());
        // A read error only ends the stream early, so it is checked after finish; a merged file
        // that lost keys is not kept.
        if (slot.error) return IndexError::io(std::move(*slot.error));
        return {};
    }();
    if (!written.ok()) {
        (void)scratch_.remove_file(name);
        keep_inputs();
        return written;
    }
    live_.push_back(number);
    for (const std::uint64_t input : group) {
        // The merged file already holds every key; an input left behind only
        // waits for the directory's removal.
        QM_TRY(scratch_.remove_file(std::to_string(input)));
    }
    return {};
}

// Passes repeat until at most MERGE_FAN_IN runs are live. Each pass merges consecutive groups, and
// a lone leftover run is carried through unmerged. Example with a fan-in of 4: 10 runs form groups
// of 4, 4 and 2, leaving 3 runs that are then streamed.
Result<extsort::MergeStream> Runs::merge(extsort::ErrorSlot& slot) {
    QM_INVARIANT(scratch_.exists(), "a run was spilled");
    if (!write_buffer_) write_buffer_ = std::make_unique_for_overwrite<char[]>(extsort::IO_BUFFER_BYTES);
    while (live_.size() > extsort::MERGE_FAN_IN) {
        const std::vector<std::uint64_t> taken = std::exchange(live_, {});
        for (std::size_t at = 0; at < taken.size(); at += extsort::MERGE_FAN_IN) {
            const std::size_t end = std::min(taken.size(), at + extsort::MERGE_FAN_IN);
            const std::span<const std::uint64_t> group(taken.data() + at, end - at);
            if (group.size() == 1) {
                live_.push_back(group[0]);
                continue;
            }
            // Stopped between groups, the runs not yet merged stay live as they are.
            if (Status checked = check_(); !checked.ok()) {
                // The group at `at` and every later run stay live, unmerged.
                live_.insert(live_.end(), taken.begin() + static_cast<std::ptrdiff_t>(at), taken.end());
                return std::move(checked).error();
            }
            Status merged = merge_group(group);
            if (!merged.ok()) {
                // merge_group has already put back its own group or output, so only the runs after
                // it are restored here.
                live_.insert(live_.end(), taken.begin() + static_cast<std::ptrdiff_t>(end), taken.end());
                return std::move(merged).error();
            }
        }
    }
    return extsort::open_stream(scratch_.fd(), live_, slot);
}

// Each run is duplicate-free, but the same key can sit in several runs. In merged order those
// copies are adjacent, so each key is compared with the one before and repeats are skipped.
// Swapping key with previous reuses both strings' storage instead of copying.
Status Runs::replay(void* context, extsort::KeyFn fn) {
    extsort::ErrorSlot slot;
    QM_TRY_ASSIGN(extsort::MergeStream stream, merge(slot));
    std::string key, previous;
    bool first = true;
    while (stream.next(key)) {
        if (!first && key == previous) continue;
        QM_TRY(fn(context, key));
        previous.swap(key);
        first = false;
    }
    // A read error ends the stream early, so it is reported here after the loop.
    if (slot.error) return IndexError::io(std::move(*slot.error));
    return {};
}

}  // namespace quembrel
