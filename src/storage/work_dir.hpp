// Where a command's relative paths lead.
//
// A relative path a user gives a command means the directory the command was
// started in. The working directory is the whole process's, though, and a
// program that runs commands on threads may change it on another thread while
// one runs. A command therefore holds its directory from its start (a Fixed on
// its thread), and every path the engine resolves goes through the *at call of
// its system call against base(): the part file, the temporaries, the renames,
// the target, the keys, the scratch. Outside a command base() is AT_FDCWD, so
// the library called by itself follows the working directory as the system's
// calls do.
//
// The base is the calling thread's: a thread that starts workers hands its
// base to them (a Borrowed on each), so a worker resolves like its command.
#pragma once

#include <string>
#include <string_view>

namespace quembrel::work_dir {

// A path cut at its last "/": the directory to resolve the name in ("." for
// a bare name, "/" for a name in the root) and the name itself.
struct DirAndName {
    std::string dir;
    std::string name;
};
DirAndName split(std::string_view path);

// The directory relative paths resolve against on the calling thread: the
// one its command started in, or AT_FDCWD.
int base() noexcept;

// Opens the directory `path` names (from base()) only to resolve names in
// it: where the system can, without the right to list it, which creating a
// file there never needed. -1 with errno set on failure; interruptions are
// retried as engine code retries them.
int hold(const char* path);

// The calling thread's base, fixed to the directory it resolves to now
// (relative to the base in force, so a nested scope changes nothing) until
// destroyed. Where that directory cannot be held, the base stays as it was.
class Fixed {
public:
    Fixed() noexcept;
    Fixed(const Fixed&) = delete;
    Fixed& operator=(const Fixed&) = delete;
    ~Fixed();

private:
    int fd_;
    int previous_;
};

// A base made by another thread, in force on the calling thread until
// destroyed; the lender keeps it open for as long.
class Borrowed {
public:
    explicit Borrowed(int base) noexcept;
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    ~Borrowed();

private:
    int previous_;
};

}  // namespace quembrel::work_dir
