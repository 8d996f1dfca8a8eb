// SPDX-License-Identifier: GPL-2.0-only
// One device-private ioctl as the kernel and the eth0 driver answer it, for
// both ways the model is reached (the supervisor swadm-sim and the
// in-process shim). answer_private_ioctl() (private_ioctl.cpp) takes the
// kernel's steps in the kernel's order around the driver's, which are
// switch_core.h's; model/conformance.txt lists the answers step by step,
// and every model of the driver is held to it.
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
    uint32_t requests = 0;           // the requests of the run numbered so far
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
