// One line of the request log: a JSON object per private request, as the
// end-to-end runner reads it:
//     {"code": 35313, "name": "eth0", "words": [4, 0, 0, 0, 0, 0, 0, 0, 0, 0]}
// "words" is null when the record could not be read.
#pragma once

#include <net/if.h>
#include <stdint.h>
#include <stdio.h>

namespace model {

void write_log_line(FILE *out, unsigned long code, const char (&name)[IFNAMSIZ],
                    const uint32_t *words);

} // namespace model
