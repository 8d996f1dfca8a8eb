// SPDX-License-Identifier: GPL-2.0-only
// The switch core in the host models' terms, and the kernel's lookup of the
// interface the request names.
#include "switch_model.h"

#include <errno.h>
#include <string.h>

namespace model {

namespace {

constexpr char driven_interface[] = "eth0";

} // namespace

switch_state power_on_state()
{
    switch_state s{};
    ip175c_power_on(&s);
    return s;
}

bool is_device_private(unsigned long code)
{
    // The kernel compares the low 32 bits: its ioctl takes an unsigned int.
    const uint32_t c = static_cast<uint32_t>(code);
    return c >= SIOCDEVPRIVATE && c <= SIOCDEVPRIVATE + 15;
}

int answer_driver_request(switch_state &s, unsigned long code, IP175C_vlan_ioctl_args &rec)
{
    ip175c_faults none{};
    const uint32_t c = static_cast<uint32_t>(code);
    const int refused = ip175c_driver_refusal(&none, c, true);
    return refused != 0 ? refused : ip175c_carry_out(&s, c, &rec);
}

bool is_driven_interface(const char (&name)[IFNAMSIZ])
{
    // The kernel looks the name up with the last byte of the field forced
    // to NUL and the name cut at its first ':' (an alias such as eth0:1
    // names eth0 itself).
    const size_t len = strnlen(name, IFNAMSIZ - 1);
    const void *colon = memchr(name, ':', len);
    const size_t cut = colon == nullptr ? len : static_cast<size_t>(static_cast<const char *>(colon) - name);
    return cut == sizeof(driven_interface) - 1 &&
           memcmp(name, driven_interface, sizeof(driven_interface) - 1) == 0;
}

int answer_private_request(switch_state &s, unsigned long code, const char (&name)[IFNAMSIZ],
                           IP175C_vlan_ioctl_args &rec)
{
    if (!is_driven_interface(name))
        return -ENODEV;
    return answer_driver_request(s, code, rec);
}

} // namespace model
