// SPDX-License-Identifier: GPL-2.0-only
#include "errno_names.h"

#include <errno.h>
#include <string.h>

namespace model {

namespace {

struct named_errno {
    const char *name;
    int value;
};

constexpr named_errno errnos[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},   {"EINTR", EINTR},
    {"EIO", EIO},             {"ENXIO", ENXIO},     {"E2BIG", E2BIG},
    {"EBADF", EBADF},         {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},       {"EFAULT", EFAULT},   {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},       {"ENODEV", ENODEV},   {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},       {"EMFILE", EMFILE},   {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},       {"ERANGE", ERANGE},   {"ENOSYS", ENOSYS},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"EAFNOSUPPORT", EAFNOSUPPORT},
    {"ENETDOWN", ENETDOWN},   {"ETIMEDOUT", ETIMEDOUT},
};

} // namespace

int parse_errno(const char *text)
{
    for (const named_errno &e : errnos)
        if (strcmp(text, e.name) == 0)
            return e.value;
    // Decimal digits only: no sign, space or base prefix.
    long n = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && n <= 4095; ++p)
        n = n * 10 + (*p - '0');
    if (p == text || *p != '\0' || n <= 0 || n > 4095)
        return 0;
    return static_cast<int>(n);
}

const char *errno_name(int err)
{
    for (const named_errno &e : errnos)
        if (e.value == err)
            return e.name;
    return nullptr;
}

} // namespace model
