/*
 * Starts the index's two lazy pattern walks over its own transducer, from the root.
 */
#include "string_index/subsequence.hpp"

#include "string_index/string_index.hpp"

namespace quembrel {

string_index::PrefixIter StringIndex::prefix_iter(std::span<const std::uint8_t> prefix) const {
    // The rule keeps only a span, so the prefix bytes must outlive the returned walk.
    return string_index::PrefixIter(transducer_, string_index::PrefixRule{prefix});
}

string_index::SubsequenceIter StringIndex::subsequence_iter(std::span<const std::uint8_t> query) const {
    return string_index::SubsequenceIter(transducer_, string_index::SubsequenceRule{query});
}

}  // namespace quembrel
