// SPDX-License-Identifier: GPL-2.0-only
// Own ASCII folding instead of strcasecmp(): the tool must not depend on the
// locale, and a static glibc pulls in every CPU variant of strcasecmp().
#include "match.h"

namespace {

unsigned char fold(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

} // namespace

bool word_starts_with(const char *word, const char *name, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (fold(word[i]) != fold(name[i]))
            return false;
        if (word[i] == '\0')
            return true;
    }
    return true;
}

bool word_is(const char *word, const char *name)
{
    for (size_t i = 0;; ++i) {
        if (fold(word[i]) != fold(name[i]))
            return false;
        if (word[i] == '\0')
            return true;
    }
}
