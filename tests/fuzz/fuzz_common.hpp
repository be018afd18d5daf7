// Shared pieces of the libFuzzer targets over the blob loaders.
//
// Each target is one translation unit that includes this header once and
// defines `fuzz::write_seeds` (valid blobs made by the real builders) and
// `LLVMFuzzerTestOneInput`. Run with QUEMBREL_FUZZ_WRITE_SEEDS=<dir>, a target
// writes its seeds into <dir> and exits instead of fuzzing.
//
// Inputs of the checksummed formats start with one control byte:
//   bit 0     reseal: recompute the header checksum, the embedded MPH header
//             checksum and the payload checksum before loading, so mutations
//             reach the structural checks instead of dying at a checksum;
//   bits 1-2  the loader: 0 from_shared unverified, 1 from_shared verified,
//             2 from_bytes (copying, verified), 3 from_shared unverified.
// Blobs handed to a loader sit in a heap block of exactly their size, so any
// read past the end is an AddressSanitizer report, not a silent overread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/blob.hpp"
#include "storage/hash.hpp"
#include "hashing/mphf/mphf.hpp"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// A finding that is not a crash: a loaded index that contradicts itself.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant violated: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(cond)                           \
    do {                                           \
        if (!(cond)) ::fuzz::fail(#cond);          \
    } while (0)

// Reads every byte of a range the library handed out, so a view that reaches
// outside its buffer is caught where it is read.
inline std::uint64_t touch(const void* data, std::size_t n) {
    static volatile std::uint64_t sink = 0;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc = acc * 31 + p[i];
    sink = sink + acc;
    return acc;
}
inline std::uint64_t touch(std::string_view s) { return touch(s.data(), s.size()); }

// An exact-size heap copy shared like a loaded blob.
inline quembrel::SharedBytes exact_shared(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    const std::uint8_t* data = block.get();
    return quembrel::SharedBytes::from_owner(quembrel::SharedBytes::Tag::Heap,
                                             std::shared_ptr<const void>(block, block.get()), data,
                                             bytes.size());
}

enum class Loader { Unverified, Verified, Copying };

struct Control {
    bool reseal = false;
    Loader loader = Loader::Unverified;
};

inline Control control_of(std::uint8_t c) {
    Control out;
    out.reseal = (c & 1) != 0;
    switch ((c >> 1) & 3) {
        case 1: out.loader = Loader::Verified; break;
        case 2: out.loader = Loader::Copying; break;
        default: out.loader = Loader::Unverified; break;
    }
    return out;
}

inline std::uint8_t control_byte(bool reseal, Loader loader) {
    const std::uint8_t form = loader == Loader::Verified ? 1 : loader == Loader::Copying ? 2 : 0;
    return static_cast<std::uint8_t>((reseal ? 1 : 0) | (form << 1));
}

// ---- resealing -----------------------------------------------------------------

// Recomputes the header checksum of an MPH1/MPH2/MPH3 blob lying in `mph`, when
// its header fits.
inline void reseal_mph(std::span<std::uint8_t> mph) {
    using quembrel::mphf::MPH1;
    using quembrel::mphf::MPH3;
    if (MPH1.has_magic(mph)) {
        if (MPH1.view(mph)) quembrel::blob::seal_header(mph.data(), MPH1.checked_len());
        return;
    }
    if (!MPH3.has_magic(mph) && !quembrel::mphf::MPH2.has_magic(mph)) return;
    const auto view = MPH3.view(mph);  // MPH2's fields sit where MPH3's do
    const std::optional<std::uint64_t> len = view ? view->len() : std::nullopt;
    if (len && *len <= mph.size()) quembrel::blob::seal_header(mph.data(), static_cast<std::size_t>(*len - 4));
}

// Reseals an index blob of the given format: the MPH section after the header
// where the format embeds one (its length from the "mph_bytes" field, clamped
// to the blob), the "payload_checksum" field over everything after the
// header, and the header checksum.
inline void reseal_index(Bytes& b, const quembrel::blob::FormatRef& format) {
    const std::size_t header_len = format.min_header_len();
    const auto view = format.view(b);
    if (!view) return;
    const std::size_t room = b.size() - header_len;
    if (const quembrel::blob::Field* mph_bytes = format.find("mph_bytes")) {
        const std::uint64_t mph_len = (*view)[*mph_bytes];
        reseal_mph(std::span<std::uint8_t>(b.data() + header_len,
                                           static_cast<std::size_t>(std::min<std::uint64_t>(mph_len, room))));
    }
    quembrel::blob::put_u64(b.data() + format.find("payload_checksum")->offset,
                            quembrel::blob::hash_block(b.data() + header_len, room));
    quembrel::blob::seal_header(b.data(), header_len - 4);
}

// A header field of a blob that loaded (so its header is all there).
inline std::uint64_t header_field(const Bytes& b, const quembrel::blob::FormatRef& format, std::string_view name) {
    return (*format.view(b))[*format.find(name)];
}

// The blob after the control byte, resealed by `reseal(b)` when the control
// asks, loaded the way the control chooses: copied, or over an exact-size
// shared block, verified or not.
template <class Index, class Reseal>
quembrel::Result<Index> load_controlled_with(const std::uint8_t* data, std::size_t size, Bytes& b, Reseal&& reseal) {
    const Control control = control_of(data[0]);
    b.assign(data + 1, data + size);
    if (control.reseal) reseal(b);
    if (control.loader == Loader::Copying) return Index::from_bytes(b);
    return Index::from_shared(exact_shared(b), control.loader == Loader::Verified);
}

// The same, resealed as an index blob of the given format.
template <class Index>
quembrel::Result<Index> load_controlled(const std::uint8_t* data, std::size_t size, Bytes& b,
                                        const quembrel::blob::FormatRef& format) {
    return load_controlled_with<Index>(data, size, b, [&format](Bytes& x) { reseal_index(x, format); });
}

// ---- probes --------------------------------------------------------------------

// Strings to look up: fixed ones, pieces of the input, and whatever the
// target adds (stored keys and their near misses).
inline std::vector<std::string> probe_keys(std::span<const std::uint8_t> data) {
    std::vector<std::string> keys = {"", "a", "b", "abc", "key-1", std::string(1, '\0'), std::string(300, 'x'),
                                     "\xff\xfe"};
    for (std::size_t at = 0, len = 1; at < data.size() && keys.size() < 48; at += len, len = len % 13 + 1) {
        const std::size_t take = std::min(len, data.size() - at);
        keys.emplace_back(reinterpret_cast<const char*>(data.data() + at), take);
    }
    return keys;
}

// Hashes to evaluate: fixed corners, words of the input, and a SplitMix
// sequence seeded by the input.
inline std::vector<std::uint64_t> probe_hashes(std::span<const std::uint8_t> data, std::size_t count) {
    std::vector<std::uint64_t> out = {0, 1, ~std::uint64_t{0}, quembrel::mphf::PHI, 0x8000000000000000ULL,
                                      0x00000000ffffffffULL};
    for (std::size_t at = 0; at + 8 <= data.size() && out.size() < count / 2; at += 8) {
        out.push_back(quembrel::blob::get_u64(data.data() + at));
    }
    std::uint64_t x = quembrel::blob::hash_block(data.data(), data.size());
    while (out.size() < count) {
        x = quembrel::mphf::splitmix(x);
        out.push_back(x);
    }
    return out;
}

// ---- seeds ---------------------------------------------------------------------

// Writes seeds as numbered files into one directory.
class SeedWriter {
public:
    explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}

    void add(const std::string& name, std::span<const std::uint8_t> bytes) {
        const std::string path = dir_ + "/seed-" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        ++count_;
    }
    // A checksummed blob behind each control byte worth starting from.
    void add_controlled(const std::string& name, std::span<const std::uint8_t> blob) {
        for (const std::uint8_t c : {control_byte(true, Loader::Unverified), control_byte(true, Loader::Verified),
                                     control_byte(false, Loader::Copying)}) {
            Bytes b;
            b.reserve(blob.size() + 1);
            b.push_back(c);
            b.insert(b.end(), blob.begin(), blob.end());
            add(name + "-c" + std::to_string(c), b);
        }
    }
    std::size_t count() const { return count_; }

private:
    std::string dir_;
    std::size_t count_ = 0;
};

// Defined by each target.
void write_seeds(SeedWriter& seeds);

// Key sets for the seed builders: distinct strings of varied lengths.
inline std::vector<std::string> seed_keys(std::size_t n, std::uint64_t seed, std::size_t max_len = 24) {
    std::vector<std::string> keys;
    keys.reserve(n);
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = quembrel::mphf::splitmix(x);
        std::string k = std::to_string(i) + ":";
        const std::size_t len = x % (max_len + 1);
        for (std::size_t j = 0; j < len; ++j) k.push_back(static_cast<char>('a' + (quembrel::mphf::mix(x + j) % 26)));
        keys.push_back(std::move(k));
    }
    return keys;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("QUEMBREL_FUZZ_WRITE_SEEDS")) {
        fuzz::SeedWriter seeds(dir);
        fuzz::write_seeds(seeds);
        std::fprintf(stderr, "wrote %zu seeds into %s\n", seeds.count(), dir);
        std::exit(0);
    }
    return 0;
}
