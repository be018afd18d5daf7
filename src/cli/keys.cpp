// Keys files read whole, once or replayed lazily, and the stream threshold of
// the machine's available memory.
#include "cli/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "storage/blob.hpp"
#include "storage/retry.hpp"
#include "storage/utf8.hpp"
#include "storage/work_dir.hpp"

namespace quembrel::cli {

void strip_line_break(std::string& line) {
    if (line.empty() || line.back() != '\n') return;
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

std::string shown_path(std::string_view path) {
    return utf8::to_text_lossy({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
}

Status refuse_nul(const std::string& path) {
    if (path.find('\0') == std::string::npos) return ok_status();
    return IndexError::io(
        IoError::with_message(IoError::Kind::InvalidInput, "file name contained an unexpected NUL byte"));
}

Result<int> open_read(const std::string& path) {
    QM_TRY(refuse_nul(path));
    const int fd = retry_interrupted([&] { return ::openat(work_dir::base(), path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return IndexError::io_errno(errno);
    return fd;
}

namespace {

// What the next line of a keys file holds.
enum class Next : std::uint8_t { End, Key, TooLong };

// The next line as a key; an Io error for a failed read or a line that is not
// UTF-8. Empty lines are counted and passed.
// `consumed` counts the bytes of every line read, breaks included.
Result<Next> next_key(LineReader& reader, std::string& line, std::uint64_t& line_no, std::uint64_t& empty,
                      std::uint64_t max_key, std::uint64_t& consumed) {
    for (;;) {
        ++line_no;
        // The longest key, with the "\r\n" that may follow it.
        QM_TRY_ASSIGN(const LineReader::Line got, reader.read_line(line, max_key + 2));
        if (got == LineReader::Line::TooLong) return Next::TooLong;
        consumed += line.size();
        if (!utf8::is_valid(line)) {
            return IndexError::io(IoError::with_message(IoError::Kind::InvalidData, std::string(LINE_NOT_UTF8)));
        }
        if (got == LineReader::Line::End) return Next::End;
        strip_line_break(line);
        if (line.size() > max_key) return Next::TooLong;
        if (!line.empty()) return Next::Key;
        ++empty;
    }
}

// A line that could not be read, or is not UTF-8.
std::string read_failure(std::string_view shown, std::uint64_t line_no, const IndexError& e) {
    return line_failure(shown, line_no, e.io_error().text());
}

// The failure of a line longer than any key: the build's own when it has one.
Fail too_long(const std::optional<Fail>& own, std::string_view shown, std::uint64_t line_no, std::uint64_t max_key) {
    if (own) return *own;
    return Fail::work(line_failure(shown, line_no, key_longer_than(max_key)));
}

}  // namespace

Done<Keys> read_keys(const std::string& path, LineReader& stdin_reader, std::uint64_t max_key) {
    Done<ReadOnce> read = read_once(path, stdin_reader, std::nullopt, max_key);
    if (!read.ok()) return std::move(read.fail());
    return std::move(read.value().held);
}

Done<Reading> reading_of(const std::string& path) {
    if (path == "-") return Reading::Once;
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::fstatat(work_dir::base(), path.c_str(), &st, 0) != 0) {
        return Reading::File;
    }
    if (S_ISDIR(st.st_mode)) return Fail::work(shown_path(path) + ": " + IoError::from_errno(EISDIR).text());
    return S_ISREG(st.st_mode) ? Reading::File : Reading::Once;
}

namespace {

// Spill files of every command of the process take their names from one count.
std::atomic<std::uint64_t> SPILL_SEQ{0};

// Keys as a spill file holds them, one a line, each read back as written: a
// key that ends in "\r" gets a "\r\n", since the reader takes one "\r" off
// before a "\n".
class SpillWriter {
public:
    explicit SpillWriter(int fd) : out_(fd) {}
    Status key(std::string_view key) {
        QM_TRY(out_.write(key));
        return out_.write(key.ends_with('\r') ? std::string_view("\r\n") : std::string_view("\n"));
    }
    Status flush() { return out_.flush(); }

private:
    blob::FileWriter out_;
};

}  // namespace

Result<SpillFile> SpillFile::create(std::string_view beside) {
    // Owner-only: the file holds the user's keys.
    QM_TRY_ASSIGN(blob::SiblingFile made, blob::create_sibling(beside, SPILL_SEQ, ".keys", 0600, O_NOFOLLOW));
    return SpillFile(std::move(made.fd), std::move(made.path), std::move(made.mark));
}

Done<ReadOnce> read_once(const std::string& path, LineReader& stdin_reader, const std::optional<Spill>& spill,
                         std::uint64_t max_key) {
    std::optional<LineReader> file_reader;
    blob::UniqueFd fd;
    if (path != "-") {
        Result<int> opened = open_read(path);
        if (!opened.ok()) return Fail::work(path + ": " + opened.error().io_error().text());
        fd = blob::UniqueFd(opened.value());
        file_reader.emplace(fd.get());
    }
    LineReader& reader = file_reader ? *file_reader : stdin_reader;
    ReadOnce out;
    std::optional<SpillWriter> writer;
    const auto spill_failure = [&](const IndexError& e) { return Fail::work(spill->shown + ": " + e.io_error().text()); };
    // The keys held so far go first, then every later key straight to the file.
    const auto start_spill = [&]() -> std::optional<Fail> {
        Result<SpillFile> made = SpillFile::create(spill->beside);
        if (!made.ok()) return spill_failure(made.error());
        out.spilled.emplace(std::move(made.value()));
        writer.emplace(out.spilled->fd().get());
        for (const std::string& key : out.held.keys) {
            if (Status s = writer->key(key); !s.ok()) return spill_failure(s.error());
        }
        std::vector<std::string>().swap(out.held.keys);
        return std::nullopt;
    };
    std::string line;
    std::uint64_t line_no = 0;
    std::uint64_t consumed = 0;
    const auto spill_due = [&] { return spill && !writer && consumed >= spill->at; };
    KeyCheck per_key{SourceCheck()};
    for (;;) {
        if (spill_due()) {
            if (std::optional<Fail> f = start_spill()) return std::move(*f);
        }
        if (Status s = per_key.key(); !s.ok()) return Fail::from(s.error());
        Result<Next> got = next_key(reader, line, line_no, out.held.empty_lines, max_key, consumed);
        if (!got.ok()) return Fail::work(read_failure(path, line_no, got.error()));
        if (got.value() == Next::TooLong) return too_long(std::nullopt, path, line_no, max_key);
        if (got.value() == Next::End) break;
        if (writer) {
            if (Status s = writer->key(line); !s.ok()) return spill_failure(s.error());
        } else {
            out.held.keys.push_back(std::move(line));
            line = std::string();
        }
    }
    // Empty lines at the end count towards the mark as well.
    if (spill_due()) {
        if (std::optional<Fail> f = start_spill()) return std::move(*f);
    }
    if (writer) {
        if (Status s = writer->flush(); !s.ok()) return spill_failure(s.error());
        writer.reset();
        // A failed close may be a write that never reached the file.
        if (::close(out.spilled->fd().release()) != 0) return spill_failure(IndexError::io_errno(errno));
    }
    return out;
}

std::string Source::shown() const { return shown_path(shown_.value_or(path_)); }

StringStream Source::keys() const {
    *empty_lines_ = 0;
    const std::string shown = this->shown();
    Result<int> opened = open_read(path_);
    if (!opened.ok()) {
        *slot_ = Fail::work(shown + ": " + opened.error().io_error().text());
        return [] { return std::optional<std::string_view>(); };
    }
    // One pass: the open file, its reader, the line handed out last.
    struct Pass {
        std::string shown;
        blob::UniqueFd fd;
        LineReader reader;
        std::string line;
        std::uint64_t line_no = 0;
        std::uint64_t consumed = 0;
        bool ended = false;
        std::shared_ptr<std::optional<Fail>> slot;
        std::shared_ptr<std::uint64_t> empty;
        std::optional<Fail> too_long;
        std::uint64_t max_key;
        Pass(std::string s, int f, std::shared_ptr<std::optional<Fail>> sl, std::shared_ptr<std::uint64_t> e,
             std::optional<Fail> t, std::uint64_t m)
            : shown(std::move(s)),
              fd(f),
              reader(f),
              slot(std::move(sl)),
              empty(std::move(e)),
              too_long(std::move(t)),
              max_key(m) {}
    };
    auto pass = std::make_shared<Pass>(shown, opened.value(), slot_, empty_lines_, too_long_, max_key_);
    return [pass]() -> std::optional<std::string_view> {
        if (pass->ended) return std::nullopt;
        Result<Next> got =
            next_key(pass->reader, pass->line, pass->line_no, *pass->empty, pass->max_key, pass->consumed);
        if (!got.ok()) {
            *pass->slot = Fail::work(read_failure(pass->shown, pass->line_no, got.error()));
            got = Next::End;
        } else if (got.value() == Next::TooLong) {
            *pass->slot = too_long(pass->too_long, pass->shown, pass->line_no, pass->max_key);
            got = Next::End;
        }
        if (got.value() == Next::End) {
            pass->ended = true;
            pass->fd.reset();
            return std::nullopt;
        }
        return std::string_view(pass->line);
    };
}

// ---- the stream threshold ----------------------------------------------------------

double peak_per_key_byte(std::uint8_t kind) {
    // The in-memory build's peak resident memory over its keys file's size,
    // measured on `seq` keys of 10^7 lines (short keys cost the most per
    // byte; at 10^6 the interpreter's own memory weighs in too), rounded up.
    // Only this table decides which road a kind takes.
    static constexpr std::pair<std::uint8_t, double> PEAKS[] = {
        {KIND_DICT, 10.0}, {KIND_STRING, 9.0}, {KIND_COMPACT, 8.0}, {KIND_CLOSED, 8.0}, {KIND_PERFECT, 12.0},
    };
    double largest = 0.0;
    for (const auto& [code, peak] : PEAKS) {
        if (code == kind) return peak;
        largest = std::max(largest, peak);
    }
    return largest;
}

namespace {

// What a machine that does not say what it has available is taken to have:
// a modest figure, so that only small corpora are built in memory there.
constexpr std::uint64_t ONE_GIB = 1073741824;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::uint64_t available_from_meminfo(const std::optional<std::string>& text) {
    if (!text || !utf8::is_valid(*text)) return ONE_GIB;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("MemAvailable:")) continue;
        // The second whitespace-separated field; the first is the label
        // when a blank follows it.
        std::string_view field;
        int seen = 0;
        for (std::size_t i = 0; i < line.size() && seen < 2;) {
            while (i < line.size() && is_blank(line[i])) ++i;
            const std::size_t start = i;
            while (i < line.size() && !is_blank(line[i])) ++i;
            if (i > start) {
                ++seen;
                field = line.substr(start, i - start);
            }
        }
        if (seen < 2) return ONE_GIB;
        const auto kib = parse_unsigned(field);
        if (!kib || *kib >= (std::uint64_t{1} << 54)) return ONE_GIB;
        return *kib * 1024;
    }
    return ONE_GIB;
}

std::uint64_t available_memory() {
    Result<int> opened = open_read("/proc/meminfo");
    if (!opened.ok()) return available_from_meminfo(std::nullopt);
    blob::UniqueFd fd(opened.value());
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = retry_interrupted([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) return available_from_meminfo(std::nullopt);
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return available_from_meminfo(text);
}

std::uint64_t auto_stream_threshold(std::uint64_t available, std::uint8_t kind) {
    return static_cast<std::uint64_t>(static_cast<double>(available / 2) / peak_per_key_byte(kind));
}

}  // namespace quembrel::cli
