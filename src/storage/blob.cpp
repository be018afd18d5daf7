#include "storage/blob.hpp"

#include "storage/file_reader.hpp"
#include "storage/retry.hpp"
#include "storage/utf8.hpp"
#include "storage/work_dir.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace quembrel {

// ---- checksums --------------------------------------------------------------

namespace blob {

Status check_header_checksum(const std::uint8_t* header, std::size_t k) {
    if (get_u32(header + k) != header_checksum(header, k)) return IndexError::format("header checksum mismatch");
    return ok_status();
}

std::uint64_t hash_block(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t s = PAYLOAD_SEED;
    std::size_t i = 0;
    // Four words per step: the same serial chain, fewer loop tests.
    for (; i + 32 <= n; i += 32) {
        s = mix_word(s, get_u64(p + i));
        s = mix_word(s, get_u64(p + i + 8));
        s = mix_word(s, get_u64(p + i + 16));
        s = mix_word(s, get_u64(p + i + 24));
    }
    for (; i + 8 <= n; i += 8) s = mix_word(s, get_u64(p + i));
    if (i < n) {
        std::uint8_t last[8] = {};
        std::memcpy(last, p + i, n - i);
        s = mix_word(s, get_u64(last));
    }
    return finalise(s ^ static_cast<std::uint64_t>(n));
}

}  // namespace blob

void BlockHasher::update(const void* data, std::size_t n) noexcept {
    if (n == 0) return;  // data may be null for an empty span
    const auto* p = static_cast<const std::uint8_t*>(data);
    total_ += n;
    if (tail_len_ > 0) {
        const std::size_t take = std::min<std::size_t>(8 - tail_len_, n);
        std::memcpy(tail_ + tail_len_, p, take);
        tail_len_ = static_cast<std::uint8_t>(tail_len_ + take);
        p += take;
        n -= take;
        if (tail_len_ < 8) return;
        state_ = blob::mix_word(state_, blob::get_u64(tail_));
        tail_len_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) state_ = blob::mix_word(state_, blob::get_u64(p));
    if (n > 0) std::memcpy(tail_, p, n);
    tail_len_ = static_cast<std::uint8_t>(n);
}

std::uint64_t BlockHasher::finish() const noexcept {
    std::uint64_t s = state_;
    if (tail_len_ > 0) {
        std::uint8_t last[8] = {};
        std::memcpy(last, tail_, tail_len_);
        s = blob::mix_word(s, blob::get_u64(last));
    }
    return blob::finalise(s ^ total_);
}

// ---- file writer ------------------------------------------------------------

namespace blob {

namespace {

// One write call never asks for more than the kernel takes at once anyway.
constexpr std::size_t MAX_IO_CHUNK = std::size_t{1} << 30;
// A large write to a file being written goes out in slices of this many
// bytes, each after a stop check, so that a stopped command does not wait
// for the rest of an index to be written.
constexpr std::size_t WRITE_SLICE = std::size_t{1} << 24;

IndexError last_os_error() { return IndexError::io_errno(errno); }

}  // namespace

Status write_fd(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = retry_interrupted([&] { return ::write(fd, data, std::min(n, MAX_IO_CHUNK)); });
        if (w < 0) return last_os_error();
        if (w == 0) return IndexError::io(IoError::from_kind(IoError::Kind::WriteZero));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return ok_status();
}

Status write_fd_at(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return IndexError::io_errno(EINVAL);
        const ssize_t w = retry_interrupted(
            [&] { return ::pwrite(fd, data, std::min(n, MAX_IO_CHUNK), static_cast<off_t>(offset)); });
        if (w < 0) return last_os_error();
        if (w == 0) return IndexError::io(IoError::from_kind(IoError::Kind::WriteZero));
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return ok_status();
}

Result<std::size_t> read_up_to(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = retry_interrupted([&] { return ::read(fd, out + got, std::min(n - got, MAX_IO_CHUNK)); });
        if (r < 0) return last_os_error();
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

FileWriter::FileWriter(int fd) : fd_(fd), buf_(new std::uint8_t[BUFFER_BYTES]) {}

Status FileWriter::flush() {
    if (used_ == 0) return ok_status();
    const std::size_t n = used_;
    // After a failure the write as a whole is abandoned, so the unwritten
    // bytes are dropped rather than retried.
    used_ = 0;
    QM_TRY(write_fd(fd_, buf_.get(), n));
    file_pos_ += n;
    return ok_status();
}

Status FileWriter::write_bytes(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return ok_status();  // data may be null for an empty span
    if (n <= BUFFER_BYTES - used_) {
        std::memcpy(buf_.get() + used_, data, n);
        used_ += n;
        return ok_status();
    }
    QM_TRY(flush());
    if (n >= BUFFER_BYTES) {
        while (n > 0) {
            QM_TRY(stop::check());
            const std::size_t slice = std::min(n, WRITE_SLICE);
            QM_TRY(write_fd(fd_, data, slice));
            file_pos_ += slice;
            data += slice;
            n -= slice;
        }
        return ok_status();
    }
    std::memcpy(buf_.get(), data, n);
    used_ = n;
    return ok_status();
}

Status FileWriter::seek(std::uint64_t offset) {
    QM_TRY(flush());
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return IndexError::io_errno(EINVAL);
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_os_error();
    file_pos_ = offset;
    return ok_status();
}

Status FileWriter::set_len(std::uint64_t len) {
    QM_TRY(flush());
    if (len > static_cast<std::uint64_t>(INT64_MAX)) return IndexError::io_errno(EINVAL);
    if (retry_interrupted([&] { return ::ftruncate(fd_, static_cast<off_t>(len)); }) != 0) return last_os_error();
    return ok_status();
}

Status FileWriter::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    QM_TRY(flush());
    return write_fd_at(fd_, bytes.data(), bytes.size(), offset);
}

Status FileWriter::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    QM_TRY(flush());
    std::uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return IndexError::io_errno(EINVAL);
        const ssize_t r =
            retry_interrupted([&] { return ::pread(fd_, p, std::min(n, MAX_IO_CHUNK), static_cast<off_t>(offset)); });
        if (r < 0) return last_os_error();
        if (r == 0) return IndexError::io(IoError::from_kind(IoError::Kind::UnexpectedEof));
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return ok_status();
}

}  // namespace blob

