// The one shape of a key stream for builds that never hold every key: each
// call gives the next key's bytes, valid until the following call, or nothing
// at the end. A stream never fails: a source that can fail (a Python
// iterator, a keys file) records the failure on its own side and ends the
// stream; the build asks afterwards through a SourceFailed check.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace quembrel {

using StringStream = std::function<std::optional<std::string_view>()>;

// Asked once a stream has ended: did its source fail rather than run out?
// An empty check stands for a source that cannot fail.
using SourceFailed = std::function<bool()>;

// Whether `failed` reports a failure; false for an empty check.
inline bool source_failed(const SourceFailed& failed) { return failed && failed(); }

}  // namespace quembrel
