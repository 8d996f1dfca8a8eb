// SPDX-License-Identifier: GPL-2.0-only
// The fault phrases and their parser.
#include "fault.h"

#include <stdio.h>
#include <string.h>

#include "errno_names.h"

namespace model {

bool read_errno_operand(const char *text, int &value, char *why, size_t why_size)
{
    value = parse_errno(text);
    if (value == 0)
        snprintf(why, why_size,
                 "not an errno (a name such as EIO, or a number a fault may inject): \"%s\"",
                 text);
    return value != 0;
}

bool read_result_operand(const char *text, int &value, char *why, size_t why_size)
{
    // Decimal digits only: no sign, no space, no base prefix.
    long long n = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && n <= 0x7fffffff; ++p)
        n = n * 10 + (*p - '0');
    if (p == text || *p != '\0' || n > 0x7fffffff) {
        snprintf(why, why_size, "not a result from 0 to 2147483647: \"%s\"", text);
        return false;
    }
    value = static_cast<int>(n);
    return true;
}

bool make_fault(const fault_word &w, const char *operand, fault &out, char *why, size_t why_size)
{
    int value = 0;
    if (w.read != nullptr && !w.read(operand, value, why, why_size))
        return false;
    out = fault{w.what, value};
    return true;
}

bool parse_fault(const char *phrase, fault &out, char *why, size_t why_size)
{
    const char *space = strchr(phrase, ' ');
    const size_t len = space == nullptr ? strlen(phrase) : static_cast<size_t>(space - phrase);
    const fault_word *w = find_fault_word(phrase, len);
    if (w == nullptr) {
        char known[96] = "";
        for (const fault_word &f : fault_words)
            snprintf(known + strlen(known), sizeof(known) - strlen(known), "%s%s%s%s",
                     known[0] != '\0' ? ", " : "", f.word, f.operand != nullptr ? " " : "",
                     f.operand != nullptr ? f.operand : "");
        snprintf(why, why_size, "not a fault (%s): \"%s\"", known, phrase);
        return false;
    }
    if (w->read == nullptr) {
        if (space == nullptr)
            return make_fault(*w, nullptr, out, why, why_size);
        snprintf(why, why_size, "\"%s\" takes nothing after it: \"%s\"", w->word, phrase);
        return false;
    }
    if (space == nullptr || space[1] == '\0' || strchr(space + 1, ' ') != nullptr) {
        snprintf(why, why_size, "\"%s\" takes one operand, after one space: \"%s\"", w->word,
                 phrase);
        return false;
    }
    char detail[160];
    const bool ok = make_fault(*w, space + 1, out, detail, sizeof(detail));
    if (!ok)
        snprintf(why, why_size, "%s: %s", w->word, detail);
    return ok;
}

} // namespace model
