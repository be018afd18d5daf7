// Blob framing shared by every index format, and the bytes blobs live in.
//
// A blob is a fixed header ending in a 32-bit header checksum (FNV-1a 64 over
// the header bytes before it, then the SplitMix64 finaliser), which holds a
// 64-bit payload checksum of everything after the header (a word-at-a-time
// multiply/xor-shift mix with the length folded in at the end). Both are
// stored little-endian.
//
// SharedBytes is the immutable, reference-counted byte range every loaded
// index reads from: a 2 MiB-aligned heap copy or a read-only map of a whole
// file. Copies share one owner; the last one frees the copy or unmaps.
//
// write_atomically_with is the one way index files are written: a temporary
// sibling "<name>.<pid>.<seq>.tmp" created exclusively, filled by a body,
// flushed to the device, renamed over the target, the directory flushed. A
// reader sees the old file or the complete new one; a failure leaves the
// target untouched and no temporary file.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "storage/index_error.hpp"
#include "storage/pages.hpp"
#include "storage/retry.hpp"
#include "storage/stop.hpp"

namespace quembrel {

namespace blob {

// ---- little-endian fields -------------------------------------------------

inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    return v;
}
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline std::uint64_t get_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline void push_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    put_u16(out.data() + out.size() - 2, v);
}
inline void push_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    put_u32(out.data() + out.size() - 4, v);
}
inline void push_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    out.resize(out.size() + 8);
    put_u64(out.data() + out.size() - 8, v);
}
// Grows then copies rather than vector::insert, whose inlined form g++ 12
// misreads as overflowing a small vector.
inline void push_bytes(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
    if (n == 0) return;
    out.resize(out.size() + n);
    std::memcpy(out.data() + out.size() - n, p, n);
}

// ---- checksums ------------------------------------------------------------

inline constexpr std::uint64_t PAYLOAD_SEED = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t MIX_MULTIPLIER = 0xbf58476d1ce4e5b9ULL;

// The SplitMix64 output mix, shared by both checksums.
constexpr std::uint64_t finalise(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// One payload word into the running state.
constexpr std::uint64_t mix_word(std::uint64_t state, std::uint64_t word) noexcept {
    state = (state ^ word) * MIX_MULTIPLIER;
    return state ^ (state >> 29);
}

// The checksum that ends every fixed header, over the k header bytes before it.
inline std::uint32_t header_checksum(const std::uint8_t* header, std::size_t k) noexcept {
    std::uint64_t a = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < k; ++i) {
        a ^= header[i];
        a *= 0x100000001b3ULL;
    }
    return static_cast<std::uint32_t>(finalise(a));
}

// Stores the checksum of header[0, k) at header[k, k + 4).
inline void seal_header(std::uint8_t* header, std::size_t k) noexcept {
    put_u32(header + k, header_checksum(header, k));
}

// Format "header checksum mismatch" unless header[k, k + 4) holds the checksum
// of header[0, k). The caller has checked that k + 4 bytes are present.
Status check_header_checksum(const std::uint8_t* header, std::size_t k);

}  // namespace blob

// The streaming payload checksum: feeding bytes in any pieces gives the same
// value as blob::hash_block over all of them.
class BlockHasher {
public:
    void update(const void* data, std::size_t n) noexcept;
    void update(std::span<const std::uint8_t> bytes) noexcept { update(bytes.data(), bytes.size()); }
    // The checksum of everything fed so far; the hasher is left as it was.
    std::uint64_t finish() const noexcept;
    // Bytes fed so far.
    std::uint64_t total() const noexcept { return total_; }

private:
    std::uint64_t state_ = blob::PAYLOAD_SEED;
    std::uint8_t tail_[8] = {};
    std::uint8_t tail_len_ = 0;
    std::uint64_t total_ = 0;
};

