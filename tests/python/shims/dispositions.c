/* Dispositions as C code sets them, which Python's signal module cannot:
 * ignored with SA_SIGINFO set, a SA_SIGINFO one-shot handler already spent,
 * a one-shot handler that arms itself again, a slow handler, and a plain
 * counting one; and what a signal's disposition is now. */
#define _GNU_SOURCE
#include <signal.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t count = 0;
static volatile sig_atomic_t slow_ms = 0;

static int install(int sig, void (*handler)(int), int flags) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    a.sa_flags = flags;
    return sigaction(sig, &a, NULL);
}

static void on_info(int sig, siginfo_t *info, void *context) {
    (void)sig, (void)info, (void)context;
    count += 1;
}

static void on_rearming(int sig) {
    count += 1;
    (void)install(sig, on_rearming, SA_RESETHAND);
}

static void on_slow(int sig) {
    (void)sig;
    struct timespec t = {slow_ms / 1000, (slow_ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
    count += 1;
}

static void on_count(int sig) {
    (void)sig;
    count += 1;
}

int ignore_with_siginfo(int sig) { return install(sig, SIG_IGN, SA_SIGINFO); }

/* Leaves SIG_DFL behind with SA_SIGINFO and SA_RESETHAND still set. */
int spend_oneshot_with_siginfo(int sig) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_sigaction = on_info;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_SIGINFO | SA_RESETHAND;
    if (sigaction(sig, &a, NULL) != 0) return -1;
    return raise(sig);
}

int install_rearming(int sig) { return install(sig, on_rearming, SA_RESETHAND); }

int install_slow(int sig, int ms) {
    slow_ms = ms;
    return install(sig, on_slow, 0);
}

int install_counter(int sig) { return install(sig, on_count, 0); }

int runs(void) { return count; }

int flags(int sig) {
    struct sigaction a;
    if (sigaction(sig, NULL, &a) != 0) return -1;
    return a.sa_flags;
}

/* 1 for the rearming handler, 2 for the counter, 0 for anything else. */
int which(int sig) {
    struct sigaction a;
    if (sigaction(sig, NULL, &a) != 0) return -1;
    if (a.sa_handler == on_rearming) return 1;
    if (a.sa_handler == on_count) return 2;
    return 0;
}

/* A disposition saved as it is and put back later, as a program that lends
 * a signal to a library for a while does. */
static struct sigaction kept;

int save_disposition(int sig) { return sigaction(sig, NULL, &kept); }

int restore_disposition(int sig) { return sigaction(sig, &kept, NULL); }
