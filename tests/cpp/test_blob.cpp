/*
 * Exercises the blob storage layer: the streaming payload hasher, the header checksum and the
 * little-endian field helpers, the Hashed writer wrapper, and SharedBytes views that share one
 * owner across slices and may be backed by a file mapping. It also covers the atomic file writer,
 * which writes a sibling temporary and then replaces the target. Tests drive
 * write_atomically_with, write_streamed and write_parts through FileWriter bodies. Afterwards they
 * check that the directory holds only the target, that permission bits follow the target's rules,
 * and that failures leave the old content. Each fixture test gets its own directory from TempDir,
 * and the process-wide WRITE_SEQ counter is read before and after calls to tell whether a
 * temporary name was drawn.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "storage/blob.hpp"

namespace {

namespace fs = std::filesystem;
namespace blob = quembrel::blob;
using quembrel::BlockHasher;
using quembrel::Hashed;
using quembrel::IndexError;
using quembrel::InternalFailure;
using quembrel::IoError;
using quembrel::SharedBytes;
using quembrel::Status;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters of s as bytes with no terminating zero, so "abc" gives exactly three
// bytes.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The same n and seed always give the same bytes, so a failing case repeats exactly; each byte is
// the low eight bits of one 64-bit draw.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty vector
// instead of raising an error.
Bytes read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes b straight to p with a plain stream, truncating any file there, to set up an existing
// target or stale temporary without going through the atomic writer.
void write_plain(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- checksums ----------------------------------------------------------------

TEST(Checksums, PayloadKnownAnswers) {
    // The empty input and a hasher that never saw an update must finish to the same value.
    EXPECT_EQ(blob::hash_block(Bytes{}), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(blob::hash_block(bytes_of("abc")), 0xd548a05aab54937fULL);
    BlockHasher fresh;
    EXPECT_EQ(fresh.finish(), 0xe220a8397b1dcdafULL);
}

// Plain model: one hash_block call over the whole input, against a hasher fed
// the same bytes cut at random points (which lands pieces on every tail state).
TEST(Checksums, HasherIgnoresHowTheInputIsCut) {
    BlockHasher abc;
    // Feeding "a" then "bc" must give the one-shot hash of "abc" pinned in the previous test.
    abc.update(bytes_of("a"));
    abc.update(bytes_of("bc"));
    EXPECT_EQ(abc.finish(), 0xd548a05aab54937fULL);

    std::mt19937_64 rng(5);
    // Sizes straddle 8 and 32 so pieces end both inside and on those boundaries; each size also
    // seeds its own input.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 20u, 31u, 32u, 33u, 100u, 1000u}) {
        const Bytes input = random_bytes(n, n);
        const std::uint64_t want = blob::hash_block(input);
        for (int trial = 0; trial < 20; ++trial) {
            BlockHasher h;
            std::size_t at = 0;
            while (at < n) {
                // rng() % 12 gives pieces of 0 to 11 bytes, capped at what is left; a zero piece
                // leaves at unchanged and the loop draws again, so empty updates are mixed in too.
                const std::size_t piece = std::min<std::size_t>(n - at, rng() % 12);
                h.update(input.data() + at, piece);
                at += piece;
                // finish reads without disturbing later updates
                (void)h.finish();
            }
            EXPECT_EQ(h.finish(), want) << n;
            // total() counts every byte fed across all updates, so it equals n however the input
            // was cut.
            EXPECT_EQ(h.total(), n);
        }
    }
    // A fixed cut of 3, 9 and 8 bytes over 20 bytes, so this split is checked on every run
    // regardless of what the random cuts hit.
    const Bytes twenty = random_bytes(20, 99);
    BlockHasher h;
    h.update(twenty.data(), 3);
    h.update(twenty.data() + 3, 9);
    h.update(twenty.data() + 12, 8);
    EXPECT_EQ(h.finish(), blob::hash_block(twenty));
}

// An empty span may carry a null pointer, which must never reach memcpy
// (the sanitizer build aborts if it does).
TEST(Checksums, EmptyUpdatesWithANullPointerChangeNothing) {
    const Bytes abc = bytes_of("abc");
    BlockHasher h;
    // Both forms of empty update are tried before any data, and again below after three bytes,
    // while a partial word is held.
    h.update(nullptr, 0);
    h.update(std::span<const std::uint8_t>{});
    EXPECT_EQ(h.total(), 0u);
    EXPECT_EQ(h.finish(), blob::hash_block(Bytes{}));
    h.update(abc);
    h.update(nullptr, 0);  // with part of a word held
    EXPECT_EQ(h.total(), 3u);
    EXPECT_EQ(h.finish(), blob::hash_block(abc));
}

TEST(Checksums, HeaderChecksumCoversEveryByteBeforeIt) {
    Bytes header = bytes_of("BMP8");
    header.resize(32, 0);
    // The known answer for "BMP8" padded with zeros to 32 bytes pins the checksum function itself.
    EXPECT_EQ(blob::header_checksum(header.data(), header.size()), 0x3ebb43c8u);

    header.resize(36);
    // seal_header writes the checksum of the first 32 bytes into the four bytes after them, which
    // is why the header is grown to 36 first.
    blob::seal_header(header.data(), 32);
    EXPECT_EQ(blob::get_u32(header.data() + 32), 0x3ebb43c8u);
    EXPECT_TRUE(blob::check_header_checksum(header.data(), 32).ok());
    // Flipping one bit in any of the 36 bytes, the stored checksum included, must be caught with
    // the same fixed message.
    for (std::size_t i = 0; i < 36; ++i) {
        Bytes bad = header;
        bad[i] ^= 0x01;
        Status s = blob::check_header_checksum(bad.data(), 32);
        ASSERT_FALSE(s.ok()) << i;
        EXPECT_EQ(s.error().text(), "format error: header checksum mismatch");
    }
}

TEST(Checksums, LittleEndianFields) {
    Bytes b;
    blob::push_u16(b, 0x0102);
    blob::push_u32(b, 0x03040506);
    blob::push_u64(b, 0x0708090a0b0c0d0eULL);
    EXPECT_EQ(b, (Bytes{2, 1, 6, 5, 4, 3, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 9, 8, 7}));
    EXPECT_EQ(blob::get_u16(b.data()), 0x0102);
    // Reading four bytes at offset 3 takes 5, 4, 3 and 0x0e, which little-endian gives 0x0e030405;
    // the read straddles two pushed fields and needs no alignment.
    EXPECT_EQ(blob::get_u32(b.data() + 3), 0x0e030405u);
    EXPECT_EQ(blob::get_u64(b.data() + 6), 0x0708090a0b0c0d0eULL);
}

// ---- Hashed ---------------------------------------------------------------------

// Accepts writes until a byte budget runs out, then fails the whole call.
class BudgetWriter final : public blob::Writer {
public:
    explicit BudgetWriter(std::size_t budget) : budget_(budget) {}
    Status flush() override { return quembrel::ok_status(); }
    Bytes got;

protected:
    // A call larger than the remaining budget is refused whole with a storage-full error and
    // copies none of its bytes, so got only ever holds complete calls.
    Status write_bytes(const std::uint8_t* data, std::size_t n) override {
        if (n > budget_) return IndexError::io(IoError::from_kind(IoError::Kind::StorageFull));
        budget_ -= n;
        got.insert(got.end(), data, data + n);
        return quembrel::ok_status();
    }

private:
    // Bytes still allowed; it only ever shrinks.
    std::size_t budget_;
};

TEST(HashedWriter, ForwardsThenHashesAndAFailedWriteLeavesTheChecksum) {
    BudgetWriter inner(10);
    Hashed hashed(inner);
    ASSERT_TRUE(hashed.write(bytes_of("abc")).ok());
    ASSERT_TRUE(hashed.write(bytes_of("defg")).ok());
    const std::uint64_t before = hashed.finish();
    EXPECT_EQ(before, blob::hash_block(bytes_of("abcdefg")));

    // "hijkl" needs 5 bytes but only 3 of the 10 remain, so the inner writer refuses it and Hashed
    // must keep its checksum and byte count at the first 7 bytes.
    Status s = hashed.write(bytes_of("hijkl"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "io error: no storage space");
    EXPECT_EQ(hashed.finish(), before);
    EXPECT_EQ(hashed.written(), 7u);
    EXPECT_EQ(inner.got, bytes_of("abcdefg"));
}

// ---- SharedBytes ----------------------------------------------------------------

TEST(SharedBytesTest, HeapCopiesAndSlicesShareOneOwner) {
    const Bytes src = random_bytes(1000, 1);
    SharedBytes a = SharedBytes::from_owned(src);
    EXPECT_FALSE(a.is_mapped());
    ASSERT_EQ(a.size(), 1000u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), src.begin()));
    // use_count counts holders of the single shared owner; slicing adds a holder instead of
    // copying, as the pointer check below shows.
    EXPECT_EQ(a.use_count(), 1);
    {
        SharedBytes mid = a.slice(100, 50);
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_EQ(mid.data(), a.data() + 100);
        EXPECT_EQ(mid.size(), 50u);
        // slice_from(50) on a 50-byte slice is allowed and gives an empty view at the end that
        // still holds the owner.
        SharedBytes tail = mid.slice_from(50);
        EXPECT_TRUE(tail.empty());
        EXPECT_EQ(a.use_count(), 3);
    }
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_THROW((void)a.slice(999, 2), InternalFailure);
    // SIZE_MAX as an offset would wrap to 1 if offset and length were simply added, so this throw
    // shows the bound holds against overflow.
    EXPECT_THROW((void)a.slice(SIZE_MAX, 2), InternalFailure);
    // One past the end; slice_from(1000) would be the empty tail.
    EXPECT_THROW((void)a.slice_from(1001), InternalFailure);

    SharedBytes empty = SharedBytes::from_owned({});
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_NE(empty.data(), nullptr);  // safe to hand to memcpy with length 0

    // From 2 MiB up the copy sits on a huge-page boundary.
    SharedBytes big = SharedBytes::from_owned(Bytes(std::size_t{1} << 21, 0xab));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % (std::size_t{1} << 21), 0u);
    // The last byte is read as well, so the whole 2 MiB range is filled and not only the aligned
    // start.
    EXPECT_EQ(big[(std::size_t{1} << 21) - 1], 0xab);
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-blob-XXXXXX";
        // mkdtemp replaces the X's in place with a unique name and creates the directory; a
        // failure stops the test before its body runs.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights are added back first so remove_all can enter and clear the directory even
        // if its permissions were narrowed; errors are collected in ec so teardown never fails a
        // test.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    // Every name in the directory, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir;
};

using MapFile = TempDir;

// Scans the process's own memory-map listing for a line containing path, telling whether any
// mapping of that file is still live; a removed file's line still contains its old path, so it is
// still found.
bool maps_list(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(path) != std::string::npos) return true;
    }
    return false;
}

// Resolves each entry under /proc/self/fd and reports whether any open descriptor points at a name
// containing path; entries that cannot be read resolve to an empty path and never match.
bool fd_open_on(const std::string& path) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().find(path) != std::string::npos) return true;
    }
    return false;
}

TEST_F(MapFile, OutlivesTheFileAndUnmapsWithItsLastHolder) {
    const fs::path p = dir / "blob.bin";
    const Bytes content = random_bytes(10000, 3);
    write_plain(p, content);

    auto mapped = blob::map_file(p.string());
    ASSERT_TRUE(mapped.ok()) << mapped.error().text();
    SharedBytes bytes = std::move(mapped).value();
    EXPECT_TRUE(bytes.is_mapped());
    EXPECT_FALSE(fd_open_on(p.string()));  // the descriptor is closed at once
    EXPECT_TRUE(maps_list(p.string()));

    // The file is removed while mapped; the mapping keeps its data readable without the name.
    fs::remove(p);
    SharedBytes part = bytes.slice(5000, 5000);
    // Dropping the full view leaves the slice as the only holder, so the mapping must stay.
    bytes = SharedBytes();
    EXPECT_TRUE(std::equal(part.begin(), part.end(), content.begin() + 5000));
    EXPECT_TRUE(maps_list(p.string()));
    // Releasing the last holder is what unmaps, so the map line disappears.
    part = SharedBytes();
    EXPECT_FALSE(maps_list(p.string()));
}

TEST_F(MapFile, EmptyFileDirectoryAndMissingFile) {
    const fs::path empty = dir / "empty";
    write_plain(empty, {});
    // An empty file still succeeds, with a zero-length view.
    auto e = blob::map_file(empty.string());
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(e.value().size(), 0u);

    // A directory and a missing path both fail as I/O errors, and neither failure leaves a
    // descriptor on the directory open.
    for (const fs::path& p : {dir, dir / "missing"}) {
        auto r = blob::map_file(p.string());
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_TRUE(r.error().is_io()) << r.error().text();
    }
    EXPECT_FALSE(fd_open_on(dir.string()));
}

TEST_F(MapFile, ReadFileCopiesTheWholeFile) {
    const fs::path p = dir / "blob.bin";
    // Sizes 0, 1, 70000 and one just past 2 MiB, so the alignment check below only runs for the
    // last.
    for (std::size_t n : {0u, 1u, 70000u, (1u << 21) + 3}) {
        const Bytes content = random_bytes(n, n);
        write_plain(p, content);
        auto r = blob::read_file(p.string());
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().is_mapped());
        EXPECT_TRUE(std::equal(r.value().begin(), r.value().end(), content.begin(), content.end()));
        // Read straight into the final buffer, which is huge-page aligned from 2 MiB up.
        if (n >= (1u << 21)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.value().data()) % (1u << 21), 0u);
        }
    }
    auto missing = blob::read_file((dir / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_io());
}

// ---- atomic writer ----------------------------------------------------------------

TEST(SplitTarget, NamesTheDirectoryAndFile) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    };
    // An empty path, "/" or a path ending in ".." has no file name and falls back to "index";
    // trailing slashes, a trailing "." and doubled slashes do not change the name, and a bare name
    // gets an empty directory.
    const Case cases[] = {
        {"a/b", "a", "b"},       {"b", "", "b"},         {"", ".", "index"},  {"/", ".", "index"},
        {"a/..", "a", "index"},  {"..", "", "index"},    {"/x", "/", "x"},    {"a/b/", "a", "b"},
        {"./x", ".", "x"},       {"a//b", "a", "b"},     {"a/b/.", "a", "b"}, {"/a/b.bin", "/a", "b.bin"},
    };
    for (const auto& c : cases) {
        const auto s = blob::split_target(c.path);
        EXPECT_EQ(s.dir, c.dir) << c.path;
        EXPECT_EQ(s.name, c.name) << c.path;
    }
    const std::string pid = std::to_string(::getpid());
    // sibling_path appends the process id, the given number and the suffix to the whole path, so
    // the temporary stays in the target's directory: "d/x.idx" with 7 becomes
    // "d/x.idx.<pid>.7.tmp".
    EXPECT_EQ(blob::sibling_path("d/x.idx", 7, ".tmp"), "d/x.idx." + pid + ".7.tmp");
    EXPECT_EQ(blob::sibling_path("x.idx", 0, ".spill"), "x.idx." + pid + ".0.spill");
    EXPECT_EQ(blob::sibling_path("/x", 1, ".tmp"), "/x." + pid + ".1.tmp");
}

using AtomicWrite = TempDir;

Status write_bytes(const fs::path& p, const Bytes& b) {
    // Routes one whole buffer through the atomic writer; the body's Status becomes the call's
    // result.
    return blob::write_atomically_with(p.string(), [&](blob::FileWriter& w) { return w.write(b); });
}

mode_t current_umask() {
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

TEST_F(AtomicWrite, CreatesExactlyTheTargetWithDefaultPermissions) {
    const fs::path p = dir / "out.idx";
    const Bytes content = random_bytes(20000, 8);  // several buffer loads
    ASSERT_TRUE(write_bytes(p, content).ok());
    EXPECT_EQ(read_all(p), content);
    // No temporary is left beside the target.
    EXPECT_EQ(names(), std::vector<std::string>{"out.idx"});
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // A new file gets 0666 filtered by the umask; with umask 022 that is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~current_umask());
}

TEST_F(AtomicWrite, ReplacingKeepsTheTargetsPermissionBits) {
    const fs::path p = dir / "out.idx";
    write_plain(p, bytes_of("old"));
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_TRUE(write_bytes(p, bytes_of("new")).ok());
    EXPECT_EQ(read_all(p), bytes_of("new"));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(AtomicWrite, ReplacingDropsSetuidSetgidAndSticky) {
    const fs::path p = dir / "out.idx";
    for (const mode_t mode : {04755, 02750, 01644, 07777}) {
        write_plain(p, bytes_of("old"));
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        if ((st.st_mode & 07777) != mode) continue;  // a file system that refuses the bit
        ASSERT_TRUE(write_bytes(p, bytes_of("new")).ok());
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // Only the low nine bits survive a replace: 04755 becomes 0755 and 07777 becomes 0777.
        EXPECT_EQ(st.st_mode & 07777, mode & 0777) << std::oct << mode;
    }
}

TEST_F(AtomicWrite, ALinkAtTheTargetIsReplacedAndItsTargetLeftAlone) {
    const fs::path target = dir / "elsewhere";
    write_plain(target, bytes_of("keep me"));
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    const fs::path link = dir / "out.idx";
    fs::create_symlink(target, link);
    ASSERT_TRUE(write_bytes(link, bytes_of("new")).ok());
    // The link itself is replaced by a regular file rather than written through.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_all(link), bytes_of("new"));
    EXPECT_EQ(read_all(target), bytes_of("keep me"));
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);  // the bits of the file the link named

    // A dangling link is replaced as well, with the bits of a new file.
    const fs::path dangling = dir / "dangling.idx";
    fs::create_symlink(dir / "nowhere", dangling);
    ASSERT_TRUE(write_bytes(dangling, bytes_of("x")).ok());
    EXPECT_FALSE(fs::is_symlink(dangling));
    // The dangling link's destination is never created.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Every way a write can fail leaves the old file as it was and no temporary.
TEST_F(AtomicWrite, FailuresLeaveTheTargetAndNoTemporary) {
    const fs::path p = dir / "out.idx";
    const Bytes old = random_bytes(5000, 4);
    write_plain(p, old);

    // The body's own error comes back unchanged, after it wrote a lot.
    Status s = blob::write_atomically_with(p.string(), [&](blob::FileWriter& w) -> Status {
        QM_TRY(w.write(random_bytes(30000, 5)));
        return IndexError::build("test: the body gave up");
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "build error: test: the body gave up");
    EXPECT_EQ(read_all(p), old);
    EXPECT_EQ(names(), std::vector<std::string>{"out.idx"});

    // A failing step of the body (a seek to an impossible offset).
    s = blob::write_atomically_with(p.string(), [&](blob::FileWriter& w) -> Status {
        QM_TRY(w.write(bytes_of("partial")));
        // No file can reach offset UINT64_MAX, so the seek fails and its I/O error is returned as
        // the body's result.
        return w.seek(UINT64_MAX);
    });
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_io());
    EXPECT_EQ(read_all(p), old);
    EXPECT_EQ(names(), std::vector<std::string>{"out.idx"});

    // An internal failure escaping the body still removes the temporary file.
    EXPECT_THROW((void)blob::write_atomically_with(p.string(),
                                                   [&](blob::FileWriter&) -> Status {
                                                       // internal_failure throws, so the body never
                                                       // returns; the writer must clean up while the
                                                       // exception passes through it.
                                                       quembrel::internal_failure("test: invariant");
                                                   }),
                 InternalFailure);
    EXPECT_EQ(names(), std::vector<std::string>{"out.idx"});

    // The target is a directory with something in it.
    const fs::path sub = dir / "sub";
    fs::create_directory(sub);
    write_plain(sub / "keep", old);
    // Replacing a non-empty directory fails; the directory and its file survive and no temporary
    // is left.
    s = write_bytes(sub, bytes_of("x"));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_io());
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_EQ(names(), (std::vector<std::string>{"out.idx", "sub"}));

    // A path ending in ".." names a directory: refused before a temporary is made.
    const auto before = blob::WRITE_SEQ.load();
    s = write_bytes(sub / "..", bytes_of("x"));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_io());
    // An unchanged WRITE_SEQ shows no temporary name was ever drawn.
    EXPECT_EQ(blob::WRITE_SEQ.load(), before);
    EXPECT_EQ(names(), (std::vector<std::string>{"out.idx", "sub"}));
    EXPECT_EQ(fs::directory_iterator(sub)->path().filename(), "keep");
}

// What stands at a path, told apart the way a replaced node would show.
struct NodeState {
    // Only the S_IFMT type bits and the device number are kept, so a swap to another kind of node
    // or device shows as a difference, while changes to content or permission bits do not.
    mode_t type;
    dev_t rdev;
    bool operator==(const NodeState&) const = default;
};

NodeState node_at(const fs::path& p) {
    struct stat st {};
    // lstat sees a link as a link, not as what it names; a path it cannot see reads as {0, 0}.
    if (::lstat(p.c_str(), &st) != 0) return {0, 0};
    return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev};
}

class WriteTarget : public TempDir {
protected:
    // Refused before a temporary exists or the body runs, with an error that
    // names the path, and left as it was.
    void expect_refused(const fs::path& p) {
        // check_target is tried on its own first; the full write below must then fail with the
        // same text and change nothing.
        Status checked = blob::check_target(p.string());
        ASSERT_FALSE(checked.ok());
        EXPECT_TRUE(checked.error().is_io());
        EXPECT_NE(checked.error().text().find(p.string()), std::string::npos) << checked.error().text();

        const std::vector<std::string> before_names = names();
        const NodeState before = node_at(p);
        // The sequence is read first so the test can show the write never drew a temporary name.
        const auto seq = blob::WRITE_SEQ.load();
        bool body_ran = false;
        Status s = blob::write_atomically_with(p.string(), [&](blob::FileWriter& w) {
            body_ran = true;
            return w.write(bytes_of("new"));
        });
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), checked.error().text());
        EXPECT_FALSE(body_ran);
        EXPECT_EQ(blob::WRITE_SEQ.load(), seq);
        EXPECT_EQ(node_at(p), before);
        EXPECT_EQ(names(), before_names);
    }
};

// Only a regular file, a missing path or a link to either may be replaced.
TEST_F(WriteTarget, OnlyARegularFileOrNothingIsReplaced) {
    write_plain(dir / "file", bytes_of("old"));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_directory(dir / "subdir");
    fs::create_symlink(dir / "file", dir / "to-file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    fs::create_symlink(dir / "subdir", dir / "to-subdir");
    // A file, a link to one, a dangling link and a missing name all pass the check.
    for (const char* name : {"file", "to-file", "dangling", "missing"}) {
        EXPECT_TRUE(blob::check_target((dir / name).string()).ok()) << name;
    }
    for (const char* name : {"fifo", "to-fifo", "subdir", "to-subdir"}) {
        SCOPED_TRACE(name);
        expect_refused(dir / name);
    }
}

TEST_F(WriteTarget, ADeviceNodeOrALinkToOneIsNotReplaced) {
    // Making a character device usually needs privilege; without it the test is skipped, not
    // failed.
    if (::mknod((dir / "device").c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "no permission to make a device node";
    }
    fs::create_symlink(dir / "device", dir / "to-device");
    for (const char* name : {"device", "to-device"}) {
        SCOPED_TRACE(name);
        expect_refused(dir / name);
    }
}

// A node put at the target while the body writes is not replaced either.
TEST_F(WriteTarget, ASwapForAFifoWhileTheBodyRunsIsLeftAlone) {
    const fs::path p = dir / "out.idx";
    write_plain(p, bytes_of("old"));
    Status s = blob::write_atomically_with(p.string(), [&](blob::FileWriter& w) -> Status {
        // The target becomes a FIFO only after the write has started, so the writer must notice at
        // replace time; the error must name the path and the FIFO must stay.
        fs::remove(p);
        if (::mkfifo(p.c_str(), 0644) != 0) return IndexError::build("test: mkfifo failed");
        return w.write(bytes_of("new"));
    });
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_io());
    EXPECT_NE(s.error().text().find(p.string()), std::string::npos) << s.error().text();
    EXPECT_EQ(node_at(p).type, static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(names(), std::vector<std::string>{"out.idx"});
}

TEST_F(AtomicWrite, MissingDirectoryCreatesNothing) {
    Status s = write_bytes(dir / "nowhere" / "out.idx", bytes_of("x"));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_io());
    // Nothing is created in the test directory, not even the missing subdirectory.
    EXPECT_TRUE(names().empty());
}

TEST_F(AtomicWrite, TakenTemporaryNamesAreSkippedUpTo128) {
    const fs::path p = dir / "out.idx";
    const std::string pid = std::to_string(::getpid());
    auto taken = [&](std::uint64_t seq) { return "out.idx." + pid + "." + std::to_string(seq) + ".tmp"; };

    // The next name is left over from a crashed process of the same id.
    std::uint64_t seq = blob::WRITE_SEQ.load();
    write_plain(dir / taken(seq), bytes_of("stale"));
    ASSERT_TRUE(write_bytes(p, bytes_of("fresh")).ok());
    EXPECT_EQ(read_all(p), bytes_of("fresh"));
    // The stale name at seq is skipped and seq + 1 is used, so the counter advanced by two.
    EXPECT_EQ(blob::WRITE_SEQ.load(), seq + 2);
    fs::remove(dir / taken(seq));

    // All 128 names it will try are taken.
    seq = blob::WRITE_SEQ.load();
    for (std::uint64_t i = 0; i < 128; ++i) write_plain(dir / taken(seq + i), {});
    Status s = write_bytes(p, bytes_of("never"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "io error: entity already exists");
    // Exactly 128 numbers are drawn before giving up with the exclusive-create error; the 128
    // stale files plus the target make the 129 names.
    EXPECT_EQ(blob::WRITE_SEQ.load(), seq + 128);
    EXPECT_EQ(read_all(p), bytes_of("fresh"));
    EXPECT_EQ(names().size(), 129u);
}

TEST_F(AtomicWrite, StreamedFramingPutsTheHeaderFirst) {
    const fs::path p = dir / "out.blob";
    const Bytes payload = random_bytes(50000, 6);
    // L reserves 24 bytes ahead of the payload; the header builder runs after the body with the
    // payload checksum, and its bytes fill that space.
    constexpr std::size_t L = 24;
    std::uint64_t seen = 0;
    Status s = blob::write_streamed(
        p.string(), L,
        [&](Hashed& w) -> Status {
            // Uneven pieces, some larger than the buffer.
            for (std::size_t at = 0; at < payload.size();) {
                const std::size_t n = std::min<std::size_t>(payload.size() - at, at % 3 == 0 ? 9000 : 777);
                QM_TRY(w.write(payload.data() + at, n));
                at += n;
            }
            return quembrel::ok_status();
        },
        [&](std::uint64_t checksum) {
            seen = checksum;
            Bytes h = bytes_of("TST1");
            blob::push_u64(h, payload.size());
            blob::push_u64(h, checksum);
            // 4 + 8 + 8 + 4 makes 24 bytes; the zero u32 holds the place that seal_header fills
            // with the checksum of the first 20.
            blob::push_u32(h, 0);
            blob::seal_header(h.data(), 20);
            return h;
        });
    ASSERT_TRUE(s.ok()) << s.error().text();
    const Bytes file = read_all(p);
    ASSERT_EQ(file.size(), L + payload.size());
    EXPECT_EQ(Bytes(file.begin() + L, file.end()), payload);
    EXPECT_EQ(seen, blob::hash_block(payload));
    // The payload checksum sits at offset 12, after the 4-byte tag and the 8-byte length.
    EXPECT_EQ(blob::get_u64(file.data() + 12), seen);
    EXPECT_TRUE(blob::check_header_checksum(file.data(), 20).ok());

    // A header builder's error fails the write like a body's.
    s = blob::write_streamed(
        p.string(), 4,
        [&](Hashed& w, blob::FileWriter& file) -> Status {
            QM_TRY(w.write(bytes_of("zz")));
            EXPECT_EQ(file.position(), 6u);  // placeholder, then payload
            return quembrel::ok_status();
        },
        [&](std::uint64_t) -> quembrel::Result<Bytes> { return IndexError::format("test: no header"); });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "format error: test: no header");
    // The file from the first write is untouched, since the failed write never replaces it.
    EXPECT_EQ(read_all(p), file);
    EXPECT_EQ(names(), std::vector<std::string>{"out.blob"});
}

TEST_F(AtomicWrite, InMemoryPartsAndInPlaceBodies) {
    const fs::path p = dir / "parts";
    const Bytes a = bytes_of("HEAD"), b = random_bytes(9000, 1), c = bytes_of("tail");
    // The parts are written back to back with nothing between them.
    ASSERT_TRUE(blob::write_parts(p.string(), {a, b, c}).ok());
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(read_all(p), want);

    // A body that sizes, maps and fills the file itself, then reads back.
    Status s = blob::write_atomically_with(p.string(), [&](blob::FileWriter& w) -> Status {
        // set_len sizes the temporary first so the 10000-byte mapping has file behind every byte.
        QM_TRY(w.set_len(10000));
        QM_TRY_ASSIGN(blob::WritableMap map, blob::WritableMap::map(w.fd(), 10000));
        // Byte i gets i mod 256, so byte 9996 = 39 * 256 + 12 holds 0x0c.
        for (std::size_t i = 0; i < map.size(); ++i) map.data()[i] = static_cast<std::uint8_t>(i);
        QM_TRY(map.sync(4097, 100));
        QM_TRY(map.sync_all());
        QM_TRY(w.write_at(0, bytes_of("MAP!")));
        Bytes back(4);
        // Reads exactly the last four bytes of the file.
        QM_TRY(w.read_at(9996, back));
        EXPECT_EQ(back, (Bytes{0x0c, 0x0d, 0x0e, 0x0f}));
        Bytes past(8);
        // Eight bytes from 9996 run four past the end, so the short read is reported as an error.
        Status eof = w.read_at(9996, past);
        EXPECT_FALSE(eof.ok());
        return quembrel::ok_status();
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
    const Bytes file = read_all(p);
    ASSERT_EQ(file.size(), 10000u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), bytes_of("MAP!"));
    // 5000 mod 256 is 136, a value written through the map that must survive the replace alongside
    // "MAP!" written with write_at.
    EXPECT_EQ(file[5000], static_cast<std::uint8_t>(5000));
    EXPECT_EQ(names(), std::vector<std::string>{"parts"});
}

TEST_F(AtomicWrite, EmptyWritesWithANullPointerWriteNothing) {
    const fs::path p = dir / "out.idx";
    const Bytes abc = bytes_of("abc");
    Status s = blob::write_atomically_with(p.string(), [&](blob::FileWriter& w) -> Status {
        QM_TRY(w.write(std::span<const std::uint8_t>{}));  // at an empty buffer
        QM_TRY(w.write(abc));
        QM_TRY(w.write(nullptr, 0));  // with bytes buffered
        Hashed hashed(w);
        QM_TRY(hashed.write(std::span<const std::uint8_t>{}));
        EXPECT_EQ(hashed.written(), 0u);
        // Position 3 shows the empty writes added nothing to the file.
        EXPECT_EQ(w.position(), 3u);
        return quembrel::ok_status();
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(read_all(p), abc);
    EXPECT_EQ(names(), std::vector<std::string>{"out.idx"});
}

// Writers racing on one target each succeed; the survivor is one whole blob.
TEST_F(AtomicWrite, ConcurrentWritersNeverMix) {
    const fs::path p = dir / "raced";
    std::vector<Bytes> blobs;
    // Each thread's blob is one repeated letter, so a mix of two writers would match none of them.
    for (int t = 0; t < 4; ++t) blobs.push_back(Bytes(30000, static_cast<std::uint8_t>('a' + t)));
    std::vector<int> ok(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) ok[t] += write_bytes(p, blobs[t]).ok();
        });
    }
    for (auto& th : threads) th.join();
    // Each of the 4 threads succeeds in all 5 rounds.
    EXPECT_EQ(ok, std::vector<int>(4, 5));
    const Bytes final = read_all(p);
    EXPECT_TRUE(std::find(blobs.begin(), blobs.end(), final) != blobs.end());
    // No temporary from any thread is left behind.
    EXPECT_EQ(names(), std::vector<std::string>{"raced"});
}

}  // namespace
