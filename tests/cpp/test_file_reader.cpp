/*
 * Tests the storage layer's reading primitives. retry_interrupted repeats a call that fails with
 * EINTR unless told to report it. FileReader reads exact byte counts from a fixed range of a
 * descriptor through an owned or borrowed buffer, refilling it as needed, and reports a file that
 * shrank or grew since it was measured. open_regular, blob::read_file and blob::map_file refuse
 * FIFOs, sockets and devices without waiting on them, with and without /proc. Directories keep the
 * system's own error in the loaders, while open_regular reports them as directories. The
 * FileReading fixture gives each test its own temporary directory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hash_index_testing.hpp"
#include "storage/blob.hpp"
#include "storage/file_reader.hpp"
#include "storage/retry.hpp"

namespace {

namespace fs = std::filesystem;
namespace blob = quembrel::blob;
using quembrel::FileReader;
using quembrel::IndexError;
using quembrel::IoError;
using quembrel::OnInterrupt;
using Bytes = std::vector<std::uint8_t>;

// The same seed gives the same bytes, which lets a test rewrite a file with its original content.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

void write_plain(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// True only for an io error of kind UnexpectedEof.
bool is_eof(const IndexError& e) { return e.is_io() && e.io_error().kind() == IoError::Kind::UnexpectedEof; }

class FileReading : public ::testing::Test {
protected:
    // Tests check the result with ASSERT_TRUE(fd) to catch a failed open.
    blob::UniqueFd open_file(const fs::path& p) { return blob::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }
    hash_testing::TempDir tmp;
    // tmp is declared before dir, so it is constructed first and dir can be initialised from its
    // path.
    fs::path dir{tmp.path()};
};

// ---- the retry ------------------------------------------------------------------------

TEST(RetryInterrupted, RetriesOrReportsAnInterruptedCall) {
    int calls = 0;
    // Fails with EINTR on the first two calls and returns 7 on the third.
    auto interrupted_twice = [&] {
        if (++calls <= 2) {
            errno = EINTR;
            return -1;
        }
        return 7;
    };
    EXPECT_EQ(quembrel::retry_interrupted(interrupted_twice), 7);
    // In the default mode, both interrupted calls are retried, which makes three calls in all.
    EXPECT_EQ(calls, 3);

    calls = 0;
    EXPECT_EQ(quembrel::retry_interrupted(interrupted_twice, OnInterrupt::Report), -1);
    EXPECT_EQ(errno, EINTR);
    // In Report mode, the first EINTR comes back at once with errno left at EINTR.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(quembrel::is_interrupted(IndexError::io_errno(EINTR)));
    EXPECT_FALSE(quembrel::is_interrupted(IndexError::io_errno(EIO)));
    EXPECT_FALSE(quembrel::is_interrupted(IndexError::format("x")));

    // Any other failure is returned at once, whatever the mode.
    calls = 0;
    auto fails = [&] {
        ++calls;
        errno = EIO;
        return -1;
    };
    // EIO is returned after one call, without a retry.
    EXPECT_EQ(quembrel::retry_interrupted(fails), -1);
    EXPECT_EQ(calls, 1);
}

// ---- the buffered reader ------------------------------------------------------------------

// Reads of every size against a model, across refills of a small buffer, over
// a range that starts and ends inside the file, with an owned and a borrowed buffer.
TEST_F(FileReading, ReadsSpanningRefillsMatchTheFile) {
    const Bytes content = random_bytes(5000, 1);
    write_plain(dir / "f", content);
    blob::UniqueFd fd = open_file(dir / "f");
    ASSERT_TRUE(fd);
    // The range runs from byte 123 to byte 4444 of a 5000-byte file, so it starts and ends inside
    // the file.
    const std::uint64_t start = 123, length = 4321;
    // The capacities run from zero through sizes smaller than most reads up to 10000, which is
    // larger than the whole range.
    for (const std::size_t capacity : {0u, 1u, 16u, 64u, 4096u, 10000u}) {
        std::vector<std::uint8_t> borrowed(capacity);
        for (const bool own : {true, false}) {
            FileReader reader = own ? FileReader(fd.get(), start, length, capacity)
                                    : FileReader(fd.get(), start, length, std::span(borrowed));
            // Seeding by capacity gives the owned and the borrowed reader the same sequence of
            // read sizes.
            std::mt19937_64 rng(capacity);
            std::uint64_t at = start;
            while (reader.remaining() > 0) {
                const std::size_t sizes[] = {1, 7, 15, 16, 17, 63, 64, 65, 200};
                std::size_t n = sizes[rng() % std::size(sizes)];
                // Clamped so that no read crosses the range's end.
                n = std::min<std::size_t>(n, reader.remaining());
                Bytes got(n);
                ASSERT_TRUE(reader.read_exact(got.data(), n).ok()) << capacity;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), content.begin() + static_cast<std::ptrdiff_t>(at)))
                    << "capacity " << capacity << " at " << at;
                at += n;
            }
            EXPECT_EQ(at, start + length);
            // The range ends where it was told to: one byte more is an error,
            // though the file goes on.
            std::uint8_t byte;
            // Byte 4444 exists in the file but lies past the range, so reading it must fail as end
            // of file.
            auto past = reader.read_exact(&byte, 1);
            ASSERT_FALSE(past.ok());
            EXPECT_TRUE(is_eof(past.error()));
        }
    }
}

TEST_F(FileReading, ExactSizeEndAndEmptyRanges) {
    const Bytes content = random_bytes(64, 2);
    write_plain(dir / "f", content);
    blob::UniqueFd fd = open_file(dir / "f");
    FileReader whole(fd.get(), 0, 64, 64);
    Bytes got(64);
    ASSERT_TRUE(whole.read_exact(got.data(), 64).ok());
    EXPECT_EQ(got, content);
    EXPECT_EQ(whole.remaining(), 0u);
    // A zero-byte read at the end succeeds.
    EXPECT_TRUE(whole.read_exact(got.data(), 0).ok());
    EXPECT_TRUE(whole.expect_end().ok());

    // An empty range at the file's end: zero bytes succeed, and one byte fails.
    FileReader empty(fd.get(), 64, 0, 16);
    EXPECT_TRUE(empty.read_exact(got.data(), 0).ok());
    EXPECT_TRUE(empty.expect_end().ok());
    EXPECT_FALSE(empty.read_exact(got.data(), 1).ok());
}

TEST_F(FileReading, AFileThatShrankAfterItWasMeasuredIsAnError) {
    write_plain(dir / "f", random_bytes(1000, 3));
    blob::UniqueFd fd = open_file(dir / "f");
    for (const std::size_t capacity : {0u, 64u, 4096u}) {
        // Reading starts at 0 after the 1000-byte length has been measured; the file is truncated
        // to 500 bytes on the next lines.
        FileReader reader(fd.get(), 0, 1000, capacity);  // measured at 1000 bytes
        Bytes got(600);
        ASSERT_EQ(::truncate((dir / "f").c_str(), 500), 0);
        ASSERT_TRUE(reader.read_exact(got.data(), 100).ok());
        // Bytes 100 to 700 are needed, but the file now ends at 500.
        auto r = reader.read_exact(got.data(), 600);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(is_eof(r.error())) << r.error().text();
        // The original content is restored for the next capacity.
        write_plain(dir / "f", random_bytes(1000, 3));
    }
    // A caller may name the error of a short file.
    FileReader torn(fd.get(), 0, 2000, 64);
    torn.on_short_file([] { return IndexError::io(IoError::with_message(IoError::Kind::Other, "torn")); });
    Bytes got(2000);
    auto r = torn.read_exact(got.data(), 1500);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "io error: torn");
}

TEST_F(FileReading, AFileThatGrewAfterItWasMeasuredIsAnError) {
    write_plain(dir / "f", random_bytes(300, 4));
    blob::UniqueFd fd = open_file(dir / "f");
    FileReader reader(fd.get(), 0, 300, 128);
    Bytes got(300);
    ASSERT_TRUE(reader.read_exact(got.data(), 300).ok());
    {
        std::ofstream more(dir / "f", std::ios::binary | std::ios::app);
        more << "x";
    }
    // All 300 measured bytes were read, yet a byte now follows them, so expect_end reports growth.
    auto end = reader.expect_end();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().text(), "io error: the file grew while it was read");
}

// ---- what loaders open --------------------------------------------------------------------

TEST_F(FileReading, LoadersRefuseEverythingButRegularFilesAtOnce) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path sock = dir / "sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, so the path stays NUL-terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> specials = {fifo.string(), sock.string()};
    // /dev/zero is included only where it exists.
    if (fs::exists("/dev/zero")) specials.push_back("/dev/zero");
    for (const std::string& p : specials) {
        // Both interrupt modes must refuse at once.
        for (const OnInterrupt on : {OnInterrupt::Retry, OnInterrupt::Report}) {
            auto read = blob::read_file(p, on);
            ASSERT_FALSE(read.ok()) << p;
            EXPECT_EQ(read.error().text(), "io error: not a regular file") << p;
            auto mapped = blob::map_file(p, on);
            ASSERT_FALSE(mapped.ok()) << p;
            EXPECT_EQ(mapped.error().text(), "io error: not a regular file") << p;
        }
    }
    ::close(s);

    // A directory fails as it always has, with the system's own error.
    auto read = blob::read_file(dir.string());
    ASSERT_FALSE(read.ok());
    // read_file gives the same text as a plain EISDIR error.
    EXPECT_EQ(read.error().text(), IndexError::io_errno(EISDIR).text());
    auto mapped = blob::map_file(dir.string());
    ASSERT_FALSE(mapped.ok());
    EXPECT_TRUE(mapped.error().is_io());
    // map_file fails on a directory with some other io error.
    EXPECT_NE(mapped.error().text(), "io error: not a regular file");

    // A missing file keeps its own error too.
    auto missing = blob::read_file((dir / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), IndexError::io_errno(ENOENT).text());
}

// A writer that opens a FIFO waits there for a reader; a loader that refuses
// the FIFO is never that reader.
TEST_F(FileReading, RefusingAFifoLeavesItsWriterWaiting) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<int> opened{-2};
    // The writer's open blocks until some process opens the FIFO for reading.
    std::thread writer([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        opened = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    });
    // Asleep once in its open (the only wait it has).
    auto asleep = [&] {
        // The state letter follows the last ')' and a space; rfind copes with a ')' inside the
        // thread name, and 'S' means sleeping.
        std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    };
    // Polls for up to about five seconds until the writer is asleep in its open.
    for (int i = 0; i < 5000 && (tid == 0 || !asleep()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const OnInterrupt on : {OnInterrupt::Retry, OnInterrupt::Report}) {
        auto held = quembrel::open_regular(fifo.string(), on);
        ASSERT_FALSE(held.ok());
        EXPECT_EQ(held.error().text(), "io error: not a regular file");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // opened still at -2 means the writer's open is still blocked, so the refusal never opened the
    // FIFO for reading.
    EXPECT_EQ(opened.load(), -2) << "the writer was let go";
    // A reader lets it go.
    const blob::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
    EXPECT_GE(opened.load(), 0);
    if (opened >= 0) ::close(opened);
}

// Without /proc to reopen through, the loaders open by name as they always
// did: a regular file and a directory as before, a FIFO still refused. Run in
// a child with a mount namespace of its own, where /proc is taken away.
TEST_F(FileReading, WithoutProcLoadersOpenByName) {
    const Bytes content = random_bytes(5000, 9);
    write_plain(dir / "f", content);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const pid_t pid = ::fork();
    // The child detaches /proc in a mount namespace of its own, which leaves the parent untouched.
    if (pid == 0) {
        // Mounts are made private first so the unmount does not reach the parent's namespace; exit
        // 77 means this is not possible here, and the parent then skips the test.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0) {
            ::_exit(77);
        }
        // Exit 77 again if /proc/self/fd can still be reached.
        if (::access("/proc/self/fd", F_OK) == 0) ::_exit(77);
        auto file = quembrel::open_regular((dir / "f").string());
        // Exit codes 1 to 4 name the check that failed.
        if (!file.ok() || file.value().size != content.size() || file.value().is_directory) ::_exit(1);
        auto read = blob::read_file((dir / "f").string());
        if (!read.ok() || !std::equal(read.value().begin(), read.value().end(), content.begin(), content.end())) {
            ::_exit(2);
        }
        auto directory = quembrel::open_regular(dir.string());
        if (!directory.ok() || !directory.value().is_directory) ::_exit(3);
        auto fifo = quembrel::open_regular((dir / "fifo").string());
        if (fifo.ok() || fifo.error().text() != "io error: not a regular file") ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot take /proc away here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileReading, ALoadedFileIsReadWholeAndLeftBlocking) {
    const Bytes content = random_bytes(70000, 5);
    write_plain(dir / "f", content);
    auto opened = quembrel::open_regular((dir / "f").string());
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().size, content.size());
    EXPECT_FALSE(opened.value().is_directory);
    // The descriptor is returned with O_NONBLOCK clear, so later reads block normally.
    EXPECT_EQ(::fcntl(opened.value().fd.get(), F_GETFL) & O_NONBLOCK, 0);
    // The whole 70000-byte file comes back intact in Report mode.
    auto read = blob::read_file((dir / "f").string(), OnInterrupt::Report);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(std::equal(read.value().begin(), read.value().end(), content.begin(), content.end()));
}

}  // namespace
