// SPDX-License-Identifier: GPL-2.0-only
// Operand conversion: one table for host and board. Where long is 32 bits
// (the board, run under qemu-user), every row is also checked against the
// C library's own atoi() and strtol(..., 16), the behaviour being reproduced.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "convert.h"

namespace {

struct conversion {
    const char *text;
    int32_t value;
};

constexpr bool long_is_32_bits = sizeof(long) == 4;

// Faults caught: lost blanks or sign handling, digits past junk, 64-bit
// wrap-around instead of 32-bit saturation, a 0x prefix taken in decimal.
const conversion decimal_cases[] = {
    {"", 0},
    {"abc", 0},
    {"7", 7},
    {"+7", 7},
    {" 7", 7},
    {"\t\n\v\f\r 7", 7},
    {"12abc", 12},
    {"0x10", 0},
    {"-1", -1},
    {"- 1", 0},
    {"+-1", 0},
    {"--1", 0},
    {"007", 7},
    {"2147483647", 2147483647},
    {"2147483648", 2147483647},
    {"3000000000", 2147483647},
    {"4294967295", 2147483647},
    {"99999999999999999999999", 2147483647},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"-99999999999999999999999", INT32_MIN},
    {"1 2", 1},
};

// Faults caught: the same as above, plus the 0x prefix, both digit cases,
// saturation at 7fffffff, two's-complement negation of a minus sign.
const conversion hex_cases[] = {
    {"", 0},
    {"zz", 0},
    {"1f", 31},
    {"0x1F", 31},
    {"0X1f", 31},
    {"12g4", 0x12},
    {"  +1e1", 0x1e1},
    {"0x", 0},
    {"0xg", 0},
    {"-0x", 0},
    {"x1", 0},
    {"7fffffff", 2147483647},
    {"80000000", 2147483647},
    {"ffffffff", 2147483647},
    {"0xffffffffffffffffff", 2147483647},
    {"-1", -1},
    {"-0x1", -1},
    {"-7fffffff", -2147483647},
    {"-80000000", INT32_MIN},
    {"-80000001", INT32_MIN},
    {"-ffffffffffff", INT32_MIN},
};

TEST(Convert, DecimalTable)
{
    for (const conversion &c : decimal_cases) {
        EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
        if (long_is_32_bits) {
            EXPECT_EQ(parse_decimal(c.text), atoi(c.text)) << "libc disagrees on \"" << c.text << '"';
        }
    }
}

TEST(Convert, HexTable)
{
    for (const conversion &c : hex_cases) {
        EXPECT_EQ(parse_hex(c.text), c.value) << '"' << c.text << '"';
        if (long_is_32_bits) {
            EXPECT_EQ(parse_hex(c.text), strtol(c.text, nullptr, 16))
                << "libc disagrees on \"" << c.text << '"';
        }
    }
}

} // namespace
