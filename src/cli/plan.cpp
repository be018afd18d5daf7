// `quembrel plan`, and the plan behind `build --index auto`.
#include "cli/build.hpp"
#include "cli/cli.hpp"
#include "cli/keys.hpp"
#include "planner/planner.hpp"
#include "storage/scratch.hpp"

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

// A failure of the planner over a spill names the keys path instead: the
// spill is the command's own business.
Fail naming_keys(const Cmd& cmd, const std::string& spill, Fail fail) {
    const std::string shown = shown_path(spill);
    if (const std::size_t at = fail.message.find(shown); at != std::string::npos) {
        fail.message.replace(at, shown.size(), cmd.positional[0]);
    }
    return fail;
}

Done<Plan> done(Result<Plan> planned) {
    if (!planned.ok()) return Fail::from(planned.error());
    return std::move(planned.value());
}

Done<Plan> plan(const Cmd& cmd, Corpus corpus) {
    const Needs needs = needs_of(cmd);
    const Objective objective = objective_of(cmd.objective);
    if (corpus.keys != nullptr) {
        return done(estimate::plan_for(std::span<const std::string>(*corpus.keys), needs, objective));
    }
    if (corpus.spill != nullptr) {
        Done<Plan> planned = done(estimate::plan_file(*corpus.spill, needs, objective));
        if (!planned.ok()) return naming_keys(cmd, *corpus.spill, std::move(planned.fail()));
        return planned;
    }
    // The keys file is read by the command's own reader, so that a file that
    // cannot be opened or read, or a line that cannot be a key, reads alike
    // whichever road the command takes.
    const std::string& path = cmd.positional[0];
    Source source(path);
    Result<Plan> planned = estimate::plan_stream(source.keys(), source.failed(), path, needs, objective);
    if (std::optional<Fail> parked = source.take_failure()) return std::move(*parked);
    return done(std::move(planned));
}

Outcome note_after(const Cmd& cmd, const Plan& p, Out& err) {
    return note_implied_exact(cmd.exact_implied, p.needs.reverse, p.needs.ordered, p.needs.prefix, p.needs.fuzzy, err);
}

}  // namespace

Done<Choice> plan_choice(const Cmd& cmd, Corpus corpus, Out& err) {
    Done<Plan> p = plan(cmd, corpus);
    if (!p.ok()) return std::move(p.fail());
    if (Outcome o = err.write(estimate::report(p.value()))) return std::move(*o);
    if (Outcome o = note_after(cmd, p.value(), err)) return std::move(*o);
    const Estimate& winner = p.value().estimates.front();
    const auto kind = static_cast<std::uint8_t>(winner.kind);
    return Choice{kind, kind == KIND_DICT ? winner.block : std::nullopt};
}

Outcome cmd_plan(const Cmd& cmd, Streams s) {
    const std::string& path = cmd.positional[0];
    Done<Reading> reading = reading_of(path);
    if (!reading.ok()) return std::move(reading.fail());
    // Keys that can be read only once are held while the plan of the largest
    // build would be, else spilled: there is no target to put them beside.
    std::optional<ReadOnce> once;
    if (reading.value() == Reading::Once) {
        const std::string temp = temp_directory();
        const Spill spill{auto_stream_threshold(available_memory(), INDEX_AUTO), temp + "/quembrel", shown_path(temp)};
        Done<ReadOnce> read = read_once(path, s.in, spill);
        if (!read.ok()) return std::move(read.fail());
        once.emplace(std::move(read.value()));
        if (Outcome o = note_empty_lines(path, once->held.empty_lines, s.err)) return o;
    }
    Corpus corpus;
    if (once && once->spilled) {
        corpus.spill = &once->spilled->path();
    } else if (once) {
        corpus.keys = &once->held.keys;
    }
    Done<Plan> p = plan(cmd, corpus);
    if (!p.ok()) return std::move(p.fail());
    if (Outcome o = s.out.write(estimate::report(p.value()))) return o;
    return note_after(cmd, p.value(), s.err);
}

}  // namespace quembrel::cli
