// SPDX-License-Identifier: GPL-2.0-only
// Register file and request handling of the modelled switch.
#include "switch_model.h"

#include <errno.h>
#include <string.h>

namespace model {

namespace {

// Power-on values of the standard registers of each LAN PHY; every other
// register of a PHY reads 0.
constexpr uint16_t phy_power_on[] = {
    0x3100, // 0 control: 100 Mb/s, autonegotiation enabled, full duplex
    0x7809, // 1 status: 10/100 capable, autonegotiation able, extended capability
    0x0243, // 2 PHY identifier 1
    0x0d80, // 3 PHY identifier 2
    0x01e1, // 4 autonegotiation advertisement: 10/100, half and full duplex
    0x0000, // 5 link partner ability: no partner yet
};

constexpr char driven_interface[] = "eth0";

int set_lan_mii(switch_state &s, const IP175C_vlan_ioctl_args &rec)
{
    if (rec.phyaddr >= mii_addresses || rec.regid >= mii_registers || rec.regvalue > 0xffff)
        return -EINVAL;
    if (has_device(rec.phyaddr))
        s.mii[rec.phyaddr][rec.regid] = static_cast<uint16_t>(rec.regvalue);
    return 0;
}

int get_lan_mii(const switch_state &s, IP175C_vlan_ioctl_args &rec)
{
    if (rec.phyaddr >= mii_addresses || rec.regid >= mii_registers)
        return -EINVAL;
    rec.regvalue = read_mii(s, rec.phyaddr, rec.regid);
    return 0;
}

} // namespace

switch_state power_on_state()
{
    switch_state s{};
    for (unsigned phy = 0; phy < lan_ports; ++phy)
        for (unsigned reg = 0; reg < sizeof(phy_power_on) / sizeof(phy_power_on[0]); ++reg)
            s.mii[phy][reg] = phy_power_on[reg];
    return s;
}

bool has_device(unsigned phyaddr)
{
    return phyaddr < lan_ports || (phyaddr >= first_switch_address && phyaddr < mii_addresses);
}

uint16_t read_mii(const switch_state &s, unsigned phyaddr, unsigned regid)
{
    return has_device(phyaddr) ? s.mii[phyaddr][regid] : absent_device;
}

bool is_device_private(unsigned long code)
{
    // The kernel compares the low 32 bits: its ioctl takes an unsigned int.
    const uint32_t c = static_cast<uint32_t>(code);
    return c >= SIOCDEVPRIVATE && c <= SIOCDEVPRIVATE + 15;
}

int answer_driver_request(switch_state &s, unsigned long code, IP175C_vlan_ioctl_args &rec)
{
    const uint32_t c = static_cast<uint32_t>(code);
    if (c == SIOCGVLANPORT)
        return rec.request_cmd == Get_Lan_Mii ? get_lan_mii(s, rec) : -EINVAL;
    if (c != SIOCSVLANPORT)
        return -EOPNOTSUPP;

    switch (rec.request_cmd) {
    case Set_VLAN_Port:
        s.portmask = rec.portmask;
        s.vlan_enabled = true;
        return 0;
    case Enable_IGMP_Snoop:
        s.igmp_snooping = true;
        return 0;
    case Disable_VLAN:
        s.vlan_enabled = false;
        return 0;
    case Switch_Reset:
        s = power_on_state();
        return 0;
    case Set_Lan_Mii:
        return set_lan_mii(s, rec);
    default: // Get_Lan_Mii under the wrong code, VODX, or no command at all
        return -EINVAL;
    }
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
