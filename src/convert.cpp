// SPDX-License-Identifier: GPL-2.0-only
// The two operand conversions, one scanner: only the base and the 0x prefix
// differ. The value is accumulated as a 32-bit magnitude and clamped as soon
// as it leaves the 32-bit range, so no width of long is relied on (and the
// board does no 64-bit arithmetic for it).
#include "convert.h"

namespace {

constexpr uint32_t int32_max = 2147483647u;
constexpr uint32_t int32_min_magnitude = 2147483648u;
// From here on one more digit in base 10 or 16 passes every limit, and
// below it magnitude * 16 + 15 still fits in 32 bits.
constexpr uint32_t saturating = 0x10000000u;

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

bool is_hex_prefix(const char *s)
{
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16;
}

int32_t parse_long32(const char *s, int base)
{
    while (is_blank(*s))
        ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;
    // "0x" without a hex digit after it is the number 0 followed by junk.
    if (base == 16 && is_hex_prefix(s))
        s += 2;

    const uint32_t limit = negative ? int32_min_magnitude : int32_max;
    uint32_t magnitude = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-init-variables): the condition assigns d before any use
    for (int d; (d = digit_value(*s)) < base; ++s) {
        magnitude = magnitude >= saturating
                        ? limit + 1
                        : magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (magnitude > limit)
            magnitude = limit + 1;
    }
    if (magnitude > limit)
        magnitude = limit;

    return static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
}

} // namespace

int32_t parse_decimal(const char *s)
{
    return parse_long32(s, 10);
}

int32_t parse_hex(const char *s)
{
    return parse_long32(s, 16);
}
