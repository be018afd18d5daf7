// The UTF-8 validity check shared by every layer that takes text: the
// external sort's runs, the perfect-hash reverse lookup, and the readers of
// keys files and dictionary blocks.
#pragma once

#include <string_view>

namespace quembrel::utf8 {

// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing past U+10FFFF, no sequence cut short. ASCII runs are
// skipped eight bytes at a time.
bool is_valid(std::string_view bytes) noexcept;

}  // namespace quembrel::utf8
