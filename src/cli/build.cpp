// `quembrel build`: the option and path checks, the stream decision, the
// choice of kind, the build in memory or streamed to a part file, and the
// notes.
#include "cli/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "dict/dict_index.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "storage/blob.hpp"
#include "storage/retry.hpp"
#include "storage/stop.hpp"
#include "storage/utf8.hpp"
#include "storage/work_dir.hpp"
#include "string_index/string_index.hpp"

namespace quembrel::cli {

namespace {

constexpr std::uint64_t DEFAULT_BLOCK = 256;
// The command line's compact-hash fingerprint width.
constexpr std::uint32_t FINGERPRINT_BITS = 8;

std::string lossy(const std::string& s) { return shown_path(s); }

template <class Index>
Done<std::uint64_t> saved(Result<Index> built, const std::string& out) {
    if (!built.ok()) return Fail::from(built.error());
    if (Status s = built.value().save(out); !s.ok()) return Fail::from(s.error());
    const Index& index = built.value();
    if constexpr (requires { index.key_count(); }) {
        return index.key_count();
    } else {
        return index.len();
    }
}

Done<std::uint64_t> counted(Result<std::uint64_t> r) {
    if (r.ok()) return r.value();
    const IndexError& e = r.error();
    // The transducer's "I/O error" says nothing of what happened to the file
    // (a full disk, say): the command says what the system said.
    if (e.variant() == IndexError::Variant::Fst && e.fst_error().io_cause) {
        return Fail::from(IndexError::io(*e.fst_error().io_cause));
    }
    return Fail::from(e);
}

}  // namespace

Done<std::uint64_t> build_and_save(std::uint8_t kind, std::span<const std::string> keys, const std::string& out,
                                   std::optional<std::uint64_t> block) {
    switch (kind) {
        case KIND_COMPACT: return saved(CompactHashIndex::build(keys), out);
        case KIND_CLOSED: return saved(ClosedHashIndex::build(keys), out);
        case KIND_PERFECT: {
            std::vector<std::string_view> views(keys.begin(), keys.end());
            return saved(PerfectHashIndex::build_with(std::move(views), false), out);
        }
        case KIND_STRING: {
            std::vector<std::string_view> views(keys.begin(), keys.end());
            return saved(StringIndex::build(std::span<const std::string_view>(views)), out);
        }
        case KIND_DICT: return saved(DictIndex::build_with_block(keys, block.value_or(DEFAULT_BLOCK)), out);
        default: internal_failure("an index kind the command line does not build");
    }
}

Done<std::uint64_t> build_streamed(std::uint8_t kind, const Source& source, const std::string& path,
                                   std::optional<std::uint64_t> block) {
    switch (kind) {
        case KIND_DICT:
            return counted(DictIndex::build_to_file_runs(source.keys(), path, block.value_or(DEFAULT_BLOCK),
                                                         source.failed()));
        case KIND_COMPACT:
            return counted(
                CompactHashIndex::build_to_file_checked(source.keys(), path, FINGERPRINT_BITS, source.failed()));
        case KIND_CLOSED: return counted(ClosedHashIndex::build_to_file(source.keys(), path));
        case KIND_PERFECT: {
            Result<std::uint64_t> built = PerfectHashIndex::build_to_file([&source] { return source.keys(); }, path,
                                                                         perfect_hash::Repeats::Dropped);
            // Its passes read other keys: the keys file changed under the build.
            if (!built.ok() && built.error().variant() == IndexError::Variant::Build &&
                std::string_view(built.error().static_message()) == perfect_hash::NOT_REPLAYED) {
                return Fail::work(source.shown() + ": " + built.error().text());
            }
            return counted(std::move(built));
        }
        case KIND_STRING: return counted(StringIndex::build_to_file(source.keys(), path, source.failed()));
        default: internal_failure("an index kind the command line does not build");
    }
}

std::string part_path(const std::string& out, long pid) {
    // The final component, as a path library names it: trailing slashes do
    // not end it, and "", "." and ".." are no name (the part file then goes
    // inside the directory the path names).
    std::string_view trimmed = out;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    const std::string suffix = ".part." + std::to_string(pid);
    if (name.empty() || name == "." || name == ".." || name == "/") {
        std::string dir = out;
        if (!dir.empty() && dir.back() != '/') dir += '/';
        return dir + suffix;
    }
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash + 1);
    return std::string(dir) + lossy(std::string(name)) + suffix;
}

