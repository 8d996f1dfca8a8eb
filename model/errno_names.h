// SPDX-License-Identifier: GPL-2.0-only
// Errno values by name, for the fault options and the environment of the
// shim. The names are the switch core's list (switch_core.h), the values
// those of this system's <errno.h>.
#pragma once

namespace model {

// The errno that `text` names ("EIO") or gives as a number ("5") that a
// fault may inject (ip175c_injectable_errno); 0 when it is neither.
int parse_errno(const char *text);

// The name of err ("EIO"), or null for a value the table does not know.
const char *errno_name(int err);

} // namespace model
