// `quembrel dump`: every key of a key-storing blob, one per line, in id order.
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "cli/inspect.hpp"
#include "dict/dict_index.hpp"
#include "dict/hashed_dict.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "overlay/overlay.hpp"
#include "overlay/overlay_bases.hpp"
#include "storage/blob.hpp"
#include "storage/stop.hpp"
#include "storage/utf8.hpp"
#include "string_index/fst_walk.hpp"
#include "string_index/string_index.hpp"
#include "transducer/fst.hpp"

namespace quembrel::cli {

namespace {

// Ids gathered between two checks of the command's stop, where nothing is
// written yet.
constexpr std::uint64_t STOP_CHECK_EVERY = 65536;

// Whether a key holds a line feed or a carriage return. Eight bytes at a
// time: a word with no byte below 0x0E holds neither, and keys seldom hold
// control bytes, so the exact test runs only on the rare word that has one.
constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;

// Nonzero when some byte of the word may be below 0x0E (never zero when one is).
constexpr std::uint64_t maybe_control(std::uint64_t word) noexcept { return (word - ONES * 0x0E) & ~word & HIGHS; }

bool has_line_break(std::string_view key) noexcept {
    const char* p = key.data();
    std::size_t left = key.size();
    while (left > 0) {
        std::uint64_t word = 0x2020202020202020ULL;  // spaces past the end: never a hit
        const std::size_t take = left < 8 ? left : 8;
        std::memcpy(&word, p, take);
        if (maybe_control(word) != 0) {
            for (std::size_t k = 0; k < take; ++k) {
                if (p[k] == '\n' || p[k] == '\r') return true;
            }
        }
        p += take;
        left -= take;
    }
    return false;
}

// Keys on their way to standard output, passed on in blocks of up to
// CAPACITY bytes: one write per block rather than one per key. A key longer
// than the buffer goes straight through, after what the buffer holds.
class KeyWriter {
public:
    explicit KeyWriter(Out& out) : out_(out), buf_(std::make_unique<char[]>(CAPACITY)) {}

    // The key and "\n"; a key holding a line break cannot be one line.
    Outcome write_key(std::string_view key, std::uint64_t id) {
        const std::size_t n = key.size();
        if (n >= 8 && CAPACITY - used_ > n) {
            // Copied and screened in the same eight-byte steps, the last step
            // ending at the key's last byte; the key counts as written only
            // once it is known to hold no line break.
            char* to = buf_.get() + used_;
            std::uint64_t seen = 0;
            std::uint64_t word;
            for (std::size_t i = 0; i + 8 <= n; i += 8) {
                std::memcpy(&word, key.data() + i, 8);
                seen |= maybe_control(word);
                std::memcpy(to + i, &word, 8);
            }
            std::memcpy(&word, key.data() + n - 8, 8);
            seen |= maybe_control(word);
            std::memcpy(to + n - 8, &word, 8);
            if (seen != 0 && has_line_break(key)) return line_break(id);
            to[n] = '\n';
            used_ += n + 1;
            return std::nullopt;
        }
        if (has_line_break(key)) return line_break(id);
        if (CAPACITY - used_ < key.size() + 1) {
            if (Outcome o = drain()) return o;
            if (key.size() + 1 > CAPACITY) {
                if (Outcome o = out_.write(key)) return o;
                return out_.write("\n");
            }
        }
        std::memcpy(buf_.get() + used_, key.data(), key.size());
        used_ += key.size();
        buf_[used_++] = '\n';
        return std::nullopt;
    }

    static Outcome line_break(std::uint64_t id) {
        return Fail::work("id " + std::to_string(id) + " holds a line break, which one key per line cannot carry");
    }