std::optional<std::uint64_t> stream_threshold(const StreamMode& mode, std::uint8_t kind) {
    switch (mode.kind) {
        case StreamMode::Kind::Never: return std::nullopt;
        case StreamMode::Kind::Always: return 0;
        case StreamMode::Kind::Size: return mode.size;
        case StreamMode::Kind::Auto: break;
    }
    return auto_stream_threshold(available_memory(), kind);
}

bool streams(const std::string& keys_path, std::uint64_t threshold) {
    if (keys_path == "-" || keys_path.find('\0') != std::string::npos) return false;
    struct stat st {};
    if (::fstatat(work_dir::base(), keys_path.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
    return static_cast<std::uint64_t>(st.st_size) >= threshold;
}

Outcome note_written(std::uint8_t kind, std::uint64_t keys, const std::string& out, Out& err) {
    struct stat st {};
    if (out.find('\0') != std::string::npos || ::fstatat(work_dir::base(), out.c_str(), &st, 0) != 0) {
        const int code = out.find('\0') != std::string::npos ? EINVAL : errno;
        return Fail::work(lossy(out) + ": " + IoError::from_errno(code).text());
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    char per_key[64];
    std::snprintf(per_key, sizeof per_key, "%.2f",
                  static_cast<double>(size) / static_cast<double>(keys == 0 ? 1 : keys));
    return err.write("wrote " + lossy(out) + ": " + std::string(kind_name(kind)) + " over " + std::to_string(keys) +
                     " keys, " + std::to_string(size) + " bytes (" + per_key + " B/key)\n");
}

Outcome note_empty_lines(const std::string& keys_path, std::uint64_t empty, Out& err) {
    if (empty == 0) return std::nullopt;
    return err.write(keys_path + ": " + std::to_string(empty) + " empty lines skipped\n");
}

namespace {

// An I/O failure of the writing names the target as the user gave it: that
// is what failed, whichever part or scratch file beside it the system named.
Fail naming_target(const std::string& out, Fail fail) {
    constexpr std::string_view IO = "io error: ";
    if (!fail.message.starts_with(IO)) return fail;
    std::string text = fail.message.substr(IO.size());
    const std::string shown = lossy(out) + ": ";
    return Fail::work(text.starts_with(shown) ? std::move(text) : shown + text);
}

// Two paths (symbolic links followed) that lead to one file; "-" is the
// file standard input reads, whatever name it has.
bool same_file(const std::string& keys, int stdin_fd, const std::string& out) {
    struct stat sk {}, so {};
    if (keys.find('\0') != std::string::npos || out.find('\0') != std::string::npos) return false;
    const int got = keys == "-" ? ::fstat(stdin_fd, &sk) : ::fstatat(work_dir::base(), keys.c_str(), &sk, 0);
    if (got != 0) return false;
    if (::fstatat(work_dir::base(), out.c_str(), &so, 0) != 0) return false;
    return sk.st_dev == so.st_dev && sk.st_ino == so.st_ino;
}

// Why no file can be made at `out`, as an errno: 0 when one can. A name that
// is empty, ends in "/" or in "." or ".." names no file; the name must fit the
// system's limit; the directory must be one, and one this process may make
// files in (effective ids, as the files will be made; a read-only mount says
// so even to root) and, when it is sticky, replace the target in.
int unwritable(const std::string& out) {
    if (out.empty()) return ENOENT;
    if (out.back() == '/') return ENOTDIR;
    const std::size_t slash = out.rfind('/');
    const std::string_view name = std::string_view(out).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == "." || name == "..") {
        // A directory when it exists, and check_target refuses those.
        struct stat st {};
        return ::fstatat(work_dir::base(), out.c_str(), &st, 0) != 0 ? errno : EISDIR;
    }
    if (name.size() > NAME_MAX || out.size() >= PATH_MAX) return ENAMETOOLONG;
    const std::string dir = blob::split_target(out).dir;
    const char* at = dir.empty() ? "." : dir.c_str();
    struct stat st {};
    if (::fstatat(work_dir::base(), at, &st, 0) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (::faccessat(work_dir::base(), at, W_OK | X_OK, AT_EACCESS) != 0) return errno;
    // In a sticky directory only the owner of a file, of the directory, or a
    // privileged process may rename over it (root is let through: its
    // capabilities are not known here, and the rename reports it).
    struct stat target {};
    const uid_t me = ::geteuid();
    if ((st.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me &&
        ::fstatat(work_dir::base(), out.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && target.st_uid != me) {
        return EPERM;
    }
    return 0;
}

// What refuses a build before any key is read: a target that is no regular
// file to replace, the keys file itself, or in a directory this process
// cannot make files in (which an in-memory build would learn only after the
// whole build).
Outcome check_before_reading(const std::string& keys_path, int stdin_fd, const std::string& out) {
    if (Status named = refuse_nul(out); !named.ok()) return Fail::work(lossy(out) + ": " + named.error().io_error().text());
    if (Status target = blob::check_target(out); !target.ok()) return io_fail(target.error());
    if (same_file(keys_path, stdin_fd, out)) {
        return Fail::work(lossy(out) + ": the target is the keys file " + lossy(keys_path));
    }
    if (const int code = unwritable(out); code != 0) return Fail::work(lossy(out) + ": " + IoError::from_errno(code).text());
    return std::nullopt;
}

// The part file, created exclusively before the build so that two builds of
// one out path in one process, or a stale file of a dead process that had
// this pid, are never overwritten; removed again unless it was renamed.
class PartFile {
public:
    // A failure names `out`, the target the part file stands in for.
    static Done<PartFile> create(std::string path, const std::string& out) {
        if (Status named = refuse_nul(path); !named.ok()) return Fail::from(named.error());
        stop::Created made = stop::create_marked(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (made.fd < 0) return Fail::work(lossy(out) + ": " + IoError::from_errno(errno).text());
        ::close(made.fd);
        return PartFile(std::move(path), std::move(made.mark));
    }
    PartFile(PartFile&& o) noexcept : path_(std::move(o.path_)), mark_(std::move(o.mark_)) {}
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile() { mark_.remove_file(); }
    const std::string& path() const noexcept { return path_; }
    // Moves the finished file over `out`, unless a stop has begun.
    int rename_to(const std::string& out) { return stop::rename_unless_stopping(path_.c_str(), out.c_str(), mark_); }

private:
    PartFile(std::string path, stop::Mark mark) : path_(std::move(path)), mark_(std::move(mark)) {}
    std::string path_;
    stop::Mark mark_;  // held until the file is removed or renamed
};

// Flushes the directory holding `path` so that a rename in it is durable;
// failures are ignored, as the atomic writer does.
void sync_parent(const std::string& path) {
    const std::string dir = work_dir::split(path).dir;
    const int fd = ::openat(work_dir::base(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)blob::sync_fd(fd);
    ::close(fd);
}

// A keys-file line longer than any key, on the roads whose builds bound their
// keys by the run budget, fails with the build's own text.
std::optional<Fail> too_long_failure(std::uint8_t kind) {
    if (kind == KIND_STRING) return Fail::from(IndexError::format(string_index::KEY_TOO_LONG));
    if (kind == KIND_DICT) return Fail::from(IndexError::format(dict_index::KEY_TOO_LONG));
    return std::nullopt;
}

// Streams the source's keys into a part file and moves it over the target.
// The empty-lines note is the source's, unless the keys were read once (the
// spill holds none) and it was given already.
Outcome build_streamed_to(const Cmd& cmd, const Choice& choice, Source& source, Out& err) {
    const std::string& keys_path = cmd.positional[0];
    const std::string& out = cmd.positional[1];
    Done<PartFile> part = PartFile::create(part_path(out, static_cast<long>(::getpid())), out);
    if (!part.ok()) return std::move(part.fail());
    Done<std::uint64_t> built = build_streamed(choice.kind, source, part.value().path(), choice.block);
    if (std::optional<Fail> parked = source.take_failure()) return parked;
    if (!built.ok()) return naming_target(out, std::move(built.fail()));
    // The new file keeps the permission bits of the one it replaces, as an
    // in-memory build's atomic write does.
    struct stat old {};
    if (::fstatat(work_dir::base(), out.c_str(), &old, 0) == 0) {
        (void)::fchmodat(work_dir::base(), part.value().path().c_str(), old.st_mode & 0777, 0);
    }
    // Whatever took the target's place while the build ran is not replaced
    // unless it is a file.
    if (Status target = blob::check_target(out); !target.ok()) return io_fail(target.error());
    if (part.value().rename_to(out) != 0) return Fail::work(lossy(out) + ": " + IoError::from_errno(errno).text());
    sync_parent(out);
    if (Outcome o = note_empty_lines(keys_path, source.empty_lines(), err)) return o;
    return note_written(choice.kind, built.value(), out, err);
}

Outcome build_held(const Choice& choice, const std::vector<std::string>& keys, const std::string& out, Out& err) {
    Done<std::uint64_t> built = build_and_save(choice.kind, keys, out, choice.block);
    if (!built.ok()) return naming_target(out, std::move(built.fail()));
    return note_written(choice.kind, built.value(), out, err);
}

// Keys that can be read only once: read, held while they are few, else
// spilled beside the target, then planned over and built from what was read.
Outcome build_read_once(const Cmd& cmd, Streams s) {
    const std::string& keys_path = cmd.positional[0];
    const std::string& out = cmd.positional[1];
    std::optional<Spill> spill;
    if (std::optional<std::uint64_t> at = stream_threshold(cmd.stream, cmd.index)) spill = Spill{*at, out, lossy(out)};
    Done<ReadOnce> read = read_once(keys_path, s.in, spill);
    if (!read.ok()) return std::move(read.fail());
    ReadOnce& keys = read.value();
    if (Outcome o = note_empty_lines(keys_path, keys.held.empty_lines, s.err)) return o;
    Choice choice{cmd.index, cmd.block};
    if (!keys.spilled) {
        if (cmd.index == INDEX_AUTO) {
            Done<Choice> planned = plan_choice(cmd, Corpus{.keys = &keys.held.keys}, s.err);
            if (!planned.ok()) return std::move(planned.fail());
            choice = planned.value();
        }
        return build_held(choice, keys.held.keys, out, s.err);
    }
    if (cmd.index == INDEX_AUTO) {
        Done<Choice> planned = plan_choice(cmd, Corpus{.spill = &keys.spilled->path()}, s.err);
        if (!planned.ok()) return std::move(planned.fail());
        choice = planned.value();
    }
    // Every key of the spill was checked as it was read, none too long.
    Source source(keys.spilled->path());
    source.show_as(keys_path);
    return build_streamed_to(cmd, choice, source, s.err);
}

}  // namespace

Outcome cmd_build(const Cmd& cmd, Streams s) {
    if (cmd.block && cmd.index != KIND_DICT) {
        return Fail::command_line("--block is the DictIndex block size and needs `--index dict`");
    }
    const std::string& keys_path = cmd.positional[0];
    const std::string& out = cmd.positional[1];
    // The rename over it is the build's work done: a signal after it no
    // longer stops the command.
    stop::set_target(out);
    if (Outcome refused = check_before_reading(keys_path, s.in.fd(), out)) return refused;
    Done<Reading> reading = reading_of(keys_path);
    if (!reading.ok()) return std::move(reading.fail());
    if (reading.value() == Reading::Once) return build_read_once(cmd, s);

    // A file, read by the plan and again by the build.
    Choice choice{cmd.index, cmd.block};
    if (cmd.index == INDEX_AUTO) {
        Done<Choice> planned = plan_choice(cmd, Corpus{}, s.err);
        if (!planned.ok()) return std::move(planned.fail());
        choice = planned.value();
    }
    if (std::optional<std::uint64_t> at = stream_threshold(cmd.stream, choice.kind); at && streams(keys_path, *at)) {
        Source source(keys_path, too_long_failure(choice.kind));
        return build_streamed_to(cmd, choice, source, s.err);
    }
    Done<Keys> read = read_keys(keys_path, s.in);
    if (!read.ok()) return std::move(read.fail());
    if (Outcome o = note_empty_lines(keys_path, read.value().empty_lines, s.err)) return o;
    return build_held(choice, read.value().keys, out, s.err);
}

}  // namespace quembrel::cli
