// The streaming transducer builder: keys in strictly increasing byte order,
// each with a u64 value, become transducer bytes in one pass.
//
// Only the nodes along the previous key stay open (the unfinished stack);
// inserting a key freezes and writes every node past its shared prefix with
// the previous key, children before parents. Values are pushed toward the
// root: a transition keeps the common part of the values below it, so shared
// prefixes carry shared value. A node equal to one written recently is not
// written again: the registry (10,000 buckets of two cells, keyed by an FNV
// hash of the node) gives the earlier address. Which nodes are shared decides
// the bytes, so the hash, the bucket count and the replacement order are part
// of the format's reproducibility.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/blob.hpp"
#include "storage/index_error.hpp"
#include "transducer/crc32c.hpp"
#include "transducer/format.hpp"

namespace quembrel::vandrel {

struct DraftTransition {
    std::uint8_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t target = 0;
    friend bool operator==(const DraftTransition&, const DraftTransition&) = default;
};

struct DraftNode {
    bool is_final = false;
    std::uint64_t final_output = 0;
    std::vector<DraftTransition> transitions;

    void clear() noexcept {
        is_final = false;
        final_output = 0;
        transitions.clear();
    }
    bool same_as(const DraftNode& o) const noexcept {
        return is_final == o.is_final && final_output == o.final_output && transitions == o.transitions;
    }
};

// Every transducer byte but the closing checksum passes through here: it
// counts them (the count is the next node's base) and checksums them.
class CountingWriter {
public:
    explicit CountingWriter(blob::Writer& sink) noexcept : sink_(&sink) {}
    // An I/O failure comes back as the transducer's I/O error.
    Status write_all(const std::uint8_t* data, std::size_t n);
    Status write_u64(std::uint64_t v);
    std::uint64_t count() const noexcept { return count_; }
    const CheckSummer& summer() const noexcept { return summer_; }
    blob::Writer& sink() noexcept { return *sink_; }

private:
    blob::Writer* sink_;
    std::uint64_t count_ = 0;
    CheckSummer summer_;
};

// Recently written nodes and their addresses.
class Registry {
public:
    static constexpr std::size_t TABLE_SIZE = 10'000;
    static constexpr std::size_t CELLS_PER_BUCKET = 2;

    Registry();

    struct Entry {
        enum class Kind : std::uint8_t { Found, NotFound, Rejected } kind;
        std::uint64_t address = 0;  // Found
        std::size_t cell = 0;       // NotFound: the cell to fill once the node is written
    };
    Entry entry(const DraftNode& node);
    void fill(std::size_t cell, std::uint64_t address) noexcept { cells_[cell].address = address; }

    static std::uint64_t hash(const DraftNode& node) noexcept;

private:
    struct Cell {
        DraftNode node;
        std::uint64_t address = NONE_ADDRESS;
    };
    std::vector<Cell> cells_;
};

class Builder {
public:
    // A builder over a fresh byte vector, the version 3, type 0 header written.
    static Builder memory();
    // A builder that writes through `sink` (which must outlive it), starting
    // with the version 3 header and `type`. The count and checksum start from
    // zero whatever the sink already holds.
    static Result<Builder> new_type(blob::Writer& sink, std::uint64_t type);

    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;
    ~Builder();

    // Adds a key; KeyRepeated or KeyOutOfOrder (nothing changed) for a key not
    // above the previous one, the transducer's I/O error when writing fails.
    Status insert(std::span<const std::uint8_t> key, std::uint64_t value);
    Status insert(std::string_view key, std::uint64_t value) {
        return insert(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                      value);
    }

    // Memory form: the finished transducer's bytes.
    Result<std::vector<std::uint8_t>> into_inner() &&;
    // Sink form: writes the rest and flushes the sink.
    Status finish() &&;

    // Keys inserted so far.
    std::uint64_t len() const noexcept { return key_count_; }
    // Transducer bytes written so far.
    std::uint64_t bytes_written() const noexcept;

private:
    struct Impl;
    explicit Builder(std::unique_ptr<Impl> impl) noexcept;
    Status close();
    std::unique_ptr<Impl> impl_;
    std::uint64_t key_count_ = 0;
};

// The builder whose values are u64 outputs: the same builder by another name.
using MapBuilder = Builder;

}  // namespace quembrel::vandrel
