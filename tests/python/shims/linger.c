/* Loaded with LD_PRELOAD: makes a process linger in one chosen call, as on a
 * slow disk, so that a test knows where the process is and has time to signal
 * it there.
 *
 *   LINGER_RENAME_TO      a rename onto this path (its last component, or the
 *                         whole path) lingers before it renames
 *   LINGER_FSYNC_SUFFIX   an fsync or fdatasync of a file whose name ends so
 *                         lingers before it syncs
 *   LINGER_MARK           the file created as the linger begins
 *   LINGER_MS             how long, in milliseconds (1000 by default)
 *
 * The linger resumes after a signal handler interrupts it, so that signals
 * do not cut it short. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int ends_with(const char *s, const char *suffix) {
    const size_t m = strlen(s), n = strlen(suffix);
    return m >= n && strcmp(s + m - n, suffix) == 0;
}

static int rename_aimed_at(const char *to) {
    const char *name = getenv("LINGER_RENAME_TO");
    if (name == NULL || *name == '\0' || to == NULL || !ends_with(to, name)) return 0;
    const size_t m = strlen(to), n = strlen(name);
    return m == n || to[m - n - 1] == '/';
}

static int fsync_aimed_at(int fd) {
    const char *suffix = getenv("LINGER_FSYNC_SUFFIX");
    if (suffix == NULL || *suffix == '\0') return 0;
    char link[64], name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    if (n < 0) return 0;
    name[n] = '\0';
    return ends_with(name, suffix);
}

static void linger(void) {
    const char *mark = getenv("LINGER_MARK");
    if (mark != NULL) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    const char *ms = getenv("LINGER_MS");
    const long total = ms != NULL ? atol(ms) : 1000;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += total / 1000;
    until.tv_nsec += (total % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

static void linger_before_rename(const char *to) {
    const int saved = errno;
    if (rename_aimed_at(to)) linger();
    errno = saved;
}

static void linger_before_sync(int fd) {
    const int saved = errno;
    if (fsync_aimed_at(fd)) linger();
    errno = saved;
}

int rename(const char *from, const char *to) {
    static int (*next)(const char *, const char *);
    if (next == NULL) next = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    linger_before_rename(to);
    return next(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static int (*next)(int, const char *, int, const char *);
    if (next == NULL) next = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    linger_before_rename(to);
    return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    static int (*next)(int, const char *, int, const char *, unsigned int);
    if (next == NULL) {
        next = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    }
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    linger_before_rename(to);
    return next(from_dir, from, to_dir, to, flags);
}

int fsync(int fd) {
    static int (*next)(int);
    if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    linger_before_sync(fd);
    return next(fd);
}

int fdatasync(int fd) {
    static int (*next)(int);
    if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    linger_before_sync(fd);
    return next(fd);
}