// ---- shared bytes -------------------------------------------------------------

const std::uint8_t SharedBytes::EMPTY[1] = {0};

SharedBytes SharedBytes::from_owned(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return SharedBytes();
    Pages<std::uint8_t> pages = Pages<std::uint8_t>::allocate(bytes.size());
    std::memcpy(pages.data(), bytes.data(), bytes.size());
    std::vector<std::uint8_t>().swap(bytes);  // free the first copy before the caller goes on
    return from_pages(std::move(pages));
}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return SharedBytes();
    Pages<std::uint8_t> pages = Pages<std::uint8_t>::allocate(bytes.size());
    std::memcpy(pages.data(), bytes.data(), bytes.size());
    return from_pages(std::move(pages));
}

SharedBytes SharedBytes::from_pages(Pages<std::uint8_t> pages) {
    if (pages.empty()) return SharedBytes();
    auto owner = std::make_shared<const Pages<std::uint8_t>>(std::move(pages));
    const std::uint8_t* data = owner->data();
    const std::size_t size = owner->size();
    return from_owner(Tag::Heap, std::move(owner), data, size);
}

SharedBytes SharedBytes::from_owner(Tag tag, std::shared_ptr<const void> owner, const std::uint8_t* data,
                                    std::size_t size) noexcept {
    SharedBytes b;
    b.tag_ = tag;
    b.owner_ = std::move(owner);
    b.data_ = size == 0 || data == nullptr ? EMPTY : data;
    b.size_ = size;
    return b;
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t len) const {
    QM_INVARIANT(offset <= size_ && len <= size_ - offset, "a shared byte range lies inside its owner");
    SharedBytes b = *this;
    b.data_ = len == 0 ? EMPTY : data_ + offset;
    b.size_ = len;
    return b;
}

SharedBytes SharedBytes::slice_from(std::size_t offset) const {
    QM_INVARIANT(offset <= size_, "a shared byte range lies inside its owner");
    return slice(offset, size_ - offset);
}

