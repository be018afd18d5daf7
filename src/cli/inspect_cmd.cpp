// `quembrel inspect`: a blob's header facts, one per line, and with
// `--sections` a dictionary's byte split.
#include <cstdio>

#include "cli/cli.hpp"
#include "cli/inspect.hpp"
#include "cli/print_info.hpp"
#include "dict/dict_index.hpp"
#include "storage/blob.hpp"

namespace quembrel::cli {

// Writes the header facts as "name: value" lines under `prefix`, stopping at the first write that
// fails and returning its outcome. Optional facts the blob's kind does not have are skipped rather
// than printed empty.
Outcome print_info(const inspect::BlobInfo& info, const std::string& prefix, Out& out) {
    const auto line = [&](std::string_view name, const std::string& value) {
        return out.write(prefix + std::string(name) + ": " + value + "\n");
    };
    if (Outcome o = line("kind", std::string(inspect::kind_name(info.kind)))) return o;
    if (Outcome o = line("format", info.format)) return o;
    if (Outcome o = line("bytes", std::to_string(info.bytes))) return o;
    // Widening fingerprint_bits to u64 lets all five optional facts share one row type and one
    // loop.
    const std::pair<std::string_view, std::optional<std::uint64_t>> facts[] = {
        {"keys", info.keys},
        {"fingerprint_bits", info.fingerprint_bits ? std::optional<std::uint64_t>(*info.fingerprint_bits) : std::nullopt},
        {"mph_bytes", info.mph_bytes},
        {"arena_bytes", info.arena_bytes},
        {"side_entries", info.side_entries},
    };
    for (const auto& [name, value] : facts) {
        if (!value) continue;
        if (Outcome o = line(name, std::to_string(*value))) return o;
    }
    if (!info.overlay) return std::nullopt;
    const inspect::OverlayInfo& o = *info.overlay;
    if (Outcome f = line("overlay.base_tag", std::to_string(o.base_tag))) return f;
    if (Outcome f = line("overlay.additions", std::to_string(o.additions))) return f;
    if (Outcome f = line("overlay.retired", std::to_string(o.retired))) return f;
    // The overlay's base is printed by the same routine with "base." added to the prefix, so its
    // kind comes out as "base.kind: ...".
    if (o.base) return print_info(*o.base, prefix + "base.", out);
    return std::nullopt;
}

namespace {

// Prints each section's bytes with its cost per key and its share of the sum of all fifteen byte
// rows. It then prints a total row and the three plain counts.
Outcome print_sections(const DictIndex& dict, Out& out) {
    const SectionBytes s = dict.sections();
    const std::pair<std::string_view, std::uint64_t> rows[] = {
        {"header", s.header},
        {"tables", s.tables},
        {"header_codes", s.header_codes},
        {"phrases", s.phrases},
        {"heads", s.heads},
        {"head_ends", s.head_ends},
        {"block_offsets", s.block_offsets},
        {"micro_offsets", s.micro_offsets},
        {"chars", s.chars},
        {"restart_headers", s.restart_headers},
        {"restart_wide", s.restart_wide},
        {"restart_codes", s.restart_codes},
        {"entry_headers", s.entry_headers},
        {"entry_wide", s.entry_wide},
        {"entry_codes", s.entry_codes},
    };
    std::uint64_t total = 0;
    for (const auto& row : rows) total += row.second;
    // A dictionary with no keys divides by 1, so its per-key column equals its bytes. For example,
    // 500 bytes over 100 keys with a total of 2000 prints " (5.0000 B/key, 25.00 %)".
    const double keys = static_cast<double>(dict.key_count() == 0 ? 1 : dict.key_count());
    const auto byte_row = [&](std::string_view name, std::uint64_t v) {
        char tail[96];
        std::snprintf(tail, sizeof tail, " (%.4f B/key, %.2f %%)\n", static_cast<double>(v) / keys,
                      static_cast<double>(v) * 100.0 / static_cast<double>(total));
        return out.write("sections." + std::string(name) + ": " + std::to_string(v) + tail);
    };
    for (const auto& [name, v] : rows) {
        if (Outcome o = byte_row(name, v)) return o;
    }
    // The total row uses the same format as the others, so its per-key figure is the whole
    // dictionary's bytes per key.
    if (Outcome o = byte_row("total", total)) return o;
    // These are counts, not byte sizes, so they get no per-key or percentage columns.
    const std::pair<std::string_view, std::uint64_t> counts[] = {
        {"restarts", s.restarts}, {"entries", s.entries}, {"wide", s.wide}};
    for (const auto& [name, v] : counts) {
        if (Outcome o = out.write("sections." + std::string(name) + ": " + std::to_string(v) + "\n")) return o;
    }
    return std::nullopt;
}

}  // namespace

// Header facts come from a few small reads. Only `--sections` reads the whole file a second time
// and loads it as a DictIndex.
Outcome cmd_inspect(const Cmd& cmd, Out& out) {
    const std::string& path = cmd.positional[0];
    Result<inspect::BlobInfo> info = inspect::inspect_file(path);
    if (!info.ok()) return Fail::work(path + ": " + info.error().text());
    if (Outcome o = print_info(info.value(), "", out)) return o;
    if (!cmd.sections) return std::nullopt;
    // The kind comes from the header alone, so a blob of any other kind is refused before its
    // whole file is read.
    if (info.value().kind != inspect::BlobKind::DictIndex) {
        return Fail::work(path + ": --sections is a DictIndex's byte split, and this is a " +
                          std::string(inspect::kind_name(info.value().kind)));
    }
    Result<SharedBytes> bytes = blob::read_file(path);
    if (!bytes.ok()) return Fail::from(bytes.error());
    Result<DictIndex> dict = DictIndex::from_shared(std::move(bytes.value()), true);
    if (!dict.ok()) return Fail::from(dict.error());
    return print_sections(dict.value(), out);
}

}  // namespace quembrel::cli
