// SPDX-License-Identifier: GPL-2.0-only
// The fault phrases and their parser.
#include "fault.h"

#include <stdio.h>
#include <string.h>

#include "errno_names.h"

namespace model {

bool parse_fail(const char *errno_text, fault &out, char *why, size_t why_size)
{
    const int err = parse_errno(errno_text);
    if (err == 0) {
        snprintf(why, why_size, "not an errno (a name such as EIO, or 1 to 4095): \"%s\"",
                 errno_text);
        return false;
    }
    out = fault{fault::kind::fail, err};
    return true;
}

bool parse_answer(const char *number_text, fault &out, char *why, size_t why_size)
{
    // Decimal digits only: no sign, no space, no base prefix.
    long long n = 0;
    const char *p = number_text;
    for (; *p >= '0' && *p <= '9' && n <= 0x7fffffff; ++p)
        n = n * 10 + (*p - '0');
    if (p == number_text || *p != '\0' || n > 0x7fffffff) {
        snprintf(why, why_size, "not a result from 0 to 2147483647: \"%s\"", number_text);
        return false;
    }
    out = fault{fault::kind::answer, static_cast<int>(n)};
    return true;
}

bool parse_fault(const char *phrase, fault &out, char *why, size_t why_size)
{
    if (strcmp(phrase, "no-socket") == 0) {
        out = fault{fault::kind::no_socket, 0};
        return true;
    }
    const char *space = strchr(phrase, ' ');
    const size_t word = space == nullptr ? strlen(phrase) : static_cast<size_t>(space - phrase);
    const bool is_fail = word == 4 && strncmp(phrase, "fail", 4) == 0;
    const bool is_answer = word == 6 && strncmp(phrase, "answer", 6) == 0;
    if (!is_fail && !is_answer) {
        snprintf(why, why_size,
                 "not a fault (no-socket, fail ERRNO or answer N): \"%s\"", phrase);
        return false;
    }
    if (space == nullptr || space[1] == '\0' || strchr(space + 1, ' ') != nullptr) {
        snprintf(why, why_size, "\"%.*s\" takes one operand, after one space: \"%s\"",
                 static_cast<int>(word), phrase, phrase);
        return false;
    }
    char detail[160];
    const bool ok = is_fail ? parse_fail(space + 1, out, detail, sizeof(detail))
                            : parse_answer(space + 1, out, detail, sizeof(detail));
    if (!ok)
        snprintf(why, why_size, "%.*s: %s", static_cast<int>(word), phrase, detail);
    return ok;
}

} // namespace model
