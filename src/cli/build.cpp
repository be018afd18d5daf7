// `quembrel build`: the option check, the stream decision, the choice of
// kind, the build in memory or streamed to a part file, and the notes.
#include "cli/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    if (!r.ok()) return Fail::from(r.error());
    return r.value();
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
        case KIND_PERFECT:
            return counted(PerfectHashIndex::build_to_file([&source] { return source.keys(); }, path,
                                                           perfect_hash::Repeats::Dropped));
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

namespace {

Outcome note_empty_lines(const std::string& keys_path, std::uint64_t empty, Out& err) {
    if (empty == 0) return std::nullopt;
    return err.write(keys_path + ": " + std::to_string(empty) + " empty lines skipped\n");
}

// The part file, created exclusively before the build so that two builds of
// one out path in one process, or a stale file of a dead process that had
// this pid, are never overwritten; removed again unless it was renamed.
class PartFile {
public:
    static Done<PartFile> create(std::string path) {
        if (Status named = refuse_nul(path); !named.ok()) return Fail::from(named.error());
        stop::Created made = stop::create_marked(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (made.fd < 0) return Fail::work(lossy(path) + ": " + IoError::from_errno(errno).text());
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
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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

Outcome build_streamed_to(const Cmd& cmd, const Choice& choice, Out& err) {
    const std::string& keys_path = cmd.positional[0];
    const std::string& out = cmd.positional[1];
    Done<PartFile> part = PartFile::create(part_path(out, static_cast<long>(::getpid())));
    if (!part.ok()) return std::move(part.fail());
    Source source(keys_path, too_long_failure(choice.kind));
    Done<std::uint64_t> built = build_streamed(choice.kind, source, part.value().path(), choice.block);
    if (std::optional<Fail> parked = source.take_failure()) return parked;
    if (!built.ok()) return std::move(built.fail());
    // The new file keeps the permission bits of the one it replaces, as an
    // in-memory build's atomic write does.
    struct stat old {};
    if (out.find('\0') == std::string::npos && ::fstatat(work_dir::base(), out.c_str(), &old, 0) == 0) {
        (void)::fchmodat(work_dir::base(), part.value().path().c_str(), old.st_mode & 0777, 0);
    }
    if (out.find('\0') != std::string::npos || part.value().rename_to(out) != 0) {
        const int code = out.find('\0') != std::string::npos ? EINVAL : errno;
        return Fail::work(lossy(out) + ": " + IoError::from_errno(code).text());
    }
    sync_parent(out);
    if (Outcome o = note_empty_lines(keys_path, source.empty_lines(), err)) return o;
    return note_written(choice.kind, built.value(), out, err);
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

    bool stream = false;
    if (cmd.stream.kind != StreamMode::Kind::Never) {
        const std::uint64_t threshold = cmd.stream.kind == StreamMode::Kind::Always ? 0
                                        : cmd.stream.kind == StreamMode::Kind::Size ? cmd.stream.size
                                                                                     : auto_stream_threshold();
        stream = streams(keys_path, threshold);
    }

    std::optional<Keys> held;
    Choice choice{cmd.index, cmd.block};
    if (cmd.index == INDEX_AUTO) {
        if (keys_path == "-") {
            Done<Keys> read = read_keys(keys_path, s.in);
            if (!read.ok()) return std::move(read.fail());
            held = std::move(read.value());
            if (Outcome o = note_empty_lines(keys_path, held->empty_lines, s.err)) return o;
        }
        Done<Choice> planned = plan_choice(cmd, held ? &held->keys : nullptr, s.err);
        if (!planned.ok()) return std::move(planned.fail());
        choice = planned.value();
    }

    if (stream) return build_streamed_to(cmd, choice, s.err);

    if (!held) {
        Done<Keys> read = read_keys(keys_path, s.in);
        if (!read.ok()) return std::move(read.fail());
        held = std::move(read.value());
        if (Outcome o = note_empty_lines(keys_path, held->empty_lines, s.err)) return o;
    }
    Done<std::uint64_t> built = build_and_save(choice.kind, held->keys, out, choice.block);
    if (!built.ok()) return std::move(built.fail());
    held.reset();
    return note_written(choice.kind, built.value(), out, s.err);
}

}  // namespace quembrel::cli
