// Private scratch directories for builds that spill to disk.
//
// A build that spills writes its users' keys (or their hashes) beside the
// output, so the directory is private to the owner (0700, files 0600), made
// new under a name no other sort or process uses ("<base>.<pid>.<seq>.runs"),
// and reached only through descriptors: files are created and opened relative
// to the directory's own descriptor without following a link, and removal
// unlinks through it and its parent's, never following a symbolic link planted
// inside. Moving or renaming the path, or changing the working directory,
// cannot redirect any of this to other files; only file(), for callers that
// must name a file by path, follows the path as it then is (from the
// command's directory, work_dir.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/blob.hpp"
#include "storage/index_error.hpp"
#include "storage/stop.hpp"

namespace quembrel {

// Creates a new file for writing, owner-only and exclusively, without
// following a link: `name` relative to dir_fd (AT_FDCWD: a path).
Result<blob::UniqueFd> create_private_file(int dir_fd, const std::string& name);
// Opens a file for reading without following a link, as above.
Result<blob::UniqueFd> open_private_file(int dir_fd, const std::string& name);

// An Io error that names the path it met: "{path}: {the system's text}",
// under the system's kind.
IndexError path_error(const std::string& path, int code);

// The system's directory for temporary files: TMPDIR when it names one, else
// "/tmp". For scratch that cannot go beside its input (a pipe, a directory
// this process may not write).
std::string temp_directory();

class ScratchDir {
public:
    // Nothing is created before the first make(); each make() that creates
    // takes the next value of seq. With a fallback directory, a scratch
    // directory that its base's directory refuses (read-only, not writable,
    // or no directory that can hold one, as /dev/fd) is made there instead,
    // under the base's last component.
    ScratchDir(std::string base, std::atomic<std::uint64_t>& seq, std::string fallback = {})
        : base_(std::move(base)), fallback_(std::move(fallback)), seq_(&seq) {}
    ScratchDir(ScratchDir&& o) noexcept;
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // Removes the directory and everything in it; errors are ignored, since
    // a scratch directory left behind is not worth failing for.
    ~ScratchDir();

    // The directory "<base>.<pid>.<seq>.runs", created on the first call. An
    // existing entry of that name is never reused: it is an Io error. A
    // failure in the fallback directory names the path it tried.
    Result<std::string> make();

    // The bytes the directory is expected to hold. With a fallback, a base's
    // directory on a file system with less room free than that, where the
    // fallback's has more, counts as refusing it: a sort that would fill the
    // disk beside its input goes where it fits.
    void expect(std::uint64_t bytes) noexcept { expected_ = bytes; }

    // The path, once made.
    const std::optional<std::string>& path() const noexcept { return path_; }
    bool exists() const noexcept { return static_cast<bool>(dir_fd_); }
    // The directory's descriptor (made first).
    int fd() const noexcept { return dir_fd_.get(); }
    // The path of a file in the directory (made first).
    std::string file(std::string_view name) const;

    // Files relative to the directory's descriptor (made first).
    Result<blob::UniqueFd> create_file(const std::string& name) const;
    Result<blob::UniqueFd> open_file(const std::string& name) const;
    Status remove_file(const std::string& name) const;

private:
    // Makes the directory at path: 0, or the errno of the failure.
    int make_at(std::string path);
    // Whether the base's file system lacks the expected room the fallback has.
    bool too_full_here() const;

    std::string base_;
    std::string fallback_;  // empty: none
    std::uint64_t expected_ = 0;
    std::atomic<std::uint64_t>* seq_;
    std::optional<std::string> path_;
    // The directory and its parent are held open, so that files are created
    // and removed in the directory made, whatever later happens to the path
    // or to the working directory.
    blob::UniqueFd dir_fd_;
    blob::UniqueFd parent_fd_;
    std::string name_;  // the directory's name within its parent
    stop::Mark mark_;   // declared last: forgotten after the removal
};

}  // namespace quembrel
