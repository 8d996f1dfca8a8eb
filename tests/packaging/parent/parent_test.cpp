// SPDX-License-Identifier: GPL-2.0-only
// The parent project's own test, beside swadm.
#include <gtest/gtest.h>

TEST(Parent, Runs) { EXPECT_EQ(2 + 2, 4); }
