// SPDX-License-Identifier: GPL-2.0-only
// Command-word comparison: ASCII letters fold to lower case, every other byte
// compares as it is, and no locale is consulted.
#pragma once

#include <stddef.h>

// The whole of `word` equals `name`, ignoring the case of A to Z.
bool word_is(const char *word, const char *name);

// The first `n` characters of `word` equal those of `name`, ignoring the case
// of A to Z; a word shorter than `n` matches only if `name` is as short.
bool word_starts_with(const char *word, const char *name, size_t n);
