/* A program's one-shot handler, as C code installs it: SA_RESETHAND, so that
 * the kernel puts the default back as the handler starts. The handler counts
 * its runs, writes one byte to a descriptor (when one is given) so that a
 * test sees it ran, and lingers a while (when asked) so that a test can send
 * a second signal while it still runs. */
#define _GNU_SOURCE
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t count = 0;
static volatile sig_atomic_t report_fd = -1;
static volatile sig_atomic_t linger_ms = 0;

static void on_signal(int sig) {
    (void)sig;
    count += 1;
    if (report_fd >= 0) (void)!write(report_fd, "!", 1);
    if (linger_ms > 0) {
        struct timespec t = {linger_ms / 1000, (linger_ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0) {
        }
    }
}

int install_oneshot(int sig, int fd, int ms) {
    report_fd = fd;
    linger_ms = ms;
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = on_signal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESETHAND;
    return sigaction(sig, &a, NULL);
}

int runs(void) { return count; }

int is_default(int sig) {
    struct sigaction a;
    if (sigaction(sig, NULL, &a) != 0) return -1;
    /* As the kernel reads it: the handler word alone. */
    return a.sa_handler == SIG_DFL;
}
