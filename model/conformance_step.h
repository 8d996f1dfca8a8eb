// SPDX-License-Identifier: GPL-2.0-only
// One line of model/conformance.txt as C++ sees it. The steps come from the
// table's one reader (lab.conformance), which writes them into the
// generated header conformance_steps.h as model::conformance_steps[].
#pragma once

#include <errno.h>
#include <net/if.h>
#include <stdint.h>

#include "fault.h"
#include "ip175c_ioctl.h"
#include "private_ioctl.h"

namespace model {

// Where a step's ifreq and record live.
enum class placement { rw, ro_ifreq, ro_record, no_record, no_ifreq };

struct conformance_step {
    unsigned line;
    bool is_fault; // a fault line: only `injected` counts
    fault injected;
    descriptor fd;
    char name[IFNAMSIZ];
    placement memory;
    uint32_t code;
    IP175C_vlan_ioctl_args rec;
    int64_t result; // >= 0, or a negative errno of this host
    bool has_after;
    uint32_t after;
};

} // namespace model
