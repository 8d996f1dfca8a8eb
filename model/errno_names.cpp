// SPDX-License-Identifier: GPL-2.0-only
#include "errno_names.h"

#include <errno.h>
#include <string.h>

#include "switch_core.h"

namespace model {

namespace {

// Converts between errno names and values with one table expanded from the switch core's list,
// which both functions scan in order.
struct named_errno {
    const char *name;
    int value;
};

// Stringizing keeps the name itself, while the second use expands to the value in <errno.h>.
#define NAMED_ERRNO(name) {#name, name},
constexpr named_errno errnos[] = {IP175C_ERRNO_NAMES(NAMED_ERRNO)};
#undef NAMED_ERRNO

} // namespace

int parse_errno(const char *text)
{
    for (const named_errno &e : errnos)
        if (strcmp(text, e.name) == 0)
            return e.value;
    // Decimal digits only: no sign, space, base prefix or leading zero.
    long n = 0;
    const char *p = text;
    // The bound on n ends the loop soon after the maximum is passed, so a long digit string cannot
    // overflow.
    for (; *p >= '0' && *p <= '9' && n <= IP175C_ERRNO_MAX; ++p)
        n = n * 10 + (*p - '0');
    if (p == text || *p != '\0' || text[0] == '0' || !ip175c_injectable_errno(n))
        return 0;
    return static_cast<int>(n);
}

const char *errno_name(int err)
{
    // If two names share a value, the one listed first is returned.
    for (const named_errno &e : errnos)
        if (e.value == err)
            return e.name;
    return nullptr;
}

} // namespace model
