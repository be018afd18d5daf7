// The build command's pieces: the in-memory build and save of every kind,
// the streamed builds straight from a keys file, the part path a streamed
// build writes before it is moved over the out path, and the closing note.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/cli.hpp"
#include "cli/keys.hpp"

namespace quembrel::cli {

// Builds one index of `kind` over keys held in memory and saves it to `out`
// atomically; the key count of the index saved.
Done<std::uint64_t> build_and_save(std::uint8_t kind, std::span<const std::string> keys, const std::string& out,
                                   std::optional<std::uint64_t> block);

// Builds one index of `kind` straight from the source's keys file (the
// user's, or the spill of keys read once) into
// `path`; the key count of the index written. The caller reads the source's
// slot afterwards: a parked failure wins over this result.
Done<std::uint64_t> build_streamed(std::uint8_t kind, const Source& source, const std::string& path,
                                   std::optional<std::uint64_t> block);

// "<dir>/<name>.part.<pid>" beside the out path.
std::string part_path(const std::string& out, long pid);

// Whether a keys path streams under a threshold: a regular file (symbolic
// links followed) of at least that many bytes; never standard input.
bool streams(const std::string& keys_path, std::uint64_t threshold);

// The keys-file size from which a build of `kind` streams under `mode`
// (INDEX_AUTO: a kind not chosen yet); none for `--stream never`.
std::optional<std::uint64_t> stream_threshold(const StreamMode& mode, std::uint8_t kind);

// "{keys}: {count} empty lines skipped", when the count is not 0.
Outcome note_empty_lines(const std::string& keys_path, std::uint64_t empty, Out& err);

// "wrote {}: {} over {} keys, {} bytes ({:.2} B/key)" on standard error.
Outcome note_written(std::uint8_t kind, std::uint64_t keys, const std::string& out, Out& err);

// The winner of a plan: its kind and, for a dictionary, its block.
struct Choice {
    std::uint8_t kind = KIND_DICT;
    std::optional<std::uint64_t> block;
};

// What a plan reads: keys held in memory when given, else the spill of keys
// read once when given (its failures name the keys path), else the keys file.
struct Corpus {
    const std::vector<std::string>* keys = nullptr;
    const std::string* spill = nullptr;
};

// `--index auto`: plans over the corpus, prints the report and the
// implied-exact note, and names the winner.
Done<Choice> plan_choice(const Cmd& cmd, Corpus corpus, Out& err);

}  // namespace quembrel::cli
