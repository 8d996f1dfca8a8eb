// SPDX-License-Identifier: GPL-2.0-only
// The kernel's and the driver's steps of one device-private ioctl.
#include "private_ioctl.h"

#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include "request_log.h"
#include "state_file.h"

namespace model {

namespace {

struct driver_call {
    unsigned long code;
    IP175C_vlan_ioctl_args rec;
    int result;
};

void call_driver(switch_state &s, void *context)
{
    driver_call &c = *static_cast<driver_call *>(context);
    c.result = ip175c_carry_out(&s, static_cast<uint32_t>(c.code), &c.rec);
}

} // namespace

void fail_run(ioctl_context &ctx, const char *what, const char *why)
{
    if (!ctx.failed)
        snprintf(ctx.failure, sizeof(ctx.failure), "%s: %s", what, why);
    ctx.failed = true;
}

namespace {

// The answer to a request numbered n (its record read, or not), from the
// look-up of its name to the copy of the ifreq back; the log is the
// caller's.
int64_t answer_numbered(uint32_t n, unsigned long code, struct ifreq &ifr, char *colon,
                        uint64_t arg, driver_call &call, bool readable, user_memory &mem,
                        ioctl_context &ctx)
{
    if (!is_driven_interface(ifr.ifr_name))
        return -ENODEV;
    ip175c_faults faults = ctx.injected != nullptr ? ctx.injected->for_request(n) : ip175c_faults{};
    const uint32_t c = static_cast<uint32_t>(code);
    const int refused = ip175c_driver_refusal(&faults, c, readable);
    if (refused != 0)
        return refused;

    char why[320];
    if (ctx.state == nullptr) {
        call_driver(*ctx.memory, &call);
    } else {
        switch (update_state(*ctx.state, call_driver, &call, ctx.lock_wake, why, sizeof(why))) {
        case saved::yes:
            break;
        case saved::not_synced:
            fail_run(ctx, "the state was changed, but may not outlive a crash", why);
            break;
        case saved::lost:
            fail_run(ctx, "the state could not be kept", why);
            return -EIO;
        }
    }
    if (call.result < 0)
        return call.result;
    const uint64_t data = reinterpret_cast<uintptr_t>(ifr.ifr_data);
    if (c == SIOCGVLANPORT &&
        !mem.write(data + offsetof(IP175C_vlan_ioctl_args, regvalue), &call.rec.regvalue,
                   sizeof(call.rec.regvalue)))
        return -EFAULT;
    const int answer = ip175c_driver_result(&faults, call.result);
    // The kernel copies the ifreq back, its colon put back, only when the
    // driver returned 0.
    if (colon != nullptr)
        *colon = ':';
    if (answer == 0 && !mem.write(arg, &ifr, sizeof(ifr)))
        return -EFAULT;
    return answer;
}

} // namespace

int64_t answer_private_ioctl(descriptor d, unsigned long code, uint64_t arg, user_memory &mem,
                             ioctl_context &ctx)
{
    if (d == descriptor::closed)
        return -EBADF;
    if (d == descriptor::not_socket)
        return -ENOTTY;

    struct ifreq ifr;
    if (!mem.read(arg, &ifr, sizeof(ifr)))
        return -EFAULT;
    // The kernel looks up, and hands the driver, what is left after it
    // forces the last byte to NUL and cuts at the first ':'; the log shows
    // that name, as the board's driver logs it.
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    char *const colon = strchr(ifr.ifr_name, ':');
    if (colon != nullptr)
        *colon = '\0';
    char name[IFNAMSIZ];
    memcpy(name, ifr.ifr_name, sizeof(name));

    // The record as the driver would read it, for the log only: the driver
    // itself reads it after the checks below.
    driver_call call{code, {}, 0};
    const uint64_t data = reinterpret_cast<uintptr_t>(ifr.ifr_data);
    const bool readable = mem.read(data, &call.rec, sizeof(call.rec));
    uint32_t words[10];
    static_assert(sizeof(words) == sizeof(call.rec));
    memcpy(words, &call.rec, sizeof(words));
    if (ctx.logged != nullptr)
        ctx.logged(ctx.logged_context, code, name, readable ? words : nullptr);
    if (ctx.requests < every_request - 1)
        ++ctx.requests;
    const uint32_t n = ctx.requests;

    const int64_t result = answer_numbered(n, code, ifr, colon, arg, call, readable, mem, ctx);
    // Logged with what the caller gets; a line that cannot be written turns
    // the answer into EIO, the state changed all the same.
    char why[320];
    if (ctx.log != nullptr &&
        !append_log_line(*ctx.log, log_line(n, code, name, readable ? words : nullptr, result),
                         ctx.lock_wake, why, sizeof(why))) {
        fail_run(ctx, "the log could not be written", why);
        return -EIO;
    }
    return result;
}

} // namespace model
