// SPDX-License-Identifier: GPL-2.0-only
// An exclusive flock(2) that says when it waits long: a short while
// quietly, then, with one line naming the holder, for as long as it takes.
// While it waits, the signals in `wake` (blocked by the caller; may be
// null) are let through, so that one of them ends the process then, before
// it has changed anything.
#pragma once

#include <signal.h>

namespace model {

constexpr long lock_quiet_wait_ms = 2000;

// How the line about a long wait starts: "swadm-sim" unless set otherwise.
extern const char *waiter_name;

// Takes the lock on `fd`, the file `shown`: 0, or -1 with errno.
int take_lock(int fd, const char *shown, const sigset_t *wake);

} // namespace model
