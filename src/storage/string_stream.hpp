// The one shape of a key stream for builds that never hold every key: each
// call gives the next key's bytes, valid until the following call, or nothing
// at the end. A stream never fails: a source that can fail (a Python
// iterator, a keys file) records the failure on its own side and ends the
// stream; the build asks afterwards through a SourceFailed check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "storage/index_error.hpp"
#include "storage/stop.hpp"

namespace quembrel {

using StringStream = std::function<std::optional<std::string_view>()>;

// Asked once a stream has ended: did its source fail rather than run out?
// A build also asks it every few thousand keys and between the steps that
// follow the keys (runs, phases, blocks of output), so that a source which
// fails late stops the build where it stands: the Python binding's check
// runs the interpreter's signal handlers, which is how Ctrl-C reaches a build
// whose keys are all in. Builds ask it only on the thread that called them,
// never on a worker thread: that check needs the interpreter lock, which the
// calling thread holds. An empty check stands for a source that cannot fail.
using SourceFailed = std::function<bool()>;

// Whether `failed` reports a failure; false for an empty check.
inline bool source_failed(const SourceFailed& failed) { return failed && failed(); }

// A build's SourceFailed with the error the build stops with once it reports
// a failure. Refers to the check, which must outlive it.
class SourceCheck {
public:
    // The check of a source that cannot fail.
    SourceCheck() = default;
    SourceCheck(const SourceFailed& failed, const char* failed_text) noexcept
        : failed_(&failed), failed_text_(failed_text) {}

    // A command stopped by a signal fails here too, so that every step that
    // asks this check is also where a stop is felt.
    Status operator()() const {
        QM_TRY(stop::check());
        if (failed_ != nullptr && source_failed(*failed_)) return IndexError::format(failed_text_);
        return ok_status();
    }

private:
    const SourceFailed* failed_ = nullptr;
    const char* failed_text_ = nullptr;
};

// Keys between two checks of a per-key loop: far enough apart that the check
// costs nothing measurable, close enough that Ctrl-C is felt at once.
inline constexpr std::uint32_t KEYS_PER_CHECK = 4096;

// The check of a per-key loop: each key costs a counter, and the check itself
// runs once every KEYS_PER_CHECK keys.
class KeyCheck {
public:
    explicit KeyCheck(SourceCheck check) noexcept : check_(check) {}

    Status key() {
        if (--left_ != 0) [[likely]] return ok_status();
        left_ = KEYS_PER_CHECK;
        return check_();
    }

    // The same for `count` keys at once, for a loop that counts a stretch of
    // keys after it has passed them.
    Status keys(std::uint64_t count) {
        if (count < left_) [[likely]] {
            left_ -= static_cast<std::uint32_t>(count);
            return ok_status();
        }
        left_ = KEYS_PER_CHECK;
        return check_();
    }

private:
    SourceCheck check_;
    std::uint32_t left_ = KEYS_PER_CHECK;
};

}  // namespace quembrel
