/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * Request interface of the IP175C switch driver behind eth0.
 *
 * Shared by the driver (kernel C) and swadm (user-space C++).  A request is a
 * device-private socket ioctl on eth0 whose ifreq data pointer carries one
 * struct IP175C_vlan_ioctl_args.  The record holds no pointer, so its layout
 * is the same for every ABI; the driver reads it in the caller's byte order.
 */
#ifndef IP175C_IOCTL_H
#define IP175C_IOCTL_H

#include <linux/sockios.h>
#include <linux/types.h>
#ifdef __KERNEL__
#include <linux/stddef.h>
#else
#include <stddef.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Request codes: the second to fourth codes of the device-private range. */
enum {
	SIOCSVLANPORT = SIOCDEVPRIVATE + 1,	/* every command but Get_Lan_Mii */
	SIOCGVLANPORT = SIOCDEVPRIVATE + 2,	/* Get_Lan_Mii only */
	SIOCLAST = SIOCDEVPRIVATE + 3		/* end of the list; never sent */
};

/* Values of request_cmd.  0 names no command. */
enum IP175C_vlan_ioctl_cmds {
	Set_VLAN_Port = 1,
	Enable_IGMP_Snoop = 2,
	Disable_VLAN = 3,
	Switch_Reset = 4,
	Set_Lan_Mii = 5,
	Get_Lan_Mii = 6,
	VODX = 7
};

struct IP175C_vlan_ioctl_args {
	__u32 request_cmd;	/* an IP175C_vlan_ioctl_cmds value */
	__u32 portmask;		/* Set_VLAN_Port */
	__u32 phyaddr;		/* Get_Lan_Mii, Set_Lan_Mii */
	__u32 regid;		/* Get_Lan_Mii, Set_Lan_Mii */
	__u32 regvalue;		/* Set_Lan_Mii in, Get_Lan_Mii out */
	__u32 tagmask;		/* not used by swadm */
	__u32 VID[4];		/* not used by swadm */
};

#ifdef __cplusplus
}
/* NOLINTNEXTLINE(cppcoreguidelines-macro-usage): one assertion for C and C++ */
#define IP175C_ASSERT(cond, why) static_assert(cond, why)
#else
#define IP175C_ASSERT(cond, why) _Static_assert(cond, why)
#endif

IP175C_ASSERT(SIOCSVLANPORT == 0x89F1, "SIOCSVLANPORT is 35313");
IP175C_ASSERT(SIOCGVLANPORT == 0x89F2, "SIOCGVLANPORT is 35314");
IP175C_ASSERT(SIOCLAST == 0x89F3, "SIOCLAST is 35315");
IP175C_ASSERT(sizeof(struct IP175C_vlan_ioctl_args) == 40, "record is 40 bytes");
IP175C_ASSERT(offsetof(struct IP175C_vlan_ioctl_args, request_cmd) == 0, "request_cmd at 0");
IP175C_ASSERT(offsetof(struct IP175C_vlan_ioctl_args, portmask) == 4, "portmask at 4");
IP175C_ASSERT(offsetof(struct IP175C_vlan_ioctl_args, phyaddr) == 8, "phyaddr at 8");
IP175C_ASSERT(offsetof(struct IP175C_vlan_ioctl_args, regid) == 12, "regid at 12");
IP175C_ASSERT(offsetof(struct IP175C_vlan_ioctl_args, regvalue) == 16, "regvalue at 16");
IP175C_ASSERT(offsetof(struct IP175C_vlan_ioctl_args, tagmask) == 20, "tagmask at 20");
IP175C_ASSERT(offsetof(struct IP175C_vlan_ioctl_args, VID) == 24, "VID at 24");
IP175C_ASSERT(sizeof(((struct IP175C_vlan_ioctl_args *)0)->VID) == 16, "VID is 4 words");

#undef IP175C_ASSERT

#endif /* IP175C_IOCTL_H */
