// SPDX-License-Identifier: GPL-2.0-only
#include "request_log.h"

#include <inttypes.h>

namespace model {

void write_log_line(FILE *out, unsigned long code, const char (&name)[IFNAMSIZ],
                    const uint32_t *words)
{
    fprintf(out, "{\"code\": %" PRIu32 ", \"name\": \"", static_cast<uint32_t>(code));
    // The field as the kernel reads it: up to the first NUL, at most 15 bytes.
    for (unsigned i = 0; i < IFNAMSIZ - 1 && name[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
            fprintf(out, "\\u%04x", c);
        else
            fputc(c, out);
    }
    fputs("\", \"words\": ", out);
    if (words == nullptr) {
        fputs("null", out);
    } else {
        for (unsigned i = 0; i < 10; ++i)
            fprintf(out, "%s%" PRIu32, i == 0 ? "[" : ", ", words[i]);
        fputc(']', out);
    }
    fputs("}\n", out);
}

} // namespace model