namespace blob {

// The payload checksum of one slice; equals BlockHasher fed the same bytes.
std::uint64_t hash_block(const void* data, std::size_t n) noexcept;
inline std::uint64_t hash_block(std::span<const std::uint8_t> bytes) noexcept {
    return hash_block(bytes.data(), bytes.size());
}

// ---- writers --------------------------------------------------------------

// A byte sink. write() takes the whole input or returns the I/O error.
class Writer {
public:
    virtual ~Writer() = default;
    Status write(std::span<const std::uint8_t> bytes) { return write_bytes(bytes.data(), bytes.size()); }
    Status write(const void* data, std::size_t n) { return write_bytes(static_cast<const std::uint8_t*>(data), n); }
    Status write(std::string_view s) { return write_bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
    virtual Status flush() = 0;

protected:
    virtual Status write_bytes(const std::uint8_t* data, std::size_t n) = 0;
};

// Collects everything written in memory (to_bytes of an index, say).
class VecWriter final : public Writer {
public:
    VecWriter() = default;
    explicit VecWriter(std::size_t reserve) { bytes_.reserve(reserve); }
    Status flush() override { return ok_status(); }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }

protected:
    Status write_bytes(const std::uint8_t* data, std::size_t n) override {
        bytes_.insert(bytes_.end(), data, data + n);
        return ok_status();
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// The 8,192-byte buffered writer over a temporary file that write_atomically_with
// hands to a body. It does not own the descriptor. Every positioned operation
// writes out the buffer first, so buffered and direct writes never reorder.
class FileWriter final : public Writer {
public:
    static constexpr std::size_t BUFFER_BYTES = 8192;

    explicit FileWriter(int fd);
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Writes out whatever the buffer holds.
    Status flush() override;
    // The file itself, for bodies that set its length, map it or pwrite.
    int fd() const noexcept { return fd_; }
    // The file offset at which the next buffered byte lands.
    std::uint64_t position() const noexcept { return file_pos_ + used_; }
    // Writes out the buffer and moves the file position.
    Status seek(std::uint64_t offset);
    // Writes out the buffer and sets the file's length.
    Status set_len(std::uint64_t len);
    // Writes out the buffer, then writes bytes at an absolute offset; the
    // position is unchanged.
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Writes out the buffer, then reads exactly out.size() bytes at an offset
    // (an UnexpectedEof error if the file ends first).
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out);

protected:
    Status write_bytes(const std::uint8_t* data, std::size_t n) override;

private:
    int fd_;
    std::uint64_t file_pos_ = 0;
    std::size_t used_ = 0;
    std::unique_ptr<std::uint8_t[]> buf_;
};

// Writes fully at the descriptor's position, repeating interrupted and short writes.
Status write_fd(int fd, const std::uint8_t* data, std::size_t n);
// The same at an absolute offset; the descriptor's position is unchanged.
Status write_fd_at(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t offset);
// Reads at the descriptor's position until n bytes have arrived or the file
// ends, repeating interrupted and short reads; the count read.
Result<std::size_t> read_up_to(int fd, std::uint8_t* out, std::size_t n);

}  // namespace blob

// A writer that checksums the payload as it goes: bytes are fed to the hasher
// only once the inner writer has accepted all of them, so a failed write leaves
// the checksum as it was.
class Hashed final : public blob::Writer {
public:
    explicit Hashed(blob::Writer& inner) noexcept : inner_(inner) {}
    Status flush() override { return inner_.flush(); }
    BlockHasher& hasher() noexcept { return hasher_; }
    const BlockHasher& hasher() const noexcept { return hasher_; }
    // The payload checksum of everything written through this writer.
    std::uint64_t finish() const noexcept { return hasher_.finish(); }
    std::uint64_t written() const noexcept { return hasher_.total(); }
    blob::Writer& inner() noexcept { return inner_; }

protected:
    Status write_bytes(const std::uint8_t* data, std::size_t n) override {
        QM_TRY(inner_.write(data, n));
        hasher_.update(data, n);
        return ok_status();
    }

private:
    blob::Writer& inner_;
    BlockHasher hasher_;
};

// ---- shared bytes -----------------------------------------------------------

class SharedBytes {
public:
    enum class Tag : std::uint8_t { Heap = 0, Mapped = 1 };

