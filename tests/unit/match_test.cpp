// SPDX-License-Identifier: GPL-2.0-only
// Command-word matching: whole words and the four-letter prefix, folding
// only ASCII letters.
#include <gtest/gtest.h>

#include "match.h"

namespace {

struct word_case {
    const char *word;
    const char *name;
    bool whole;
    bool first_four;
};

// Faults caught: a prefix accepted as a whole word, a short word accepted as
// a prefix, a locale-style fold of bytes above 0x7f, folding of non-letters
// ('@' and '`' sit next to the letters).
const word_case cases[] = {
    {"rst", "rst", true, true},
    {"RST", "rst", true, true},
    {"Rst", "rst", true, true},
    {"rstx", "rst", false, false},
    {"rs", "rst", false, false},
    {"", "rst", false, false},
    {"vlan", "vlan", true, true},
    {"VLAN", "vlan", true, true},
    {"vlan2", "vlan", false, true},
    {"Vlanfoo", "vlan", false, true},
    {"vla", "vlan", false, false},
    {"", "vlan", false, false},
    {"vl@n", "vlan", false, false},
    {"\xc1\x43TIVE", "active", false, false},
    {"IGMP", "igmp", true, true},
    {"`gmp", "@gmp", false, false},
};

TEST(Match, WordTable)
{
    for (const word_case &c : cases) {
        EXPECT_EQ(word_is(c.word, c.name), c.whole) << c.word << " vs " << c.name;
        EXPECT_EQ(word_starts_with(c.word, c.name, 4), c.first_four) << c.word << " vs " << c.name;
    }
}

} // namespace
