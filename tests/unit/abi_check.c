// SPDX-License-Identifier: GPL-2.0-only
/* The header must compile as plain C, as the driver includes it; its layout
 * assertions then hold for the C compiler too. */
#include "ip175c_ioctl.h"

unsigned int abi_check_record_size(void)
{
	return (unsigned int)sizeof(struct IP175C_vlan_ioctl_args);
}
