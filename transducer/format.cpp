/*
 * Builds the transducer's error values and the key text their messages quote. Each errors function
 * wraps an FstError of kind Fst with its cause and a fixed detail. The one exception is io, which
 * records kind Io and keeps the underlying I/O error when there is one. fst_cause lets callers
 * branch on the cause without reading the text.
 */
#include "transducer/format.hpp"

#include "storage/extsort.hpp"

namespace quembrel::vandrel {

std::string format_bytes(std::span<const std::uint8_t> key) {
    const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    // A key with any byte that fails the check is listed whole: bytes 104, 105, 255 become "[104,
    // 105, 255]".
    if (extsort::is_utf8(text)) return std::string(text);
    std::string out = "[";
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The separator goes before every element but the first.
        if (i) out += ", ";
        out += std::to_string(key[i]);
    }
    return out + "]";
}

namespace errors {

namespace {
IndexError fst(FstError::Cause cause, std::string detail) {
    // Every cause but Io reaches the error through here, so all of them carry kind Fst.
    return IndexError::fst(FstError{FstError::Kind::Fst, cause, std::move(detail)});
}
}  // namespace

IndexError version_mismatch(std::uint64_t expected, std::uint64_t found) {
    // The expected version comes first in the text, then the one found.
    return fst(FstError::Cause::VersionMismatch,
               "Error opening FST: expected API version " + std::to_string(expected) + ", got API version " +
                   std::to_string(found) +
                   ". It looks like the FST you're trying to open is either not an FST file or it was generated "
                   "with a different version of the transducer code. You'll either need to change the version of "
                   "the code you're using, or re-generate the FST.");
}

IndexError malformed(std::uint64_t size) {
    return fst(FstError::Cause::Malformed,
               "Error opening FST with size " + std::to_string(size) +
                   " bytes: An unknown error occurred. This usually means you're trying to read data that isn't "
                   "actually an encoded FST.");
}

IndexError checksum_differs(std::uint32_t expected, std::uint32_t found) {
    // The arguments are (stored, computed), matching how verify calls this.
    return fst(FstError::Cause::ChecksumDiffers, "FST verification failed: expected checksum of " +
                                                     std::to_string(expected) + " but got " + std::to_string(found));
}

IndexError no_checksum() {
    return fst(FstError::Cause::NoChecksum, "FST verification failed: FST does not contain a checksum");
}

IndexError key_repeated(std::span<const std::uint8_t> key) {
    return fst(FstError::Cause::KeyRepeated, "Error inserting duplicate key: '" + format_bytes(key) + "'.");
}

IndexError key_out_of_order(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key) {
    return fst(FstError::Cause::KeyOutOfOrder, "Error inserting out-of-order key: '" + format_bytes(key) +
                                                   "'. (Previous key was '" + format_bytes(previous) +
                                                   "'.) Keys must be inserted in lexicographic order.");
}

IndexError io(const IndexError& cause) {
    // The cause's debug text becomes the detail, so its message survives whatever variant it was.
    FstError e{FstError::Kind::Io, FstError::Cause::Io, cause.debug()};
    // Only an I/O-variant cause has an io_error to keep; for other variants io_cause keeps its
    // default.
    if (cause.is_io()) e.io_cause = cause.io_error();
    return IndexError::fst(std::move(e));
}

}  // namespace errors

FstError::Cause fst_cause(const IndexError& e) noexcept {
    // Other variants answer Unspecified, so callers can compare causes without first checking the
    // variant.
    if (e.variant() != IndexError::Variant::Fst) return FstError::Cause::Unspecified;
    return e.fst_error().cause;
}

}  // namespace quembrel::vandrel
