// The library root: the one error type every engine operation reports, the
// expected-style Result that carries it, and the dedicated exception for a
// violated internal invariant. Errors are values; only InternalFailure is thrown.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quembrel {

// An operating-system I/O failure in one of three forms: an errno, a bare kind
// with a fixed description, or a kind with an attached owned message.
class IoError {
public:
    enum class Kind : std::uint8_t {
        Os,  // carries an errno
        AlreadyExists,
        NotFound,
        UnexpectedEof,
        InvalidInput,
        InvalidData,
        WriteZero,
        StorageFull,
        Other,
    };

    static IoError from_errno(int code) noexcept { return IoError(Kind::Os, code); }
    static IoError from_kind(Kind kind) noexcept { return IoError(kind, 0); }
    static IoError with_message(Kind kind, std::string message) {
        IoError e(kind, 0);
        e.message_ = std::move(message);
        e.has_message_ = true;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    int os_code() const noexcept { return code_; }
    bool is_already_exists() const noexcept {
        return kind_ == Kind::AlreadyExists || (kind_ == Kind::Os && code_ == EEXIST_CODE);
    }
    std::string text() const;
    std::string debug() const;

private:
    IoError(Kind kind, int code) noexcept : kind_(kind), code_(code) {}
    static const int EEXIST_CODE;
    Kind kind_;
    int code_;
    bool has_message_ = false;
    std::string message_;
};

// The transducer's own error. Its text is fixed; which failure it was and its
// description (naming keys, versions, checksums) are kept for debug output and
// for callers that must tell them apart, never shown as the text.
struct FstError {
    enum class Kind : std::uint8_t { Fst, Io };
    enum class Cause : std::uint8_t {
        Unspecified,
        VersionMismatch,
        Malformed,
        ChecksumDiffers,
        NoChecksum,
        KeyRepeated,
        KeyOutOfOrder,
        Io,
    };
    FstError() = default;
    FstError(Kind k, Cause c = Cause::Unspecified, std::string d = {}) : kind(k), cause(c), detail(std::move(d)) {}  // NOLINT

    Kind kind = Kind::Fst;
    Cause cause = Cause::Unspecified;
    std::string detail;
    // The operating system's failure behind an Io kind, when there was one:
    // the text stays the transducer's, and a caller that must say what went
    // wrong with the file (the command line) reads it here.
    std::optional<IoError> io_cause;
    std::string_view text() const noexcept { return kind == Kind::Io ? "I/O error" : "FST error"; }
};

// The library's single error type. Format and Build carry static texts so that
// creating them never allocates.
class IndexError {
public:
    enum class Variant : std::uint8_t { Fst, Io, Format, Automaton, Build };

    static IndexError fst(FstError e) noexcept { return IndexError(Variant::Fst, e); }
    static IndexError io(IoError e) noexcept { return IndexError(Variant::Io, std::move(e)); }
    static IndexError io_errno(int code) noexcept { return io(IoError::from_errno(code)); }
    static IndexError format(const char* message) noexcept { return IndexError(Variant::Format, message); }
    static IndexError automaton(std::string message) noexcept {
        return IndexError(Variant::Automaton, std::move(message));
    }
    static IndexError build(const char* message) noexcept { return IndexError(Variant::Build, message); }

    IndexError(IndexError&&) noexcept = default;
    IndexError& operator=(IndexError&&) noexcept = default;
    IndexError(const IndexError&) = delete;  // moved, never shared
    IndexError& operator=(const IndexError&) = delete;

    Variant variant() const noexcept { return variant_; }
    bool is_io() const noexcept { return variant_ == Variant::Io; }
    bool is_format() const noexcept { return variant_ == Variant::Format; }
    bool is_build() const noexcept { return variant_ == Variant::Build; }

    // Payload accessors; calling the wrong one is an internal failure.
    const IoError& io_error() const;
    const FstError& fst_error() const;
    // The static message of Format and Build.
    const char* static_message() const;

    // "format error: ..." and friends: the text that reaches Python.
    std::string text() const;
    // Variant name and payload, used only inside internal failure messages.
    std::string debug() const;

private:
    using Payload = std::variant<FstError, IoError, const char*, std::string>;
    template <class P>
    IndexError(Variant v, P&& p) noexcept : variant_(v), payload_(std::forward<P>(p)) {}

    Variant variant_;
    Payload payload_;
};

// A violated internal assumption. It is never an expected outcome; the Python
// boundary turns it into an exception derived from BaseException.
class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] void internal_failure(std::string_view message);

// Checks an invariant the code relies on; a failure throws InternalFailure.
#define QM_INVARIANT(cond, message)                              \
    do {                                                         \
        if (!(cond)) [[unlikely]] ::quembrel::internal_failure(message); \
    } while (0)

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(IndexError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { check_ok(); return *std::get_if<0>(&v_); }
    const T& value() const& { check_ok(); return *std::get_if<0>(&v_); }
    T&& value() && { check_ok(); return std::move(*std::get_if<0>(&v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    IndexError& error() & { check_err(); return *std::get_if<1>(&v_); }
    IndexError&& error() && { check_err(); return std::move(*std::get_if<1>(&v_)); }

private:
    void check_ok() const { QM_INVARIANT(ok(), "a result read as a value holds an error"); }
    void check_err() const { QM_INVARIANT(!ok(), "a result read as an error holds a value"); }
    std::variant<T, IndexError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(IndexError error) : err_(std::in_place, std::move(error)) {}  // NOLINT

    bool ok() const noexcept { return !err_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { QM_INVARIANT(ok(), "a result read as a value holds an error"); }
    IndexError& error() & { QM_INVARIANT(!ok(), "a result read as an error holds a value"); return *err_; }
    IndexError&& error() && {
        QM_INVARIANT(!ok(), "a result read as an error holds a value");
        return std::move(*err_);
    }

private:
    std::optional<IndexError> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace quembrel

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// Propagates the error of a Result-returning expression; on success discards the value.
#define QM_TRY(expr)                                                  \
    do {                                                              \
        auto&& qm_try_result_ = (expr);                               \
        if (!qm_try_result_.ok()) return std::move(qm_try_result_).error(); \
    } while (0)

// QM_TRY_ASSIGN(auto x, make_thing()); binds the value or propagates the error.
#define QM_TRY_ASSIGN(lhs, expr) QM_TRY_ASSIGN_IMPL(QM_CONCAT(qm_try_r_, __LINE__), lhs, expr)
#define QM_TRY_ASSIGN_IMPL(tmp, lhs, expr)              \
    auto tmp = (expr);                                  \
    if (!tmp.ok()) return std::move(tmp).error();       \
    lhs = std::move(tmp).value()
