// SPDX-License-Identifier: GPL-2.0-only
// Operand conversion with the board's 32-bit semantics on every host.
//
// The board's libc has a 32-bit long, so atoi() and strtol(..., 16) there
// saturate at the int32 limits. On a 64-bit host they would not, so swadm
// never calls them; these functions give the board's results everywhere and,
// like those calls, never report an error.
#pragma once

#include <stdint.h>

// As atoi() with a 32-bit long: blanks, one sign, decimal digits; saturates.
int32_t parse_decimal(const char *s);

// As strtol(s, nullptr, 16) with a 32-bit long: blanks, one sign, an optional
// 0x or 0X, hexadecimal digits; saturates, and a minus sign negates in
// two's complement.
int32_t parse_hex(const char *s);
