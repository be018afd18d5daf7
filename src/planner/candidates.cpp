// What a plan may offer for a set of needs, and how an objective widens them.
#include "planner/planner.hpp"

namespace quembrel {

// Packs the five flags one per byte, reverse in the lowest byte and exact in byte 4: prefix and
// exact alone give 0x100010000.
std::uint64_t Needs::word() const noexcept {
    const bool flags[] = {reverse, ordered, prefix, fuzzy, exact};
    std::uint64_t w = 0;
    for (int i = 0; i < 5; ++i) w |= static_cast<std::uint64_t>(flags[i]) << (8 * i);
    return w;
}

// Any nonzero byte reads back as true.
Needs Needs::from_word(std::uint64_t w) noexcept {
    auto byte = [w](int i) { return ((w >> (8 * i)) & 0xFF) != 0; };
    return {byte(0), byte(1), byte(2), byte(3), byte(4)};
}

namespace estimate {

// Only a workload objective adds needs: a nonzero reverse count requires reverse, and any of the
// three prefix counts requires prefix.
Needs widen(Needs needs, const Objective& objective) noexcept {
    if (objective.tag != Objective::Tag::Workload) return needs;
    const Workload& w = objective.workload;
    if (w.reverse != 0) needs.reverse = true;
    if (w.prefix != 0 || w.common_prefix != 0 || w.longest_prefix != 0) needs.prefix = true;
    return needs;
}

// Fuzzy needs leave only the string index. Hash kinds are offered only when neither order nor
// prefix is needed, and compact and closed additionally need neither reverse nor exact. Every
// other list ends with the string index and three dictionary block sizes.
std::vector<Candidate> candidates(Needs needs) {
    const Candidate string{IndexKind::StringIndex, std::nullopt};
    const Candidate dicts[] = {{IndexKind::DictIndex, 32}, {IndexKind::DictIndex, 256}, {IndexKind::DictIndex, 1024}};
    std::vector<Candidate> out;
    if (needs.fuzzy) return {string};
    if (!needs.ordered && !needs.prefix) {
        if (!needs.reverse && !needs.exact) {
            out.push_back({IndexKind::CompactHashIndex, std::nullopt});
            out.push_back({IndexKind::ClosedHashIndex, std::nullopt});
        }
        out.push_back({IndexKind::PerfectHashIndex, std::nullopt});
    }
    out.push_back(string);
    out.insert(out.end(), std::begin(dicts), std::end(dicts));
    return out;
}

}  // namespace estimate

}  // namespace quembrel
