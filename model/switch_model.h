// SPDX-License-Identifier: GPL-2.0-only
// The modelled IP175C and the eth0 driver in front of it, for the host
// models: the switch core (switch_core.h, shared with the board's kernel
// driver) in C++ terms. Shared by the supervisor (swadm-sim) and the
// in-process shim; nothing here makes a system call.
#pragma once

#include <net/if.h>
#include <stdint.h>
#include <string.h>

#include "switch_core.h"

namespace model {

constexpr unsigned mii_addresses = IP175C_MII_ADDRESSES;
constexpr unsigned mii_registers = IP175C_MII_REGISTERS;

struct switch_state : ip175c_switch {
    bool operator==(const switch_state &o) const
    {
#define SAME_SETTING(member, word, kind, power_on) &&member == o.member
        return memcmp(mii, o.mii, sizeof(mii)) == 0 IP175C_STATE_FIELDS(SAME_SETTING);
#undef SAME_SETTING
    }
};

// The state after power-on or Switch_Reset.
switch_state power_on_state();

// A device answers at this MII address (a PHY or the switch itself).
inline bool has_device(unsigned phyaddr)
{
    return ip175c_has_device(phyaddr);
}

// Codes the kernel hands to the driver of the named interface.
bool is_device_private(unsigned long code);

// The ifreq's name field names eth0, the interface this driver drives. The
// field need not end in NUL; the kernel reads at most 15 bytes of it and
// cuts it at the first ':'.
bool is_driven_interface(const char (&name)[IFNAMSIZ]);

// The driver's answer to a private request on eth0 with a readable record
// and no fault: 0, or a negative errno. Only Get_Lan_Mii writes into rec,
// and only its regvalue. A refused request leaves the state as it was.
int answer_driver_request(switch_state &s, unsigned long code, IP175C_vlan_ioctl_args &rec);

// As above, after the kernel's own step: a name other than eth0 has no
// driver to go to (ENODEV).
int answer_private_request(switch_state &s, unsigned long code, const char (&name)[IFNAMSIZ],
                           IP175C_vlan_ioctl_args &rec);

} // namespace model
