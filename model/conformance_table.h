// SPDX-License-Identifier: GPL-2.0-only
// The strict reader of model/conformance.txt (the format is described at
// the top of that file), for the model's own tests and swadm-sim-probe.
#pragma once

#include <net/if.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fault.h"
#include "ip175c_ioctl.h"
#include "private_ioctl.h"

namespace model {

// Where a step's ifreq and record live.
enum class placement { rw, ro_ifreq, ro_record, no_record, no_ifreq };

struct conformance_step {
    unsigned line = 0;
    bool is_fault = false; // a fault line: only `injected` counts
    fault injected;
    descriptor fd = descriptor::socket;
    char name[IFNAMSIZ] = {};
    placement memory = placement::rw;
    unsigned long code = 0;
    IP175C_vlan_ioctl_args rec{};
    int64_t result = 0; // >= 0, or a negative errno of this host
    bool has_after = false;
    uint32_t after = 0;
};

// Every step of the table, or false with "PATH:LINE: why" in `error`.
bool read_conformance(const char *path, std::vector<conformance_step> &steps, std::string &error);

// As above, from text (for the reader's own tests); `origin` names it in
// messages.
bool parse_conformance(const std::string &text, const char *origin,
                       std::vector<conformance_step> &steps, std::string &error);

} // namespace model