namespace blob {

namespace {

// A read-only map of a whole file, unmapped with its last holder.
struct ReadMapping {
    void* base = MAP_FAILED;
    std::size_t len = 0;
    ReadMapping() = default;
    ReadMapping(const ReadMapping&) = delete;
    ReadMapping& operator=(const ReadMapping&) = delete;
    ~ReadMapping() {
        if (base != MAP_FAILED) ::munmap(base, len);
    }
};

IndexError map_too_large() {
    return IndexError::io(IoError::with_message(IoError::Kind::InvalidData, "memory map length overflows isize"));
}

}  // namespace

Result<SharedBytes> map_file(std::string_view path, OnInterrupt on) {
    QM_TRY_ASSIGN(RegularFile file, open_regular(std::string(path), on));
    const std::uint64_t length = file.size;
    if (length > static_cast<std::uint64_t>(PTRDIFF_MAX)) return map_too_large();
    auto mapping = std::make_shared<ReadMapping>();
    // An empty file is mapped as one byte: a zero-length map is refused by the
    // system, and the view below is empty anyway.
    mapping->len = std::max<std::size_t>(static_cast<std::size_t>(length), 1);
    mapping->base = ::mmap(nullptr, mapping->len, PROT_READ, MAP_SHARED, file.fd.get(), 0);
    if (mapping->base == MAP_FAILED) return last_os_error();
    const auto* data = static_cast<const std::uint8_t*>(mapping->base);
    return SharedBytes::from_owner(SharedBytes::Tag::Mapped, std::move(mapping), data,
                                   static_cast<std::size_t>(length));
}

Result<SharedBytes> read_file(std::string_view path, OnInterrupt on) {
    QM_TRY_ASSIGN(RegularFile file, open_regular(std::string(path), on));
    if (file.size > static_cast<std::uint64_t>(PTRDIFF_MAX)) return IndexError::io_errno(EFBIG);
    // A directory measures some length but fails at its first read, as it always has.
    const std::size_t length = file.is_directory ? 1 : static_cast<std::size_t>(file.size);
    // Straight into the final buffer, exactly the length measured: a file that
    // shrinks or grows meanwhile is an error, not a different blob.
    Pages<std::uint8_t> pages = Pages<std::uint8_t>::allocate(length);
    FileReader reader(file.fd.get(), 0, length, 0, on);
    QM_TRY(reader.read_exact(pages.data(), length));
    QM_TRY(reader.expect_end());
    return SharedBytes::from_pages(std::move(pages));
}

// ---- atomic writes --------------------------------------------------------------

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

SplitPath split_target(std::string_view target) {
    std::string_view s = target;
    // Trailing separators and "." components name nothing of their own.
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
        if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
            s.remove_suffix(2);
            if (s.empty()) s = "/";
            continue;
        }
        break;
    }
    if (s.empty() || s == "/") return SplitPath{".", "index"};
    const std::size_t slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    std::string_view dir;
    if (slash != std::string_view::npos) {
        dir = s.substr(0, slash);
        while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
        if (dir.empty()) dir = "/";
    }
    if (last == "." || last == "..") return SplitPath{std::string(dir), "index"};
    return SplitPath{std::string(dir), std::string(last)};
}

namespace {

std::string join_sibling(const SplitPath& split, std::uint64_t seq, std::string_view suffix) {
    std::string out;
    if (!split.dir.empty()) {
        out = split.dir;
        if (out.back() != '/') out.push_back('/');
    }
    out += split.name;
    char tail[64];
    const int n = std::snprintf(tail, sizeof tail, ".%lld.%llu", static_cast<long long>(::getpid()),
                                static_cast<unsigned long long>(seq));
    out.append(tail, static_cast<std::size_t>(n));
    out += suffix;
    return out;
}

}  // namespace

std::string sibling_path(std::string_view target, std::uint64_t seq, std::string_view suffix) {
    return join_sibling(split_target(target), seq, suffix);
}

Result<SiblingFile> create_sibling(std::string_view target, std::atomic<std::uint64_t>& seq,
                                   std::string_view suffix, mode_t mode, int extra_flags) {
    const SplitPath split = split_target(target);
    for (int attempt = 0; attempt < CREATE_TRIES; ++attempt) {
        std::string path = join_sibling(split, seq.fetch_add(1, std::memory_order_relaxed), suffix);
        stop::Created made = stop::create_marked(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | extra_flags, mode);
        if (made.fd >= 0) return SiblingFile{UniqueFd(made.fd), std::move(path), std::move(made.mark)};
        if (errno != EEXIST) return last_os_error();
    }
    return IndexError::io(IoError::from_kind(IoError::Kind::AlreadyExists));
}

