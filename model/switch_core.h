/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The modelled IP175C and its eth0 driver, written once in plain C for every
 * model of the driver: the host models (switch_model.cpp, in C++) and the
 * emulated board's kernel driver (board/driver/ip175c_model.c) include it.
 *
 * It holds the register file and its power-on values, the driver's
 * refusal rules and commands, the injected faults, the state's settings
 * and its text, and the errno names every reader of a fault or a result
 * accepts.  It makes no system call and keeps no state of its own.
 */
#ifndef IP175C_SWITCH_CORE_H
#define IP175C_SWITCH_CORE_H

#include "ip175c_ioctl.h"

#ifdef __KERNEL__
#include <linux/errno.h>
#else
#include <errno.h>
#endif

#define IP175C_MII_ADDRESSES	32
#define IP175C_MII_REGISTERS	32
#define IP175C_LAN_PHYS		5	/* PHYs at MII addresses 0 to 4 */
#define IP175C_SWITCH_FIRST	29	/* the switch's own registers: 29 to 31 */
#define IP175C_ABSENT_DEVICE	0xffff	/* what the pulled-up MII bus reads */

/*
 * The errno names a fault, a table or an option may use; each reader takes
 * the value from its own system's <errno.h> (the board's differ from the
 * host's).  The lab package (lab/) reads this list from here.
 */
#define IP175C_ERRNO_NAMES(X) \
	X(EPERM) X(ENOENT) X(EINTR) X(EIO) X(ENXIO) X(E2BIG) X(EBADF) \
	X(EAGAIN) X(ENOMEM) X(EACCES) X(EFAULT) X(EBUSY) X(EEXIST) \
	X(ENODEV) X(EINVAL) X(ENFILE) X(EMFILE) X(ENOTTY) X(ENOSPC) \
	X(ERANGE) X(ENOSYS) X(EOPNOTSUPP) X(EAFNOSUPPORT) X(ENOBUFS) \
	X(ENETDOWN) X(ETIMEDOUT)

/*
 * An injected failure may be any errno that reaches the caller as it is on
 * every architecture the models run on: 1 to IP175C_ERRNO_MAX (the MIPS
 * kernel flags results down to -1133 as errors, EMAXERRNO, where others go
 * to -4095), but for the kernel's own codes, which a driver's caller never
 * sees as they are (ENOIOCTLCMD becomes ENOTTY, ERESTARTSYS restarts the
 * call).
 */
#define IP175C_ERRNO_MAX		1133
#define IP175C_KERNEL_ERRNO_FIRST	512
#define IP175C_KERNEL_ERRNO_LAST	529

static inline bool ip175c_injectable_errno(long n)
{
	return n >= 1 && n <= IP175C_ERRNO_MAX &&
	       (n < IP175C_KERNEL_ERRNO_FIRST || n > IP175C_KERNEL_ERRNO_LAST);
}

/*
 * The switch's settings besides its registers, one row each, written only
 * here: X(member, word, kind, power-on value). Every model's state, its
 * text form (below), its comparison and its power-on state expand this
 * list, and the lab package (lab/) reads it from here. The kind says how a
 * setting is held and written in the state's text:
 *     HEX32   a 32-bit number, as 0x and eight hex digits
 *     ON_OFF  on or off
 */
#define IP175C_STATE_FIELDS(X) \
	X(portmask, "portmask", HEX32, 0) \
	X(vlan_enabled, "vlan", ON_OFF, false) \
	X(igmp_snooping, "igmp", ON_OFF, false)

#define IP175C_TYPE_HEX32	__u32
#define IP175C_TYPE_ON_OFF	bool

/* The switch as the driver sees it: its registers, then the settings. */
struct ip175c_switch {
	__u16 mii[IP175C_MII_ADDRESSES][IP175C_MII_REGISTERS];
#define IP175C_MEMBER(member, word, kind, power_on) IP175C_TYPE_##kind member;
	IP175C_STATE_FIELDS(IP175C_MEMBER)
#undef IP175C_MEMBER
};

