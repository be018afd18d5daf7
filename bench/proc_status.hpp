// What the benchmark programs read of their own process without Python.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"), 0 when absent.
inline std::uint64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::size_t len = std::strlen(field);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, len, field) == 0) return std::strtoull(line.c_str() + len, nullptr, 10);
    }
    return 0;
}
