// Shared helpers of the compact- and closed-hash tests: keys, pair hashers
// with chosen collisions, a private temporary directory, file reading and
// error texts.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/hash.hpp"
#include "hashing/hash_build.hpp"
#include "storage/index_error.hpp"

namespace hash_testing {

inline std::vector<std::string> keys(std::size_t n, const char* prefix = "k") {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string key(prefix);
        key += std::to_string(i);
        out.push_back(std::move(key));
    }
    return out;
}

inline std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// For keys "k<i>": every three consecutive keys share a first word, so a third
// of them land in the side table. Anything else hashes normally.
inline quembrel::hash::HashPair grouped_hash(std::string_view key) {
    if (key.size() < 2 || key[0] != 'k') return quembrel::hash::hash_pair(key);
    std::uint64_t i = 0;
    for (char c : key.substr(1)) {
        if (c < '0' || c > '9') return quembrel::hash::hash_pair(key);
        i = i * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return {mix(i / 3), mix(i ^ 0x5555)};
}

inline std::vector<quembrel::hash::HashPair> pairs_of(const std::vector<std::string>& ks,
                                                      quembrel::hash::HashPair (*hash)(std::string_view)) {
    std::vector<quembrel::hash::HashPair> out;
    for (const auto& k : ks) out.push_back(hash != nullptr ? hash(k) : quembrel::hash::hash_pair(k));
    return out;
}

// A one-pass source over a vector of keys.
inline quembrel::compact_hash::StringSource source_of(const std::vector<std::string>& ks) {
    auto at = std::make_shared<std::size_t>(0);
    return [&ks, at]() -> std::optional<std::string_view> {
        if (*at == ks.size()) return std::nullopt;
        return std::string_view(ks[(*at)++]);
    };
}

// The text of a failed result; "(ok)" for a success.
template <class T>
std::string error_text(quembrel::Result<T>&& r) {
    if (r.ok()) return "(ok)";
    return std::move(r).error().text();
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

inline void remove_tree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const auto& n : list_dir(path)) remove_tree(path + "/" + n);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// A fresh directory, removed with its contents at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = "/tmp/quembrel-hash-XXXXXX";
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { remove_tree(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace hash_testing
