// SPDX-License-Identifier: GPL-2.0-only
// One line of the request log: a JSON object per private request, as the
// end-to-end runner reads it:
//     {"code": SIOCSVLANPORT, "name": "eth0", "words": [Switch_Reset, 0, ..., 0]}
// with the code and the words as numbers.
// "words" is null when the record could not be read.
#pragma once

#include <net/if.h>
#include <stdint.h>
#include <stdio.h>

namespace model {

void write_log_line(FILE *out, unsigned long code, const char (&name)[IFNAMSIZ],
                    const uint32_t *words);

} // namespace model