    // An empty heap range.
    SharedBytes() noexcept = default;

    // Copies the bytes into a fresh Pages buffer (2 MiB-aligned from 2 MiB up)
    // and frees the vector. An empty vector gives an empty range.
    static SharedBytes from_owned(std::vector<std::uint8_t> bytes);
    // The same, copying from a borrowed slice.
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
    // Takes over a filled Pages buffer without copying.
    static SharedBytes from_pages(Pages<std::uint8_t> pages);
    // A read-only view of bytes kept alive by an arbitrary owner (a mapping).
    static SharedBytes from_owner(Tag tag, std::shared_ptr<const void> owner, const std::uint8_t* data,
                                  std::size_t size) noexcept;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }

    // [offset, offset + len) sharing this owner. The range must lie inside
    // (loaders check lengths first); outside is an internal failure.
    SharedBytes slice(std::size_t offset, std::size_t len) const;
    // [offset, size()).
    SharedBytes slice_from(std::size_t offset) const;

    Tag tag() const noexcept { return tag_; }
    bool is_mapped() const noexcept { return tag_ == Tag::Mapped; }
    // Holders of the owner (0 for an empty range without one).
    long use_count() const noexcept { return owner_.use_count(); }

private:
    static const std::uint8_t EMPTY[1];
    Tag tag_ = Tag::Heap;
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = EMPTY;
    std::size_t size_ = 0;
};

