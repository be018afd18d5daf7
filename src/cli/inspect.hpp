// What a blob is, from its header alone.
//
// `parse` recognises every magic the system writes, and the older ones it
// refuses to load, and reads the facts a user asks about (kind, format, size,
// key count, fingerprint width, the sizes of the perfect-hash and key
// sections, the side table, an overlay's base) through a Source that hands
// out byte ranges on request: inspecting a file reads a few small ranges
// whatever its size. Nothing is decoded and no checksum is compared; the
// numbers are what the header claims. The only checks are that every field
// read and every length declared lies inside the blob (or the overlay's base
// region), so hostile bytes get a clear error and never a stray read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index_error.hpp"

namespace quembrel::inspect {

enum class BlobKind : std::uint8_t {
    StringIndex = 0,
    PerfectHashIndex = 1,
    CompactHashIndex = 2,
    ClosedHashIndex = 3,
    DictIndex = 4,
    Mphf = 5,
    Overlay = 6,
    HashedDictIndex = 7,
    DoubleArrayIndex = 8,
};
std::string_view kind_name(BlobKind kind);

struct BlobInfo;

struct OverlayInfo {
    std::uint8_t base_tag = 0;  // 1 StringIndex, 2 PerfectHashIndex, 3 CompactHashIndex
    std::uint64_t additions = 0;
    std::uint64_t retired = 0;  // set tombstone bits
    std::unique_ptr<BlobInfo> base;  // none when the tag is not 1, 2 or 3
};

struct BlobInfo {
    BlobKind kind = BlobKind::StringIndex;
    std::string format;  // the four magic bytes
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> keys;
    std::optional<std::uint32_t> fingerprint_bits;
    std::optional<std::uint64_t> mph_bytes;
    std::optional<std::uint64_t> arena_bytes;
    std::optional<std::uint64_t> side_entries;
    std::optional<OverlayInfo> overlay;
};

inline constexpr const char* SHORTER_THAN_MAGIC = "not a quembrel blob: shorter than a magic";
inline constexpr const char* UNKNOWN_MAGIC = "not a quembrel blob: unknown magic";
inline constexpr const char* TRUNCATED = "blob truncated: a length in the header runs past the end";
inline constexpr const char* INCONSISTENT = "overlay header is inconsistent: its counts do not add up";
inline constexpr const char* TOMBSTONES_DISAGREE = "overlay tombstone length disagrees with the blob";
inline constexpr const char* NESTED_OVERLAY =
    "the base region of this overlay is itself an overlay, which no writer of quembrel produces";
inline constexpr const char* OLD_PERFECT_HASH =
    "a PerfectHashIndex blob from quembrel < 4.0, keyed on a hash this version no longer computes; rebuild it "
    "from its keys with PerfectHashIndex::build";
inline constexpr const char* OLD_COMPACT_HASH =
    "a CompactHashIndex blob from quembrel < 4.0, keyed on a hash this version no longer computes, and which "
    "stores no keys; rebuild it from its keys with CompactHashIndex::build";
inline constexpr const char* OLD_CLOSED_HASH =
    "a ClosedHashIndex blob from quembrel < 4.0, keyed on a hash this version no longer computes, and which "
    "stores no keys; rebuild it from its keys with ClosedHashIndex::build";

// The bytes being inspected.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t len() const = 0;
    // An owned copy of exactly `n` bytes at `offset`.
    virtual Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t n) const = 0;
};

// Borrowed memory (a Python bytes object's buffer).
class SliceSource final : public Source {
public:
    explicit SliceSource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
    std::uint64_t len() const override { return bytes_.size(); }
    Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t n) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

// An open file (borrowed descriptor) and the size its status gave. Reads move
// the descriptor's position, so one descriptor serves one inspection at a time.
class FileSource final : public Source {
public:
    FileSource(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
    std::uint64_t len() const override { return size_; }
    Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t n) const override;

private:
    int fd_;
    std::uint64_t size_;
};

// A view of a source: the whole blob, or an overlay's base region.
struct Window {
    const Source* source;
    std::uint64_t offset;
    std::uint64_t len;

    static Window whole(const Source& s) { return {&s, 0, s.len()}; }
    Result<std::vector<std::uint8_t>> bytes(std::uint64_t at, std::uint64_t n) const;
    Result<std::uint32_t> u32(std::uint64_t at) const;
    Result<std::uint64_t> u64(std::uint64_t at) const;
};

// The facts of the blob in `window`; `nested` for an overlay's base region,
// where an overlay magic is refused.
Result<BlobInfo> parse(const Window& window, bool nested);

// The facts of a file, read through its descriptor. Only a regular file (or a
// link to one) is opened, without waiting: anything else, a directory too, is
// the loaders' Io error "not a regular file".
Result<BlobInfo> inspect_file(const std::string& path);

// Set bits in `words` u64 values at `offset` of the window, read 64 KiB at a time.
Result<std::uint64_t> popcount(const Window& window, std::uint64_t offset, std::uint64_t words);

// What is left of `total` after the lengths, in order; the truncation error
// when one is larger than what remains.
Result<std::uint64_t> rest(std::uint64_t total, std::span<const std::uint64_t> lengths);

}  // namespace quembrel::inspect
