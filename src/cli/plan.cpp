// `quembrel plan` and the plan behind `build --index auto`.
#include "cli/build.hpp"
#include "cli/cli.hpp"
#include "cli/keys.hpp"

namespace quembrel::cli {

namespace {
constexpr const char* NO_PLANNER = "plan: the planner is not part of this build";
}  // namespace

Done<Choice> plan_choice(const Cmd&, const std::vector<std::string>*, Out&) {
    return Fail::work(NO_PLANNER);
}

Outcome cmd_plan(const Cmd&, Streams) { return Fail::work(NO_PLANNER); }

}  // namespace quembrel::cli