namespace blob {

// The whole file mapped read-only and shared: the descriptor is closed before
// returning and the mapping lives until the last holder goes. An empty file
// gives an empty range; a missing file or a directory is an Io error, and so
// is anything else but a regular file ("not a regular file"), at once: the
// open never waits for a FIFO's writer or a device. `on` says what an
// interrupted system call does.
Result<SharedBytes> map_file(std::string_view path, OnInterrupt on = OnInterrupt::Retry);

// The whole file read into a fresh heap range: exactly the length it had when
// opened (a file that shrinks or grows meanwhile is an Io error). Refuses what
// map_file refuses.
Result<SharedBytes> read_file(std::string_view path, OnInterrupt on = OnInterrupt::Retry);

// ---- atomic writes ----------------------------------------------------------

// Numbers the temporary files of this process; only ever grows.
inline std::atomic<std::uint64_t> WRITE_SEQ{0};
inline constexpr int CREATE_TRIES = 128;

// A descriptor closed on destruction.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership: the caller closes the descriptor (to see close's error, say).
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// A target path split the way the atomic writer names siblings: the directory
// ("" when the path is a bare name: the current directory) and the file name
// ("index" when the path has none: empty, a root, "." or "..").
struct SplitPath {
    std::string dir;
    std::string name;
};
SplitPath split_target(std::string_view target);

// "<dir>/<name>.<pid>.<seq><suffix>" for the target (suffix ".tmp", ".spill", ...).
std::string sibling_path(std::string_view target, std::uint64_t seq, std::string_view suffix);

struct SiblingFile {
    UniqueFd fd;
    std::string path;
    stop::Mark mark;  // forgotten by its owner only once the file is removed or renamed
};

// Creates a new sibling of target exclusively (read-write, `mode` before the
// umask, `extra_flags` such as O_NOFOLLOW added to the open), taking a fresh
// value of seq for every name tried. A taken name moves on to the next value,
// up to 128 names, then an Io "already exists"; any other failure is returned
// at once.
Result<SiblingFile> create_sibling(std::string_view target, std::atomic<std::uint64_t>& seq,
                                   std::string_view suffix, mode_t mode = 0666, int extra_flags = 0);

// Ok when a write may publish at `target`: nothing is there, or a regular file
// (also through a symbolic link, which the rename then replaces). Anything
// else (a device, a FIFO, a socket, a directory, a link to one of them) is an
// Io error naming the path: renaming a file over a device node would replace
// the node, and over a directory it fails only after the whole write.
Status check_target(std::string_view target);

// Data and metadata to the device (F_FULLFSYNC on macOS), repeated while interrupted.
Status sync_fd(int fd);

namespace detail {
using BodyCall = Status (*)(void* ctx, FileWriter& writer);
Status write_atomically(std::string_view path, BodyCall call, void* ctx);
}  // namespace detail

// Runs body(FileWriter&) -> Status on a fresh temporary file beside path and,
// when it succeeds, writes out the buffer, flushes the file to the device,
// renames it over path and flushes the directory. On any failure the
// temporary file is removed and path untouched; the first error is returned.
template <class Body>
Status write_atomically_with(std::string_view path, Body&& body) {
    using B = std::remove_reference_t<Body>;
    return detail::write_atomically(
        path, [](void* ctx, FileWriter& w) -> Status { return (*static_cast<B*>(ctx))(w); },
        const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

// Writes n zero bytes (a header placeholder; not part of any checksum).
Status write_zeros(Writer& w, std::size_t n);

// Writes out the buffer, writes the header at offset 0 and writes it out again.
Status write_header_at_start(FileWriter& w, std::span<const std::uint8_t> header);

// The streamed framing, for bodies that learn the payload checksum only at the
// end: header_len zero bytes, then payload(Hashed&) -> Status writes the
// payload (payload(Hashed&, FileWriter&) also gets the file, to read back),
// then header(checksum) returns exactly header_len bytes (a byte vector or
// array, or a Result<std::vector<uint8_t>>), which go to offset 0.
template <class Payload, class Header>
Status write_streamed(std::string_view path, std::size_t header_len, Payload&& payload, Header&& header) {
    return write_atomically_with(path, [&](FileWriter& file) -> Status {
        QM_TRY(write_zeros(file, header_len));
        Hashed hashed(file);
        if constexpr (std::is_invocable_v<Payload&, Hashed&, FileWriter&>) {
            QM_TRY(payload(hashed, file));
        } else {
            QM_TRY(payload(hashed));
        }
        const std::uint64_t checksum = hashed.finish();
        using H = std::invoke_result_t<Header&, std::uint64_t>;
        if constexpr (std::is_same_v<std::remove_cvref_t<H>, Result<std::vector<std::uint8_t>>>) {
            QM_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, header(checksum));
            QM_INVARIANT(bytes.size() == header_len, "a streamed header has its declared length");
            return write_header_at_start(file, bytes);
        } else {
            const auto bytes = header(checksum);
            const std::span<const std::uint8_t> view(bytes);
            QM_INVARIANT(view.size() == header_len, "a streamed header has its declared length");
            return write_header_at_start(file, view);
        }
    });
}

// The in-memory framing: the complete header (checksums already in it) and
// then every part, in file order, front to back.
Status write_parts(std::string_view path, std::span<const std::span<const std::uint8_t>> parts);
inline Status write_parts(std::string_view path, std::initializer_list<std::span<const std::uint8_t>> parts) {
    return write_parts(path, std::span<const std::span<const std::uint8_t>>(parts.begin(), parts.size()));
}

// A read-write shared map of an open file, for bodies that write in place.
// Unmapped on destruction; sync() makes a range durable in the file.
class WritableMap {
public:
    WritableMap() noexcept = default;
    WritableMap(WritableMap&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    WritableMap& operator=(WritableMap&& o) noexcept;
    WritableMap(const WritableMap&) = delete;
    WritableMap& operator=(const WritableMap&) = delete;
    ~WritableMap();

    // Maps [0, len) of fd; len 0 maps nothing. The file must be len bytes long.
    static Result<WritableMap> map(int fd, std::uint64_t len);

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // Synchronously writes [offset, offset + len) to the file (start rounded
    // down to a page).
    Status sync(std::size_t offset, std::size_t len);
    Status sync_all() { return sync(0, size_); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace blob

}  // namespace quembrel
