// The shape every string -> id index engine offers, whatever it stores, so
// that a holder of several kinds (the overlay over its base, the planner's
// samples, the command line, the Python classes) treats them alike:
//
//   Id                       the id type (std::uint32_t or std::uint64_t)
//   REPORTS_ABSENCE          false for a kind that gives every key an id
//   MISSING_ID               the all-ones Id that batched forms write for absence
//   key_count()              the number of keys
//   id(key)                  one key: its id, or nothing when absent
//   ids_into(keys, out)      one id per key into out[0 .. keys.size()),
//                            MISSING_ID where absent; equal, key for key, to id
//   ids_into_with(count, key_at, out, tiles)
//                            the same for any key container, reusing the
//                            caller's tile arrays across calls
//   serialized_len()         the blob's length in bytes
//   to_blob()                the whole blob in one buffer
//   save(path)               the blob written atomically to a file
//   from_shared(bytes, verify), from_bytes(bytes)
//                            loads (from_bytes copies and always verifies)
//
// Each kind keeps its own names besides (id_with_side, serialised_parts,
// lookup_batch and the rest); these are added on top of them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/blob.hpp"
#include "storage/index_error.hpp"
#include "hashing/batch_lookup.hpp"

namespace quembrel {

template <class E>
concept StringIdIndex = requires(const E& index, std::string_view key, std::span<const std::string_view> keys,
                                 std::span<typename E::Id> out, batch::Tiles& tiles, std::string_view path,
                                 SharedBytes shared, std::span<const std::uint8_t> bytes) {
    requires std::same_as<typename E::Id, std::uint32_t> || std::same_as<typename E::Id, std::uint64_t>;
    { E::REPORTS_ABSENCE } -> std::convertible_to<bool>;
    requires E::MISSING_ID == static_cast<typename E::Id>(~typename E::Id{0});
    { index.key_count() } noexcept -> std::same_as<std::uint64_t>;
    // Not required to be noexcept: a kind whose lookups read stored data in
    // place (the dictionary's) stops on a broken invariant with an internal
    // failure, which must reach the caller rather than end the process.
    { index.id(key) } -> std::same_as<std::optional<typename E::Id>>;
    { index.ids_into(keys, out) } -> std::same_as<void>;
    { index.ids_into_with(keys.size(), batch::ViewsAt{keys}, out, tiles) } -> std::same_as<void>;
    { index.serialized_len() } noexcept -> std::same_as<std::uint64_t>;
    { index.to_blob() } -> std::same_as<Result<std::vector<std::uint8_t>>>;
    { index.save(path) } -> std::same_as<Status>;
    { E::from_shared(std::move(shared), true) } -> std::same_as<Result<E>>;
    { E::from_bytes(bytes) } -> std::same_as<Result<E>>;
};

}  // namespace quembrel
