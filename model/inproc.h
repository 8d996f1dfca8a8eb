// SPDX-License-Identifier: GPL-2.0-only
// The modelled eth0 driver inside the tool's own process, for targets where
// no supervisor can reach the process (qemu-user) and for in-process tests
// and fuzzing.
//
// swadm_inproc defines __wrap_socket and __wrap_ioctl; a program linked
// with -Wl,--wrap=socket -Wl,--wrap=ioctl and swadm_inproc has its
// socket() and its device-private ioctl() answered here. Every other ioctl
// goes on to the system. socket() hands out one real socket, made at the
// first call and kept, so that many runs in one process use one descriptor.
//
// A test program drives the shim through the functions below. A program
// that calls none of them before its first socket() or ioctl() is set up
// from its environment instead, once:
//     SWADM_MODEL_STATE=FILE    state file, walked by the path rule once
//                               (model/safe_path.h) and changed under its
//                               lock by each request (model/state_file.h; unset:
//                               power-on, in memory). A change that cannot
//                               be kept fails the request with EIO, and the
//                               process then exits with status 125.
//     SWADM_MODEL_FAULT=PHRASE  one fault phrase of model/fault.h's table,
//                               such as "fail EIO" or "fail EIO@2" (the
//                               process's second request)
//     SWADM_MODEL_LOG=FILE      append each private request to FILE, one
//                               JSON object per line (see request_log.h)
#pragma once

#include <stdint.h>

#include <vector>

#include "fault.h"

namespace inproc {

struct logged_request {
    unsigned long code;
    char name[16];
    uint32_t words[10];
};

void reset();                          // power-on model, no fault, empty log
void set_fault(const model::fault &f); // the fault of the runs that follow
const std::vector<logged_request> &log();

} // namespace inproc
