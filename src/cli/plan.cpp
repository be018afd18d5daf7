// `quembrel plan`, and the plan behind `build --index auto`.
#include "cli/build.hpp"
#include "cli/cli.hpp"
#include "cli/keys.hpp"
#include "planner/planner.hpp"

namespace quembrel::cli {

namespace {

Objective objective_of(const ObjectiveArg& arg) {
    switch (arg.name) {
        case ObjectiveArg::Name::Memory: return Objective::memory();
        case ObjectiveArg::Name::Latency: return Objective::latency();
        case ObjectiveArg::Name::Balanced: return Objective::balanced();
        case ObjectiveArg::Name::Workload: break;
    }
    const auto& w = arg.weights;
    return Objective::of_workload({w[0], w[1], w[2], w[3], w[4], w[5], arg.batch});
}

// The planner reads the five needs of the command's eight-byte word.
Needs needs_of(const Cmd& cmd) { return Needs::from_word(cmd.needs_word()); }

// Plans over keys in memory when given, else over the keys file.
Done<Plan> plan(const Cmd& cmd, const std::vector<std::string>* keys) {
    Result<Plan> planned =
        keys ? estimate::plan_for(std::span<const std::string>(*keys), needs_of(cmd), objective_of(cmd.objective))
             : estimate::plan_file(cmd.positional[0], needs_of(cmd), objective_of(cmd.objective));
    if (!planned.ok()) return Fail::from(planned.error());
    return std::move(planned.value());
}

Outcome note_after(const Cmd& cmd, const Plan& p, Out& err) {
    return note_implied_exact(cmd.exact_implied, p.needs.reverse, p.needs.ordered, p.needs.prefix, p.needs.fuzzy, err);
}

}  // namespace

Done<Choice> plan_choice(const Cmd& cmd, const std::vector<std::string>* keys, Out& err) {
    Done<Plan> p = plan(cmd, keys);
    if (!p.ok()) return std::move(p.fail());
    if (Outcome o = err.write(estimate::report(p.value()))) return std::move(*o);
    if (Outcome o = note_after(cmd, p.value(), err)) return std::move(*o);
    const Estimate& winner = p.value().estimates.front();
    const auto kind = static_cast<std::uint8_t>(winner.kind);
    return Choice{kind, kind == KIND_DICT ? winner.block : std::nullopt};
}

Outcome cmd_plan(const Cmd& cmd, Streams s) {
    const std::string& path = cmd.positional[0];
    std::optional<Keys> held;
    if (path == "-") {
        Done<Keys> read = read_keys(path, s.in);
        if (!read.ok()) return std::move(read.fail());
        held = std::move(read.value());
        if (held->empty_lines != 0) {
            if (Outcome o = s.err.write("-: " + std::to_string(held->empty_lines) + " empty lines skipped\n")) return o;
        }
    }
    Done<Plan> p = plan(cmd, held ? &held->keys : nullptr);
    if (!p.ok()) return std::move(p.fail());
    if (Outcome o = s.out.write(estimate::report(p.value()))) return o;
    return note_after(cmd, p.value(), s.err);
}

}  // namespace quembrel::cli
