// SPDX-License-Identifier: GPL-2.0-only
// Errno values by name, for the fault options, the environment of the shim
// and the conformance table. Names are those of <errno.h>.
#pragma once

namespace model {

// The errno that `text` names ("EIO") or gives as a positive number ("5");
// 0 when it is neither.
int parse_errno(const char *text);

// The name of err ("EIO"), or null for a value the table does not know.
const char *errno_name(int err);

} // namespace model
