/*
 * Renders the library's errors as text: IoError and IndexError each give a user-facing text() and
 * a structured debug() form, built from per-kind name and description tables and the system's
 * errno description. IndexError's payload accessors check that the stored alternative matches
 * before returning it, so a mismatched read becomes an InternalFailure rather than an invalid
 * access. internal_failure is the one place that reports a broken invariant, writing to standard
 * error and then throwing.
 */
#include "storage/index_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quembrel {

// Defined here so the header can compare against EEXIST in is_already_exists without including
// <cerrno> itself.
const int IoError::EEXIST_CODE = EEXIST;

namespace {

std::string_view kind_description(IoError::Kind kind) noexcept {
    switch (kind) {
        case IoError::Kind::Os: return "os error";
        case IoError::Kind::AlreadyExists: return "entity already exists";
        case IoError::Kind::NotFound: return "entity not found";
        case IoError::Kind::UnexpectedEof: return "unexpected end of file";
        case IoError::Kind::InvalidInput: return "invalid input parameter";
        case IoError::Kind::InvalidData: return "invalid data";
        case IoError::Kind::WriteZero: return "write zero";
        case IoError::Kind::StorageFull: return "no storage space";
        case IoError::Kind::Other: return "other error";
    }
    // Reached only for a value outside the listed enumerators, such as one produced by a cast.
    return "other error";
}

std::string_view kind_name(IoError::Kind kind) noexcept {
    switch (kind) {
        case IoError::Kind::Os: return "Os";
        case IoError::Kind::AlreadyExists: return "AlreadyExists";
        case IoError::Kind::NotFound: return "NotFound";
        case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
        case IoError::Kind::InvalidInput: return "InvalidInput";
        case IoError::Kind::InvalidData: return "InvalidData";
        case IoError::Kind::WriteZero: return "WriteZero";
        case IoError::Kind::StorageFull: return "StorageFull";
        case IoError::Kind::Other: return "Other";
    }
    return "Other";
}

// Both branches return an owned std::string copy, so the result stays valid after buf goes out of
// scope.
std::string os_description(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* s = strerror_r(code, buf, sizeof buf);
    return s;
#else
    // The XSI form returns nonzero on failure and may leave buf unfilled, so a fixed fallback text
    // naming the code is written in its place.
    if (strerror_r(code, buf, sizeof buf) != 0) std::snprintf(buf, sizeof buf, "Unknown error %d", code);
    return buf;
#endif
}

}  // namespace

std::string IoError::text() const {
    // An Os kind always renders from its code and ignores any attached message; for code 2 the
    // text ends in " (os error 2)".
    if (kind_ == Kind::Os) return os_description(code_) + " (os error " + std::to_string(code_) + ")";
    if (has_message_) return message_;
    return std::string(kind_description(kind_));
}

std::string IoError::debug() const {
    if (kind_ == Kind::Os) return "Os { code: " + std::to_string(code_) + ", message: \"" + os_description(code_) + "\" }";
    if (has_message_) return "Custom { kind: " + std::string(kind_name(kind_)) + ", error: \"" + message_ + "\" }";
    return "Kind(" + std::string(kind_name(kind_)) + ")";
}

const IoError& IndexError::io_error() const {
    const auto* p = std::get_if<IoError>(&payload_);
    QM_INVARIANT(p != nullptr, "an io error payload is read from another variant");
    return *p;
}

const FstError& IndexError::fst_error() const {
    const auto* p = std::get_if<FstError>(&payload_);
    QM_INVARIANT(p != nullptr, "an fst error payload is read from another variant");
    return *p;
}

const char* IndexError::static_message() const {
    const auto* p = std::get_if<const char*>(&payload_);
    QM_INVARIANT(p != nullptr, "a static message is read from a variant without one");
    return *p;
}

std::string IndexError::text() const {
    switch (variant_) {
        // The transducer's cause and detail are left out here, so only its fixed text appears;
        // debug() is where the detail shows.
        case Variant::Fst: return "fst error: " + std::string(fst_error().text());
        case Variant::Io: return "io error: " + io_error().text();
        case Variant::Format: return std::string("format error: ") + static_message();
        case Variant::Automaton: return "automaton error: " + std::get<std::string>(payload_);
        case Variant::Build: return std::string("build error: ") + static_message();
    }
    // Reached only when variant_ holds none of the listed values; internal_failure never returns,
    // so no string follows it.
    internal_failure("an error has no variant");
}

std::string IndexError::debug() const {
    switch (variant_) {
        case Variant::Fst: {
            const FstError& e = fst_error();
            std::string out = "Fst(" + std::string(e.kind == FstError::Kind::Io ? "Io" : "Fst");
            if (!e.detail.empty()) out += ": " + e.detail;
            return out + ")";
        }
        case Variant::Io: return "Io(" + io_error().debug() + ")";
        case Variant::Format: return std::string("Format(\"") + static_message() + "\")";
        case Variant::Automaton: return "Automaton(\"" + std::get<std::string>(payload_) + "\")";
        case Variant::Build: return std::string("Build(\"") + static_message() + "\")";
    }
    internal_failure("an error has no variant");
}

void internal_failure(std::string_view message) {
    // The process-wide failure report: the message always reaches standard error.
    std::fprintf(stderr, "quembrel: internal failure: %.*s\n", static_cast<int>(message.size()), message.data());
    throw InternalFailure(std::string(message));
}

}  // namespace quembrel
