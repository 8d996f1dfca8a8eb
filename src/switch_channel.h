// SPDX-License-Identifier: GPL-2.0-only
// The request channel to the eth0 driver: one socket as the handle for
// interface ioctls, one ifreq and one request record for the whole run.
#pragma once

#include <net/if.h>

#include "ip175c_ioctl.h"

struct switch_channel {
    int fd;
    struct ifreq ifr;
    IP175C_vlan_ioctl_args request_args;
};

// Creates the socket and prepares ifr for eth0. Returns the descriptor, or a
// negative value when no socket can be made.
int open_switch_channel(switch_channel &ch);

// Hands ch.request_args to the driver under `code` (SIOCSVLANPORT or
// SIOCGVLANPORT). Returns the ioctl's result unchanged: negative is failure.
int issue_switch_request(switch_channel &ch, unsigned long code);
