/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The baseline: what one run of swadm costs at the least with this libc. It
 * makes the calls that swadm makes for "miir 1 2" and "vlan 5" and writes the
 * same bytes to the same streams, buffered alike, with nothing else: no
 * command table, no number conversion, no matching beyond one letter. The
 * operands are those of the benchmark's command lines.
 */
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ip175c_ioctl.h"

int main(int argc, char *argv[])
{
	struct IP175C_vlan_ioctl_args args;
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_STREAM, 0);

	if (fd < 0 || argc < 2)
		return 2;
	/* As swadm: fully buffered off a terminal where the libc (musl) would
	 * write the first line out at once. */
#ifndef __GLIBC__
	setvbuf(stdout, NULL, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
#endif
	memset(&args, 0, sizeof(args));
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, "eth0", sizeof("eth0"));
	ifr.ifr_data = (char *)&args;

	if (argv[1][0] == 'm') {
		args.request_cmd = Get_Lan_Mii;
		args.phyaddr = 1;
		args.regid = 2;
		if (ioctl(fd, SIOCGVLANPORT, &ifr) < 0)
			fputs("try to read lan mii reg fail\n", stdout);
		printf("reg %d.%d ==%x\n", (int)args.phyaddr, (int)args.regid,
		       (unsigned)args.regvalue);
	} else {
		args.request_cmd = Set_VLAN_Port;
		args.portmask = 5;
		printf("portmask==%d\n", (int)args.portmask);
		if (ioctl(fd, SIOCSVLANPORT, &ifr) < 0)
			fputs("ERROR: trying to add VLAN \n", stderr);
	}
	return 0;
}
