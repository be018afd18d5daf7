#include "storage/scratch.hpp"

#include "storage/retry.hpp"
#include "storage/stop.hpp"
#include "storage/work_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

namespace quembrel {

namespace {

IndexError last_os_error() { return IndexError::io_errno(errno); }

// Opens an entry of a directory descriptor as a directory, never through a symlink.
int open_subdir(int dir_fd, const char* name) {
    return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The parent of a scratch directory only ever serves as the base of *at
// calls, so it is opened for lookup alone where the system allows it: a
// directory one may write and search but not list (a drop box such as 0733)
// takes a scratch directory as a plain mkdir would.
int open_parent(const std::string& path) { return work_dir::hold(path.c_str()); }

// A directory that cannot take a scratch directory at all, rather than one
// that failed to make it: read-only, not the user's to write, full, or not a
// directory where one can be made (/dev/fd, /proc).
bool refused_here(int code) {
    return code == EACCES || code == EPERM || code == EROFS || code == ENOENT || code == ENOTDIR ||
           code == ENOSPC || code == EDQUOT;
}

// The bytes free to this process on the file system holding `dir`; none
// when that cannot be told.
std::optional<std::uint64_t> free_bytes(const std::string& dir) {
    const blob::UniqueFd fd(open_parent(dir));
    struct statvfs v {};
    if (!fd || ::fstatvfs(fd.get(), &v) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

constexpr const char* NOT_MADE = "the scratch directory exists before its files";

}  // namespace

IndexError path_error(const std::string& path, int code) {
    IoError::Kind kind = IoError::Kind::Other;
    if (code == ENOENT) kind = IoError::Kind::NotFound;
    else if (code == EEXIST) kind = IoError::Kind::AlreadyExists;
    else if (code == EINVAL) kind = IoError::Kind::InvalidInput;
    return IndexError::io(IoError::with_message(kind, path + ": " + IoError::from_errno(code).text()));
}

std::string temp_directory() {
    // Read once, at the first call: the environment is not safe to read
    // while another thread may set it, and a command's scratch is made long
    // after the program's start-up.
    static const std::string dir = [] {
        const char* set = std::getenv("TMPDIR");
        return std::string(set != nullptr && *set != '\0' ? set : "/tmp");
    }();
    return dir;
}

Result<blob::UniqueFd> create_private_file(int dir_fd, const std::string& name) {
    blob::UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return last_os_error();
    return fd;
}

Result<blob::UniqueFd> open_private_file(int dir_fd, const std::string& name) {
    blob::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_os_error();
    return fd;
}

ScratchDir::ScratchDir(ScratchDir&& o) noexcept
    : base_(std::move(o.base_)),
      fallback_(std::move(o.fallback_)),
      expected_(o.expected_),
      seq_(o.seq_),
      path_(std::exchange(o.path_, std::nullopt)),
      dir_fd_(std::move(o.dir_fd_)),
      parent_fd_(std::move(o.parent_fd_)),
      name_(std::move(o.name_)),
      mark_(std::move(o.mark_)) {}

ScratchDir::~ScratchDir() {
    if (!dir_fd_) return;
    stop::remove_directory(parent_fd_.get(), name_, dir_fd_.get());
    mark_.forget();
}

Result<std::string> ScratchDir::make() {
    if (path_) return *path_;
    const std::uint64_t seq = seq_->fetch_add(1);
    // Built by appends: g++ 12 misreads the inlined "." + std::string as an overlapping copy.
    std::string suffix = ".";
    suffix += std::to_string(::getpid());
    suffix += '.';
    suffix += std::to_string(seq);
    suffix += ".runs";
    int code = too_full_here() ? ENOSPC : make_at(base_ + suffix);
    if (code != 0 && !fallback_.empty() && refused_here(code)) {
        std::string there = fallback_;
        there += '/';
        there += work_dir::split(base_).name;
        there += suffix;
        code = make_at(there);
        // Not where the user looks for it: the message says where it was.
        if (code != 0) return path_error(there, code);
    }
    if (code != 0) return IndexError::io_errno(code);
    return *path_;
}

bool ScratchDir::too_full_here() const {
    if (expected_ == 0 || fallback_.empty()) return false;
    const std::optional<std::uint64_t> here = free_bytes(work_dir::split(base_).dir);
    if (!here || *here >= expected_) return false;
    const std::optional<std::uint64_t> there = free_bytes(fallback_);
    return there && *there > *here;
}

int ScratchDir::make_at(std::string path) {
    auto [parent, name] = work_dir::split(path);
    blob::UniqueFd parent_fd(open_parent(parent));
    if (!parent_fd) return errno;
    // Made and marked in one step, so that a stop by signal removes it.
    const stop::Step step;
    if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0) return errno;
    blob::UniqueFd fd(open_subdir(parent_fd.get(), name.c_str()));
    if (!fd) {
        const int code = errno;
        ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
        return code;
    }
    try {
        mark_ = step.mark_directory(parent_fd.get(), name, fd.get());
    } catch (...) {
        // Out of memory for the mark: nothing may stay behind unmarked.
        ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
        throw;
    }
    dir_fd_ = std::move(fd);
    parent_fd_ = std::move(parent_fd);
    name_ = std::move(name);
    path_ = std::move(path);
    return 0;
}

std::string ScratchDir::file(std::string_view name) const {
    QM_INVARIANT(path_.has_value(), NOT_MADE);
    std::string path = *path_;
    path += '/';
    path += name;
    return path;
}

Result<blob::UniqueFd> ScratchDir::create_file(const std::string& name) const {
    QM_INVARIANT(exists(), NOT_MADE);
    return create_private_file(dir_fd_.get(), name);
}

Result<blob::UniqueFd> ScratchDir::open_file(const std::string& name) const {
    QM_INVARIANT(exists(), NOT_MADE);
    return open_private_file(dir_fd_.get(), name);
}

Status ScratchDir::remove_file(const std::string& name) const {
    QM_INVARIANT(exists(), NOT_MADE);
    if (::unlinkat(dir_fd_.get(), name.c_str(), 0) != 0) return last_os_error();
    return ok_status();
}

}  // namespace quembrel