Status check_target(std::string_view target) {
    const std::string path(target);
    struct stat st;
    // Nothing there, a dangling link (which the rename replaces) or a path
    // that cannot be looked at: the write itself reports what it cannot use.
    if (path.find('\0') != std::string::npos || ::fstatat(work_dir::base(), path.c_str(), &st, 0) != 0) {
        return ok_status();
    }
    if (S_ISREG(st.st_mode)) return ok_status();
    const std::string shown = utf8::to_text_lossy({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
    const char* what = S_ISDIR(st.st_mode) ? ": a directory, not a file to replace"
                                           : ": not a regular file; only a regular file is replaced";
    return IndexError::io(IoError::with_message(IoError::Kind::InvalidInput, shown + what));
}

Status sync_fd(int fd) {
#if defined(__APPLE__)
    const int rc = retry_interrupted([&] { return ::fcntl(fd, F_FULLFSYNC); });
#else
    const int rc = retry_interrupted([&] { return ::fsync(fd); });
#endif
    if (rc != 0) return last_os_error();
    return ok_status();
}

namespace {

// Removes the temporary file unless the write was committed, also when a body
// escapes with an internal failure.
class RemoveUnlessCommitted {
public:
    explicit RemoveUnlessCommitted(stop::Mark& mark) : mark_(mark) {}
    RemoveUnlessCommitted(const RemoveUnlessCommitted&) = delete;
    RemoveUnlessCommitted& operator=(const RemoveUnlessCommitted&) = delete;
    ~RemoveUnlessCommitted() {
        if (!committed_) mark_.remove_file();
    }
    void commit() noexcept { committed_ = true; }

private:
    stop::Mark& mark_;
    bool committed_ = false;
};

// The permission bits alone: a setuid, setgid or sticky bit of the file being
// replaced is not carried onto a file this process has just written. A
// symbolic link at the target is followed here (the bits are its target's)
// and replaced by the rename, which leaves its target alone.
void copy_permissions(const std::string& target, int fd) {
    struct stat st;
    if (::fstatat(work_dir::base(), target.c_str(), &st, 0) != 0) return;
    (void)retry_interrupted([&] { return ::fchmod(fd, st.st_mode & 0777); });
}

// Makes the rename itself durable; a failure here cannot undo the write, so it
// is ignored.
void sync_directory(const std::string& dir) {
    const std::string which = dir.empty() ? "." : dir;
    const int fd = retry_interrupted(
        [&] { return ::openat(work_dir::base(), which.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return;
    UniqueFd guard(fd);
    (void)sync_fd(fd);
}

}  // namespace

namespace detail {

Status write_atomically(std::string_view path, BodyCall call, void* ctx) {
    const std::string target(path);
    QM_TRY(check_target(target));
    QM_TRY_ASSIGN(SiblingFile tmp, create_sibling(target, WRITE_SEQ, ".tmp"));
    RemoveUnlessCommitted cleanup(tmp.mark);
    copy_permissions(target, tmp.fd.get());

    Status status = [&]() -> Status {
        FileWriter writer(tmp.fd.get());
        Status body = call(ctx, writer);
        if (!body.ok()) {
            (void)writer.flush();
            return body;
        }
        QM_TRY(writer.flush());
        // A command stopped while the file was written does not wait for the
        // device: the rename would be refused anyway.
        QM_TRY(stop::check());
        QM_TRY(sync_fd(tmp.fd.get()));
        // Again at the last moment: a node put at the target while the body
        // ran would otherwise be replaced.
        QM_TRY(check_target(target));
        if (stop::rename_unless_stopping(tmp.path.c_str(), target.c_str(), tmp.mark) != 0) return last_os_error();
        return ok_status();
    }();
    if (!status.ok()) return status;  // cleanup removes the temporary file
    cleanup.commit();
    tmp.fd.reset();
    sync_directory(split_target(target).dir);
    return ok_status();
}

}  // namespace detail

Status write_zeros(Writer& w, std::size_t n) {
    static constexpr std::uint8_t zeros[4096] = {};
    while (n > 0) {
        const std::size_t k = std::min(n, sizeof zeros);
        QM_TRY(w.write(zeros, k));
        n -= k;
    }
    return ok_status();
}

Status write_header_at_start(FileWriter& w, std::span<const std::uint8_t> header) {
    QM_TRY(w.flush());
    QM_TRY(w.seek(0));
    QM_TRY(w.write(header));
    return w.flush();
}

Status write_parts(std::string_view path, std::span<const std::span<const std::uint8_t>> parts) {
    return write_atomically_with(path, [&](FileWriter& w) -> Status {
        for (const auto& part : parts) QM_TRY(w.write(part));
        return w.flush();
    });
}

// ---- writable map -----------------------------------------------------------------

WritableMap& WritableMap::operator=(WritableMap&& o) noexcept {
    if (this != &o) {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

WritableMap::~WritableMap() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

Result<WritableMap> WritableMap::map(int fd, std::uint64_t len) {
    WritableMap m;
    if (len == 0) return m;
    if (len > static_cast<std::uint64_t>(PTRDIFF_MAX)) return map_too_large();
    void* p = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return last_os_error();
    m.data_ = static_cast<std::uint8_t*>(p);
    m.size_ = static_cast<std::size_t>(len);
    return m;
}

Status WritableMap::sync(std::size_t offset, std::size_t len) {
    QM_INVARIANT(offset <= size_ && len <= size_ - offset, "a synced range lies inside its map");
    if (len == 0) return ok_status();
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t start = offset - offset % page;
    if (::msync(data_ + start, offset + len - start, MS_SYNC) != 0) return last_os_error();
    return ok_status();
}

}  // namespace blob

}  // namespace quembrel
