// What each base kind answers an overlay: its tag in an overlay blob, its key
// count, its own id of a key, its blob and the loader that reads it back, and,
// for the kinds that store their keys, the key of an id and a fresh index of
// the same kind over a list of keys.
//
// A further base kind is one more specialisation of BaseKind with these
// members (stores_keys false leaves out key, rebuild_like and save).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "overlay/overlay.hpp"
#include "string_index/string_index.hpp"
#include "storage/blob.hpp"
#include "storage/index_error.hpp"

namespace quembrel::overlay {

template <>
struct BaseKind<StringIndex> {
    static constexpr std::uint8_t TAG = 1;
    static constexpr bool stores_keys = true;
    // Exact, so a stored addition that is a base key is a damaged blob.
    static constexpr bool checks_base_duplicates = true;

    static std::uint64_t key_count(const StringIndex& b) noexcept { return b.len(); }
    // Not noexcept: a node of a base loaded without the untrusted check may
    // be malformed, and the walk stops there with an internal failure.
    static std::optional<std::uint64_t> base_id(const StringIndex& b, std::string_view key) { return b.id(key); }
    static std::optional<std::string> key(const StringIndex& b, std::uint64_t id) {
        return string_index::rank_walk(b.transducer(), id);
    }
    static Result<StringIndex> rebuild_like(const StringIndex&, std::vector<std::string> keys) {
        return StringIndex::build(std::move(keys));
    }
    static Status save(const StringIndex& b, std::string_view path) { return b.save(path); }

    static std::uint64_t blob_len(const StringIndex& b) noexcept { return b.serialized_len(); }
    static Status write_blob(const StringIndex& b, blob::Writer& out) { return b.write_to(out); }
    // The verified load proves the checksum and the two ends of the ranks;
    // the untrusted one every node.
    static Result<StringIndex> load(std::span<const std::uint8_t> bytes, bool untrusted) {
        return untrusted ? StringIndex::from_untrusted_bytes(bytes) : StringIndex::from_bytes(bytes);
    }
};

template <>
struct BaseKind<PerfectHashIndex> {
    static constexpr std::uint8_t TAG = 2;
    static constexpr bool stores_keys = true;
    // Exact, so a stored addition that is a base key is a damaged blob.
    static constexpr bool checks_base_duplicates = true;

    static std::uint64_t key_count(const PerfectHashIndex& b) noexcept { return b.len(); }
    // `id` skips the side-table search when the side table is empty.
    static std::optional<std::uint64_t> base_id(const PerfectHashIndex& b, std::string_view key) noexcept {
        const auto id = b.id(key);
        return id ? std::optional<std::uint64_t>(*id) : std::nullopt;
    }
    static std::optional<std::string> key(const PerfectHashIndex& b, std::uint64_t id) {
        if (id > 0xFFFFFFFFu) return std::nullopt;
        const auto k = b.key(static_cast<std::uint32_t>(id));
        return k ? std::optional<std::string>(std::string(*k)) : std::nullopt;
    }
    static Result<PerfectHashIndex> rebuild_like(const PerfectHashIndex& b, std::vector<std::string> keys) {
        return PerfectHashIndex::build_with(std::move(keys), b.has_fingerprints());
    }
    static Status save(const PerfectHashIndex& b, std::string_view path) { return b.save(path); }

    static std::uint64_t blob_len(const PerfectHashIndex& b) noexcept { return b.serialized_len(); }
    // Header, perfect hash, key store, side table, the key store straight from
    // the index's own bytes.
    static Status write_blob(const PerfectHashIndex& b, blob::Writer& out) {
        QM_TRY_ASSIGN(const PerfectHashIndex::SerialisedParts parts, b.serialised_parts());
        QM_TRY(out.write(std::span<const std::uint8_t>(parts.header)));
        QM_TRY(out.write(std::span<const std::uint8_t>(parts.mph)));
        QM_TRY(out.write(b.arena_bytes()));
        return out.write(std::span<const std::uint8_t>(parts.side));
    }
    static Result<PerfectHashIndex> load(std::span<const std::uint8_t> bytes, bool /*untrusted*/) {
        return PerfectHashIndex::from_bytes(bytes);
    }
};

template <>
struct BaseKind<CompactHashIndex> {
    static constexpr std::uint8_t TAG = 3;
    static constexpr bool stores_keys = false;
    // A fingerprint lookup may report a stranger present; no check is possible.
    static constexpr bool checks_base_duplicates = false;

    static std::uint64_t key_count(const CompactHashIndex& b) noexcept { return b.key_count(); }
    // `lookup` skips the side-table search when the side table is empty.
    static std::optional<std::uint64_t> base_id(const CompactHashIndex& b, std::string_view key) noexcept {
        const CompactHashIndex::Match m = b.lookup(hash::hash_pair(key));
        return m.matched ? std::optional<std::uint64_t>(m.id) : std::nullopt;
    }

    static std::uint64_t blob_len(const CompactHashIndex& b) noexcept { return b.serialized_len(); }
    static Status write_blob(const CompactHashIndex& b, blob::Writer& out) {
        const CompactHashIndex::Parts parts = b.serialised_parts();
        QM_TRY(out.write(std::span<const std::uint8_t>(parts.header)));
        QM_TRY(out.write(std::span<const std::uint8_t>(parts.mph)));
        QM_TRY(out.write(b.fingerprint_table()));
        return out.write(std::span<const std::uint8_t>(parts.side));
    }
    static Result<CompactHashIndex> load(std::span<const std::uint8_t> bytes, bool /*untrusted*/) {
        return CompactHashIndex::from_bytes(bytes);
    }
};

}  // namespace quembrel::overlay
