// A BlobInfo as "name: value" lines, an overlay's base under "base.".
#pragma once

#include <string>

#include "cli/cli.hpp"
#include "cli/inspect.hpp"

namespace quembrel::cli {

Outcome print_info(const inspect::BlobInfo& info, const std::string& prefix, Out& out);

}  // namespace quembrel::cli