/* Power-on values of the standard registers of each LAN PHY; every other
 * register of a PHY, and every register of the switch itself, reads 0. */
static const __u16 ip175c_phy_power_on[] = {
	0x3100,	/* 0 control: 100 Mb/s, autonegotiation enabled, full duplex */
	0x7809,	/* 1 status: 10/100 capable, autonegotiation able, extended capability */
	0x0243,	/* 2 PHY identifier 1 */
	0x0d80,	/* 3 PHY identifier 2 */
	0x01e1,	/* 4 autonegotiation advertisement: 10/100, half and full duplex */
	0x0000,	/* 5 link partner ability: no partner yet */
};

/* A device answers at this MII address (a PHY or the switch itself). */
static inline bool ip175c_has_device(__u32 phyaddr)
{
	return phyaddr < IP175C_LAN_PHYS ||
	       (phyaddr >= IP175C_SWITCH_FIRST && phyaddr < IP175C_MII_ADDRESSES);
}

static inline __u16 ip175c_power_on_value(__u32 phyaddr, __u32 regid)
{
	const __u32 known = sizeof(ip175c_phy_power_on) / sizeof(ip175c_phy_power_on[0]);

	return phyaddr < IP175C_LAN_PHYS && regid < known ? ip175c_phy_power_on[regid] : 0;
}

/* The state after power-on or Switch_Reset. */
static inline void ip175c_power_on(struct ip175c_switch *s)
{
	__u32 phy, reg;

	for (phy = 0; phy < IP175C_MII_ADDRESSES; phy++)
		for (reg = 0; reg < IP175C_MII_REGISTERS; reg++)
			s->mii[phy][reg] = ip175c_power_on_value(phy, reg);
#define IP175C_POWER_ON(member, word, kind, power_on) s->member = power_on;
	IP175C_STATE_FIELDS(IP175C_POWER_ON)
#undef IP175C_POWER_ON
}

/* What a Get_Lan_Mii of this register reads; both must be below 32. */
static inline __u16 ip175c_read_mii(const struct ip175c_switch *s, __u32 phyaddr, __u32 regid)
{
	return ip175c_has_device(phyaddr) ? s->mii[phyaddr][regid] : IP175C_ABSENT_DEVICE;
}

/*
 * The injected faults, one row each, written only here: every model's
 * vocabulary of faults (swadm-sim's options, the in-process model's
 * SWADM_MODEL_FAULT, the fuzzers, the test tables) expands this list, and
 * the lab package (lab/) reads it from here.
 *     X(id, word, operand, when, reach, speed, what it does)
 * operand: NONE; ERRNO, an errno name of the list above or a number a
 * fault may inject; RESULT, 0 to 2147483647.
 * when: which requests it hits. RUN, the whole run, and no other form;
 * NEXT or EVERY, the next request that reaches the driver or every one,
 * and with "@K" after the operand the K-th private request of the run
 * only (counting from 1), with "@all" every one.
 * reach: BOARD, the board's driver takes it from its control file as
 * "word number" (the bare form only); NOFILE, the board makes it with a
 * limit on open files; HOST, only the host models have it.
 * speed: FAST; SLOW, a run under it takes long, so the fuzzers leave it out.
 */
#define IP175C_FAULTS(X) \
	X(no_socket, "no-socket", NONE, RUN, NOFILE, FAST, \
	  "every socket() of COMMAND fails with EMFILE") \
	X(fail, "fail", ERRNO, NEXT, BOARD, FAST, \
	  "the next private request fails with ERRNO (EIO, 5, ...)") \
	X(answer, "answer", RESULT, EVERY, BOARD, FAST, \
	  "successful requests return N (default 0)")

/* What the driver holds of the faults: the next request fails with
 * fail_next (0: none), and a request carried out returns answer. */
struct ip175c_faults {
	int fail_next;
	int answer;
};

/*
 * The driver's first steps on a request that reached it, before it looks at
 * the switch: a pending failure is used up whatever the request carries;
 * another private code is not the driver's; a record that could not be
 * copied in is EFAULT.  Returns 0 to go on, or the negative errno.
 */
