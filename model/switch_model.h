// SPDX-License-Identifier: GPL-2.0-only
// The modelled IP175C and the eth0 driver in front of it: the register file,
// the driver's own state, and how the driver answers one request. Shared by
// the supervisor (swadm-sim) and the in-process shim; nothing here makes a
// system call.
#pragma once

#include <net/if.h>
#include <stdint.h>

#include "ip175c_ioctl.h"

namespace model {

constexpr unsigned mii_addresses = 32;
constexpr unsigned mii_registers = 32;
constexpr unsigned lan_ports = 5;             // PHYs at MII addresses 0 to 4
constexpr unsigned first_switch_address = 29; // the switch's own registers: 29 to 31
constexpr uint16_t absent_device = 0xffff;    // what the pulled-up MII bus reads

struct switch_state {
    uint16_t mii[mii_addresses][mii_registers];
    uint32_t portmask;
    bool vlan_enabled;
    bool igmp_snooping;

    bool operator==(const switch_state &) const = default;
};

// The state after power-on or Switch_Reset.
switch_state power_on_state();

// A device answers at this MII address (a PHY or the switch itself).
bool has_device(unsigned phyaddr);

// The value a Get_Lan_Mii of this register reads; both must be below 32.
uint16_t read_mii(const switch_state &s, unsigned phyaddr, unsigned regid);

// Codes the kernel hands to the driver of the named interface.
bool is_device_private(unsigned long code);

// The ifreq's name field names eth0, the interface this driver drives. The
// field need not end in NUL; the kernel reads at most 15 bytes of it and
// cuts it at the first ':'.
bool is_driven_interface(const char (&name)[IFNAMSIZ]);

// The driver's answer to a private request on eth0: 0, or a negative errno.
// Only Get_Lan_Mii writes into rec, and only its regvalue. A refused request
// leaves the state as it was.
int answer_driver_request(switch_state &s, unsigned long code, IP175C_vlan_ioctl_args &rec);

// As above, after the kernel's own step: a name other than eth0 has no
// driver to go to (ENODEV).
int answer_private_request(switch_state &s, unsigned long code, const char (&name)[IFNAMSIZ],
                           IP175C_vlan_ioctl_args &rec);

} // namespace model
