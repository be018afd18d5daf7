// The command line without Python: runs one `quembrel` command (the arguments
// as given) and reports its wall seconds and the process's peak resident
// memory, so that a streamed build's peak can be read against its budget
// without the interpreter's own pages in it.
//
//   cli_peak_bench build KEYS OUT --index dict --stream always
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "proc_status.hpp"
#include "cli/cli.hpp"


int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::uint64_t base = status_kib("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const int status = quembrel::cli::run(args, 0, 1, 2);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t peak = status_kib("VmHWM:");
    std::fprintf(stderr, "status %d, %.3f s, peak %.1f MiB (%.1f MiB above the start)\n", status, s,
                 static_cast<double>(peak) / 1024.0, static_cast<double>(peak - base) / 1024.0);
    return status;
}