    // Passes the held bytes on; they are gone from the buffer either way.
    // Each block is a check of the command's stop: writes to a regular file
    // never wait, so nothing else would end a stopped dump before its end.
    Outcome drain() {
        const std::size_t n = used_;
        used_ = 0;
        if (Status go_on = stop::check(); !go_on.ok()) return io_fail(go_on.error());
        if (n == 0) return std::nullopt;
        return out_.write(std::string_view(buf_.get(), n));
    }

private:
    static constexpr std::size_t CAPACITY = 8192;
    Out& out_;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
};

std::string stores_no_keys(const std::string& path, std::string_view what) {
    return path + ": a " + std::string(what) +
           " stores no keys, so there is nothing to dump \u2014 the key list it was built from is the only way back";
}

Outcome dump_string_index(const std::string& path, SharedBytes bytes, KeyWriter& w) {
    // Keys go back into a keys file verbatim, so every node is checked first.
    // The load already proves every key UTF-8; the check per key stays so the
    // command's promise never rests on the load alone.
    Result<StringIndex> loaded = StringIndex::from_shared_untrusted(std::move(bytes));
    if (!loaded.ok()) return Fail::from(loaded.error());
    fst_walk::KeyStream stream(loaded.value().transducer());
    while (const auto item = stream.next()) {
        const std::string_view key(reinterpret_cast<const char*>(item->key.data()), item->key.size());
        if (!utf8::is_valid(key)) return Fail::work(path + ": id " + std::to_string(item->value) + " is not UTF-8");
        if (Outcome o = w.write_key(key, item->value)) return o;
    }
    return std::nullopt;
}

Outcome dump_perfect_hash(const std::string& path, SharedBytes bytes, KeyWriter& w) {
    Result<PerfectHashIndex> loaded = PerfectHashIndex::from_shared(std::move(bytes), true);
    if (!loaded.ok()) return Fail::from(loaded.error());
    const PerfectHashIndex& index = loaded.value();
    for (std::uint64_t id = 0; id < index.len(); ++id) {
        const auto key = index.key(static_cast<std::uint32_t>(id));
        if (!key) return Fail::work(path + ": id " + std::to_string(id) + " has no key");
        if (Outcome o = w.write_key(*key, id)) return o;
    }
    return std::nullopt;
}

// The keys of a dictionary (a HashedDictIndex walks the one it shares).
Outcome dump_dictionary(const std::string& path, const DictIndex& dict, KeyWriter& w) {
    DictWalk walk = dict.iter_from(0);
    std::uint64_t next = 0;
    while (const auto item = walk.next_view()) {
        if (Outcome o = w.write_key(item->first, item->second)) return o;
        next = item->second + 1;
    }
    // The walk stops early at a key that does not decode; a keys file
    // missing its tail must not pass for the whole dictionary.
    if (next < dict.key_count()) return Fail::work(path + ": id " + std::to_string(next) + " has no key");
    return std::nullopt;
}

Outcome dump_dictionary(const std::string& path, SharedBytes bytes, KeyWriter& w) {
    Result<DictIndex> loaded = DictIndex::from_shared(std::move(bytes), true);
    if (!loaded.ok()) return Fail::from(loaded.error());
    return dump_dictionary(path, loaded.value(), w);
}

Outcome dump_hashed_dictionary(const std::string& path, SharedBytes bytes, KeyWriter& w) {
    Result<HashedDictIndex> loaded = HashedDictIndex::from_shared(std::move(bytes), true);
    if (!loaded.ok()) return Fail::from(loaded.error());
    return dump_dictionary(path, loaded.value().dict(), w);
}

template <class Base>
Outcome dump_overlay(const std::string& path, SharedBytes bytes, KeyWriter& w) {
    // A transducer's keys go back into a keys file verbatim, so its base gets
    // the check of every node, as a plain StringIndex dump does; its keys are
    // bytes, which the overlay's own additions check never sees.
    constexpr bool transducer_base = std::is_same_v<Base, StringIndex>;
    std::vector<std::pair<std::uint64_t, std::string>> live;
    {
        Result<overlay::Overlay<Base>> loaded = overlay::Overlay<Base>::load(bytes.bytes(), transducer_base);
        bytes = SharedBytes();
        if (!loaded.ok()) return Fail::from(loaded.error());
        const overlay::Overlay<Base>& o = loaded.value();
        live.reserve(o.len());
        for (std::uint64_t id = 0; id < o.id_space(); ++id) {
            if (id % STOP_CHECK_EVERY == 0) {
                if (Status go_on = stop::check(); !go_on.ok()) return io_fail(go_on.error());
            }
            if (o.is_retired(id)) continue;
            auto key = o.key(id);
            if (!key) return Fail::work(path + ": id " + std::to_string(id) + " has no key");
            if (transducer_base && !utf8::is_valid(*key)) {
                return Fail::work(path + ": id " + std::to_string(id) + " is not UTF-8");
            }
            live.emplace_back(id, std::move(*key));
        }
    }
    for (const auto& [id, key] : live) {
        if (Outcome o = w.write_key(key, id)) return o;
    }
    return std::nullopt;
}

Outcome dump_kind(const std::string& path, const inspect::BlobInfo& info, KeyWriter& w) {
    using inspect::BlobKind;
    switch (info.kind) {
        case BlobKind::CompactHashIndex: return Fail::work(stores_no_keys(path, "CompactHashIndex"));
        case BlobKind::ClosedHashIndex: return Fail::work(stores_no_keys(path, "ClosedHashIndex"));
        case BlobKind::Mphf: return Fail::work(stores_no_keys(path, "minimal perfect hash"));
        case BlobKind::DoubleArrayIndex:
            return Fail::work(path +
                              ": a DoubleArrayIndex answers no id -> key, so it cannot be dumped; keep the key list "
                              "it was built from");
        case BlobKind::Overlay:
            if (info.overlay->base_tag != 1 && info.overlay->base_tag != 2) {
                return Fail::work(path + ": an overlay over a base tagged " + std::to_string(info.overlay->base_tag) +
                                  " stores no keys of its own to dump");
            }
            break;
        default: break;
    }
    Result<SharedBytes> bytes = blob::read_file(path);
    if (!bytes.ok()) return Fail::from(bytes.error());
    switch (info.kind) {
        case BlobKind::StringIndex: return dump_string_index(path, std::move(bytes.value()), w);
        case BlobKind::PerfectHashIndex: return dump_perfect_hash(path, std::move(bytes.value()), w);
        case BlobKind::DictIndex: return dump_dictionary(path, std::move(bytes.value()), w);
        case BlobKind::HashedDictIndex: return dump_hashed_dictionary(path, std::move(bytes.value()), w);
        case BlobKind::Overlay:
            if (info.overlay->base_tag == 1) return dump_overlay<StringIndex>(path, std::move(bytes.value()), w);
            return dump_overlay<PerfectHashIndex>(path, std::move(bytes.value()), w);
        default: internal_failure("a blob kind dump neither refuses nor reads");
    }
}

}  // namespace

Outcome cmd_dump(const std::string& path, Out& out) {
    Result<inspect::BlobInfo> info = inspect::inspect_file(path);
    if (!info.ok()) return Fail::work(path + ": " + info.error().text());
    KeyWriter writer(out);
    if (Outcome failed = dump_kind(path, info.value(), writer)) {
        (void)writer.drain();
        return failed;
    }
    return writer.drain();
}

}  // namespace quembrel::cli
