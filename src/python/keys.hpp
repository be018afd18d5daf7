// Keys from Python: all at once as borrowed UTF-8 views (in-memory builds and
// batched lookups), as 128-bit hash pairs in bounded batches (keyless hash
// indexes), or one at a time as a stream with an error slot (builds that write
// straight to a file); id sequences for reverse lookups; and the `block`
// argument of the dictionaries.
//
// Borrowed keys hold a strong reference to their str, taken with the lock
// held, so the bytes stay valid while the lock is released even if the
// caller's list is emptied by another thread meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/hash.hpp"
#include "storage/string_stream.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// Where an argument came from, for messages: "{fname}() argument '{name}' ...".
struct ArgName {
    const char* fname;
    const char* name;
};

template <std::size_t N>
ArgName arg_name(const Signature<N>& sig, std::size_t i) noexcept {
    return {sig.fname, sig.names[i]};
}

// A str's cached UTF-8 bytes and the reference that keeps them alive. Readable
// without the lock; converts to std::string_view.
class BorrowedKey {
public:
    BorrowedKey(Ref str, std::string_view bytes) noexcept : str_(std::move(str)), bytes_(bytes) {}
    const char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::string_view view() const noexcept { return bytes_; }
    operator std::string_view() const noexcept { return bytes_; }  // NOLINT: string-like by design

private:
    Ref str_;
    std::string_view bytes_;
};

using BorrowedKeys = std::vector<BorrowedKey>;

// A str argument held by a reference of our own, so its UTF-8 stays readable
// with the lock released whatever the caller does meanwhile.
struct HeldText {
    Ref str;
    std::string_view text;
};

template <std::size_t N>
HeldText held_text(PyObject* obj, const Signature<N>& sig, std::size_t i) {
    const std::string_view text = str_arg(obj, sig, i);
    return {Ref::borrow(obj), text};
}

// Every item of an iterable (anything `iter()` accepts; `len()` only sizes
// the result), in order, repeats kept. A non-str item is a TypeError naming
// its type; a lone surrogate the interpreter's UnicodeEncodeError; exceptions
// of `iter` and of the iterator are raised unchanged.
BorrowedKeys collect_strs(PyObject* items, ArgName arg);

// The keys of a batched lookup: `keys` must pass the interpreter's sequence
// check and must not itself be a str (TypeError naming the argument); then as
// collect_strs.
BorrowedKeys key_sequence(PyObject* keys, ArgName arg);

// The (h1, h2) hash of every item, in order, repeats kept. Items are pulled
// with the lock held, 4,096 at a time; each batch is hashed with the lock
// released. Failures as collect_strs, with nothing returned.
std::vector<hash::HashPair> collect_pairs(PyObject* items, ArgName arg);

// The ids of a reverse lookup: a sequence (not a str) of ints or __index__
// objects (any other item is a TypeError naming the argument), each within the
// id width (32-bit: OverflowError "out of range integral type conversion
// attempted" outside 0 .. 2^32 - 1; 64-bit: the interpreter's OverflowError).
std::vector<std::uint32_t> id_sequence_u32(PyObject* ids, ArgName arg);
std::vector<std::uint64_t> id_sequence_u64(PyObject* ids, ArgName arg);

// ---- streamed keys ----------------------------------------------------------------

// Holds at most one Python exception for a streamed build, on one thread. A
// stream parks the exception that ended it, the build's check one a signal
// handler raised; the caller takes it out after the build and raises it in
// place of the build's result.
class ErrorSlot {
public:
    bool holds() const noexcept { return static_cast<bool>(type_); }
    // Whether the build should stop: the slot holds an exception, or the
    // interpreter's signal handlers, run now, raised one (Ctrl-C's
    // KeyboardInterrupt, or whatever a handler of the program raises), which
    // is parked like an iterable's. A handler that returns lets the build go
    // on. Needs the lock.
    bool holds_or_interrupted();
    // Moves the pending Python exception into the slot (a pending one is required).
    void park_pending();
    // Moves the held exception back to pending; false when the slot was empty.
    bool restore();

private:
    // Set while the slot is being changed; a nested change is a broken invariant.
    class Borrow;
    bool busy_ = false;
    Ref type_, value_, traceback_;
};

// The stream of owned UTF-8 keys pulled one at a time from a Python iterator,
// with the lock held throughout. An exception of the iterator, a non-str item
// or a str without UTF-8 is parked in the slot and ends the stream; once the
// slot holds an exception (parked by this stream or another sharing it), the
// stream yields nothing more.
class StrStream {
public:
    StrStream(Ref iterator, std::shared_ptr<ErrorSlot> slot, ArgName arg) noexcept
        : iterator_(std::move(iterator)), slot_(std::move(slot)), arg_(arg) {}

    // The next key, valid until the following call, or nothing at the end.
    std::optional<std::string_view> next();

private:
    Ref iterator_;
    std::shared_ptr<ErrorSlot> slot_;
    ArgName arg_;
    std::string current_;
    bool ended_ = false;
};

// The check a streamed build gives the engine: the slot's holds_or_interrupted,
// so that Ctrl-C stops the build after its last key too. The engine asks it
// only on the calling thread, which holds the lock throughout these builds;
// the slot must outlive the build.
SourceFailed failed_or_interrupted(ErrorSlot& slot);

// After a streamed build: when the slot holds an exception it is raised in
// place of the build's result (success or error), else the result is taken
// as usual.
template <class T>
T take_streamed(Result<T>&& result, ErrorSlot& slot) {
    if (slot.restore()) raised();
    return take(std::move(result));
}

// ---- the dictionary's block argument ---------------------------------------------------

// `block`: a size (an int or __index__ object in 0 .. 2^64 - 1) or a name.
struct BlockArg {
    enum class Kind : std::uint8_t { Size, Name };
    Kind kind = Kind::Size;
    std::uint64_t size = 256;
    std::string name;

    // Converts the argument (null when omitted: Size 256). Anything else is a
    // TypeError naming the argument: a negative int, an int of 2^64 or more
    // and a float included.
    static BlockArg from(PyObject* obj, ArgName arg);
    // The block size: a size unchanged (the build checks its range), the names
    // "fast" 32, "balanced" 256 and "compact" 1024, any other name ValueError.
    std::uint64_t block() const;
};

}  // namespace quembrel::python