static inline int ip175c_driver_refusal(struct ip175c_faults *f, __u32 code, bool readable)
{
	if (f->fail_next) {
		const int err = f->fail_next;

		f->fail_next = 0;
		return -err;
	}
	if (code != SIOCSVLANPORT && code != SIOCGVLANPORT)
		return -EOPNOTSUPP;
	if (!readable)
		return -EFAULT;
	return 0;
}

/*
 * Carries one request out on the switch: 0, or -EINVAL for a refusal, which
 * changes nothing.  Only Get_Lan_Mii writes into args, and only its regvalue.
 */
static inline int ip175c_carry_out(struct ip175c_switch *s, __u32 code,
				   struct IP175C_vlan_ioctl_args *args)
{
	if (code == SIOCGVLANPORT) {
		if (args->request_cmd != Get_Lan_Mii ||
		    args->phyaddr >= IP175C_MII_ADDRESSES || args->regid >= IP175C_MII_REGISTERS)
			return -EINVAL;
		args->regvalue = ip175c_read_mii(s, args->phyaddr, args->regid);
		return 0;
	}
	switch (args->request_cmd) {
	case Set_VLAN_Port:
		s->portmask = args->portmask;
		s->vlan_enabled = true;
		return 0;
	case Enable_IGMP_Snoop:
		s->igmp_snooping = true;
		return 0;
	case Disable_VLAN:
		s->vlan_enabled = false;
		return 0;
	case Switch_Reset:
		ip175c_power_on(s);
		return 0;
	case Set_Lan_Mii:
		if (args->phyaddr >= IP175C_MII_ADDRESSES || args->regid >= IP175C_MII_REGISTERS ||
		    args->regvalue > 0xffff)
			return -EINVAL;
		if (ip175c_has_device(args->phyaddr))
			s->mii[args->phyaddr][args->regid] = (__u16)args->regvalue;
		return 0;
	default:
		/* 0, Get_Lan_Mii under the set code, VODX and anything above */
		return -EINVAL;
	}
}

/* What the driver returns for a request carried out with result ret. */
static inline int ip175c_driver_result(const struct ip175c_faults *f, int ret)
{
	return ret == 0 ? f->answer : ret;
}

/*
 * The state as text: one line for each setting of IP175C_STATE_FIELDS, in
 * its order, then every register of a present device that differs from its
 * power-on value:
 *     portmask 0x00000007
 *     vlan on
 *     igmp off
 *     mii 1 4 0x0061
 * A setting's line is IP175C_FORMAT_<kind> with its word and
 * IP175C_SHOWN_<kind>(value); a register's is IP175C_STATE_MII, for each
 * register ip175c_next_changed() finds.
 */
#define IP175C_FORMAT_HEX32	"%s 0x%08x\n"
#define IP175C_FORMAT_ON_OFF	"%s %s\n"
#define IP175C_SHOWN_HEX32(v)	(v)
#define IP175C_SHOWN_ON_OFF(v)	ip175c_on_off(v)
#define IP175C_STATE_MII	"mii %u %u 0x%04x\n"

static inline const char *ip175c_on_off(bool on)
{
	return on ? "on" : "off";
}

/*
 * The next register, from *at on (a register index phyaddr * 32 + regid,
 * starting at 0), that differs from power-on: true, with *at at it; false
 * after the last.  The caller moves *at past it before the next call.
 */
static inline bool ip175c_next_changed(const struct ip175c_switch *s, __u32 *at)
{
	for (; *at < IP175C_MII_ADDRESSES * IP175C_MII_REGISTERS; ++*at) {
		const __u32 phy = *at / IP175C_MII_REGISTERS, reg = *at % IP175C_MII_REGISTERS;

		if (ip175c_has_device(phy) && s->mii[phy][reg] != ip175c_power_on_value(phy, reg))
			return true;
	}
	return false;
}

#endif /* IP175C_SWITCH_CORE_H */
