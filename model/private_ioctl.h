// SPDX-License-Identifier: GPL-2.0-only
// One device-private ioctl as the kernel and the eth0 driver answer it, in
// the kernel's order, for both ways the model is reached (the supervisor
// swadm-sim and the in-process shim):
//   1. the descriptor: not open EBADF; open but not a socket ENOTTY
//   2. the ifreq is copied in (unreadable: EFAULT); its name is cut to 15
//      bytes and at the first ':'
//   3. the request gets its number in the run (n, from 1)
//   4. a name other than eth0: ENODEV (an injected fault stays for later)
//   5. an injected fault `fail ERRNO` that hits it (fault.h): ERRNO
//   6. the driver: another private code EOPNOTSUPP; the record copied in
//      (EFAULT); the command answered, the state changed and kept (a state
//      that cannot be kept: EIO); Get_Lan_Mii copies regvalue back (EFAULT)
//   7. the driver's result: 0, or N under a fault `answer N` that hits it
//   8. after a result of 0 the kernel copies the ifreq back (a read-only
//      ifreq: EFAULT, after the driver has acted); after N > 0 it does not
//   9. the request is logged with what the caller gets (a log line that
//      cannot be written: EIO instead, the state changed all the same)
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "fault.h"
#include "request_log.h"
#include "safe_path.h"
#include "switch_model.h"

namespace model {

enum class descriptor { socket, closed, not_socket };

// The caller's memory as copy_from_user and copy_to_user reach it: false
// where the kernel's copy would fault.
class user_memory {
public:
    virtual bool read(uint64_t address, void *to, size_t len) = 0;
    virtual bool write(uint64_t address, const void *from, size_t len) = 0;

protected:
    ~user_memory() = default;
};

// Where the model keeps what outlives one request.
struct ioctl_context {
    const place *state = nullptr;    // the state file's place; null: `memory` below
    switch_state *memory = nullptr;  // the state when there is no file
    fault_set *injected = nullptr;   // a bare `fail` is used up here; may be null
    uint32_t requests = 0;           // the requests numbered so far (step 3)
    const log_sink *log = nullptr;   // one JSON line per request (request_log.h), or null
    // Called for every logged request (words null when the record could not
    // be read); may be null.
    void (*logged)(void *, unsigned long code, const char (&name)[IFNAMSIZ],
                   const uint32_t *words) = nullptr;
    void *logged_context = nullptr;
    // Signals let through while a request waits for the state's lock (see
    // update_state); may be null.
    const sigset_t *lock_wake = nullptr;
    // Set, with the first failure's line, when the run must end as failed:
    // a change or a log line that could not be kept (the request got EIO),
    // or a change kept whose directory could not be synced.
    bool failed = false;
    char failure[400] = "";
};

// Marks the run as failed; the first failure's line is kept ("WHAT: WHY").
void fail_run(ioctl_context &ctx, const char *what, const char *why);

// The result of ioctl(fd, code, arg) for a device-private code: the value
// the call returns (>= 0) or a negative errno.
int64_t answer_private_ioctl(descriptor d, unsigned long code, uint64_t arg, user_memory &mem,
                             ioctl_context &ctx);

} // namespace model
