// The plan report: the text of a Plan, as the plan command prints it and the
// Python function returns it.
#include <cstdarg>
#include <cstdio>

#include "planner/planner.hpp"

namespace quembrel {

namespace {

// printf into a string; the C library's fixed-point formatting is correctly
// rounded from the exact binary value, which the report relies on.
[[gnu::format(printf, 2, 3)]] void append_format(std::string& out, const char* format, ...) {
    // Two passes over the arguments: the first, with a null buffer, only measures; the second
    // writes. A va_list read by one vsnprintf cannot be read again, hence the copy.
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    QM_INVARIANT(n >= 0, "a report line formats");
    const std::size_t at = out.size();
    // One byte past the text for the terminator vsnprintf writes; the later resize drops it, so
    // "batch %u" of 8 grows the string by 8 and leaves 7.
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
    va_end(again);
    out.resize(at + static_cast<std::size_t>(n));
}

}  // namespace

namespace estimate {

// 83 characters, the same in every report.
inline constexpr const char* MODEL_LINE =
    "ns: a model of the machine the latency model was fitted on, not a measure of yours.";
static_assert(std::char_traits<char>::length(
                  "ns: a model of the machine the latency model was fitted on, not a measure of yours.") == 83,
              "the model line is 83 characters");

std::string objective_label(const Objective& objective) {
    // The three fixed objectives print one word; only Workload falls through to the weight list.
    switch (objective.tag) {
        case Objective::Tag::Memory: return "size";
        case Objective::Tag::Latency: return "latency";
        case Objective::Tag::Balanced: return "balance";
        case Objective::Tag::Workload: break;
    }
    const Workload& w = objective.workload;
    const std::pair<const char*, std::uint64_t> weights[] = {
        {"hits", w.hits},     {"misses", w.misses},   {"reverse", w.reverse},
        {"prefix", w.prefix}, {"common_prefix", w.common_prefix}, {"longest_prefix", w.longest_prefix}};
    std::string parts;
    bool weighted = false;
    // Zero weights are left out and the rest keep the struct's order, so hits 3 and prefix 2 read
    // "hits 3, prefix 2".
    for (const auto& [name, value] : weights) {
        if (value == 0) continue;
        if (!parts.empty()) parts += ", ";
        append_format(parts, "%s %llu", name, static_cast<unsigned long long>(value));
        weighted = true;
    }
    // Batch 0 and 1 both mean one key per call, so neither is printed.
    if (w.batch >= 2) {
        if (!parts.empty()) parts += ", ";
        append_format(parts, "batch %u", static_cast<unsigned>(w.batch));
    }
    // A workload with every weight zero is labelled latency, as in "latency (batch 16)" when only
    // a batch of 16 is set.
    std::string label = weighted ? "workload" : "latency";
    if (!parts.empty()) label += " (" + parts + ")";
    return label;
}

std::string report(const Plan& plan) {
    std::string out;
    append_format(out, "%llu keys, mean length %.1f, mean shared prefix %.1f, ranked by %s\n",
                  static_cast<unsigned long long>(plan.keys), plan.mean_length, plan.mean_shared_prefix,
                  objective_label(plan.objective).c_str());
    const Estimate* winner = plan.estimates.empty() ? nullptr : &plan.estimates.front();
    for (const Estimate& e : plan.estimates) {
        // The star goes on every line whose kind and block match the front estimate; a dictionary
        // at another block is not starred.
        const bool marked = e.kind == winner->kind && e.block == winner->block;
        // Zero keys print 0 B/key rather than dividing by zero; 4,800 bytes over 1,000 keys print
        // 4.80.
        const double per_key = plan.keys == 0 ? 0.0 : static_cast<double>(e.bytes) / static_cast<double>(plan.keys);
        const double nanos = nanos_of(plan.objective, e, plan.keys, plan.mean_length);
        std::string block;
        if (e.block) append_format(block, " at block %llu", static_cast<unsigned long long>(*e.block));
        append_format(out, "%s %-17s %12llu bytes  %5.2f B/key  %5.0f ns  %s%s\n", marked ? "*" : " ",
                      kind_name(e.kind), static_cast<unsigned long long>(e.bytes), per_key, nanos,
                      e.measured ? "built" : "estimated", block.c_str());
    }
    out += MODEL_LINE;
    out += '\n';
    // Each warning prints only when its test holds, after the model line, so a report ends with
    // zero, one or two of them.
    if (Plan::close(plan.estimates)) {
        append_format(out,
                      "the two cheapest are within %.1fx, which is inside what an estimate can separate: build both\n",
                      1.3);
    }
    // The mean suffix is the mean length less the mean shared prefix: 9.4 and 7.8 print 1.6.
    if (Plan::thin(plan)) {
        append_format(out,
                      "the mean suffix is %.1f bytes, too short for a sampled compression ratio to carry: build "
                      "rather than quote\n",
                      plan.mean_length - plan.mean_shared_prefix);
    }
    return out;
}

}  // namespace estimate

}  // namespace quembrel
