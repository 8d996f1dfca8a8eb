// SPDX-License-Identifier: GPL-2.0-only
#include "file_lock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

namespace model {

// Takes an exclusive flock in up to three stages: one attempt that does not block, polling with
// growing pauses, then a blocking call after a line on stderr. The signals in wake are unblocked
// only once the first attempt finds the lock held, and the old mask is back before the caller goes
// on.
const char *waiter_name = "swadm-sim";

namespace {

// The process /proc/locks shows holding the lock on `fd`, or 0.
long lock_holder(int fd)
{
    struct stat st;
    FILE *f = fstat(fd, &st) == 0 ? fopen("/proc/locks", "re") : nullptr;
    char line[256];
    long holder = 0;
    while (f != nullptr && holder == 0 && fgets(line, sizeof(line), f) != nullptr) {
        char kind[16];
        long pid;
        unsigned maj, min;
        unsigned long long ino;
        // A line with "->" is a process still waiting, not the holder. Device numbers are
        // hexadecimal here, the inode decimal.
        if (strstr(line, "->") == nullptr &&
            sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &maj, &min, &ino) == 5 &&
            strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == st.st_ino)
            holder = pid;
    }
    if (f != nullptr)
        fclose(f);
    return holder;
}

int wait_for_lock(int fd, const char *shown)
{
    struct timespec pause = {0, 1000000};
    for (long waited = 0; waited < lock_quiet_wait_ms; waited += pause.tv_nsec / 1000000) {
        nanosleep(&pause, nullptr);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        // Pauses run 1, 2, 4, 8, 16, then stay at 32 ms.
        if (pause.tv_nsec < 32000000)
            pause.tv_nsec *= 2;
    }
    const long holder = lock_holder(fd);
    if (holder != 0)
        fprintf(stderr, "%s: %s: waiting for the lock, which process %ld holds\n", waiter_name,
                shown, holder);
    else
        fprintf(stderr, "%s: %s: waiting for the lock, held by a process this /proc does not show\n",
                waiter_name, shown);
    int r;
    // A handled signal may interrupt the blocking call; EINTR just means asking again.
    do
        r = flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    return r;
}

} // namespace

int take_lock(int fd, const char *shown, const sigset_t *wake)
{
    int r = flock(fd, LOCK_EX | LOCK_NB);
    if (r == 0 || errno != EWOULDBLOCK)
        return r;
    sigset_t kept;
    if (wake != nullptr)
        sigprocmask(SIG_UNBLOCK, wake, &kept);
    r = wait_for_lock(fd, shown);
    // Kept from flock, since restoring the mask or a signal handler could overwrite errno before
    // the caller reads it.
    const int err = errno;
    if (wake != nullptr)
        sigprocmask(SIG_SETMASK, &kept, nullptr);
    errno = err;
    return r;
}

} // namespace model
