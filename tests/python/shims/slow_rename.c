/* Loaded with LD_PRELOAD: a rename onto the path named by SLOW_RENAME_TO (its
 * last component, or the whole path) first creates the file SLOW_RENAME_MARK,
 * then lingers SLOW_RENAME_MS milliseconds (1000 by default) before renaming.
 * A test thus knows the process is inside its publishing rename and has time
 * to signal it there. The linger resumes after a signal handler interrupts
 * it, so that a flood of signals does not cut it short. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int aimed_at(const char *to) {
    const char *name = getenv("SLOW_RENAME_TO");
    if (name == NULL || *name == '\0' || to == NULL) return 0;
    const size_t n = strlen(name), m = strlen(to);
    if (m < n || strcmp(to + m - n, name) != 0) return 0;
    return m == n || to[m - n - 1] == '/';
}

static void linger_if_aimed_at(const char *to) {
    if (!aimed_at(to)) return;
    const int saved = errno;
    const char *mark = getenv("SLOW_RENAME_MARK");
    if (mark != NULL) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    const char *ms = getenv("SLOW_RENAME_MS");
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
    errno = saved;
}

int rename(const char *from, const char *to) {
    static int (*next)(const char *, const char *);
    if (next == NULL) next = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    linger_if_aimed_at(to);
    return next(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static int (*next)(int, const char *, int, const char *);
    if (next == NULL) next = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    linger_if_aimed_at(to);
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
    linger_if_aimed_at(to);
    return next(from_dir, from, to_dir, to, flags);
}
