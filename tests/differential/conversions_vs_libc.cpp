// SPDX-License-Identifier: GPL-2.0-only
// The tool's two conversions against the C library's own atoi() and
// strtol(..., 16), on generated strings. Meaningful only where long is 32
// bits (the board, run under qemu-user): there the library's results are the
// behaviour being reproduced.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "convert.h"

static_assert(sizeof(long) == 4, "compare against a library whose long is 32 bits");

namespace {

const std::string blanks = " \t\n\v\f\r";
// Bytes next to the blanks and digits that a careless scanner takes for them.
const std::string near_misses = std::string("\x08\x0e\x1f\x7f\x85\xa0\xff/:@G`g", 13);
const std::vector<std::string> signs = {"", "", "+", "-", "++", "+-", "-+", "--", " -", "- "};
const std::vector<std::string> prefixes = {"", "", "", "0x", "0X", "0", "x", "X", "00x", "0x0x", "x0"};
const std::string decimal_digits = "0123456789";
const std::string hex_digits = "0123456789abcdefABCDEF";

// Values around every edge of the 32-bit range and of wider ones, written in
// decimal and in hexadecimal.
const std::vector<uint64_t> edges = {
    0, 1, 9, 10, 15, 16,
    0x7ffffffeu, 0x7fffffffu, 0x80000000u, 0x80000001u,
    0xfffffffeu, 0xffffffffu, 0x100000000ull, 0x100000001ull,
    0x7fffffffffffffffull, 0x8000000000000000ull, 0xffffffffffffffffull,
};

struct tally {
    long compared = 0;
    long mismatches = 0;
};

std::string shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        char buf[8];
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"')
            out += static_cast<char>(c);
        else {
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

void compare(const std::string &s, tally &t)
{
    const char *p = s.c_str();
    const int32_t dec = parse_decimal(p);
    const int32_t libc_dec = atoi(p);
    const int32_t hex = parse_hex(p);
    const int32_t libc_hex = static_cast<int32_t>(strtol(p, nullptr, 16));
    t.compared += 2;
    if (dec != libc_dec) {
        ++t.mismatches;
        printf("decimal \"%s\": parse_decimal %d, atoi %d\n", shown(s).c_str(), dec, libc_dec);
    }
    if (hex != libc_hex) {
        ++t.mismatches;
        printf("hex \"%s\": parse_hex %d, strtol %d\n", shown(s).c_str(), hex, libc_hex);
    }
}

std::string pick(std::mt19937 &rng, const std::string &from)
{
    return std::string(1, from[rng() % from.size()]);
}

const std::string &pick(std::mt19937 &rng, const std::vector<std::string> &from)
{
    return from[rng() % from.size()];
}

// A random string built from the parts a conversion reads, in order, each
// part sometimes replaced by junk.
std::string random_case(std::mt19937 &rng)
{
    std::string s;
    for (unsigned n = rng() % 4; n > 0; --n)
        s += rng() % 8 == 0 ? pick(rng, near_misses) : pick(rng, blanks);
    s += pick(rng, signs);
    s += pick(rng, prefixes);
    const std::string &digits = rng() % 2 ? decimal_digits : hex_digits;
    for (unsigned n = rng() % 22; n > 0; --n)
        s += pick(rng, digits);
    for (unsigned n = rng() % 3; n > 0; --n) {
        const unsigned kind = rng() % 4;
        if (kind == 0)
            s += pick(rng, near_misses);
        else if (kind == 1)
            s += pick(rng, blanks);
        else
            s += static_cast<char>(1 + rng() % 255);
    }
    return s;
}

std::string in_base(uint64_t v, int base, bool upper)
{
    const char *d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), d[v % static_cast<unsigned>(base)]);
        v /= static_cast<unsigned>(base);
    } while (v != 0);
    return s;
}

// Every edge value, zero-padded to every length up to 40 digits, with each
// sign and (for hexadecimal) each prefix; and runs of one digit at every
// length, so that an overflow is met at each position where it can start.
void edge_cases(tally &t)
{
    for (uint64_t v : edges)
        for (int base : {10, 16})
            for (bool upper : {false, true}) {
                const std::string digits = in_base(v, base, upper);
                for (size_t len = digits.size(); len <= 40; ++len) {
                    const std::string padded = std::string(len - digits.size(), '0') + digits;
                    for (const char *sign : {"", "+", "-"})
                        for (const char *prefix : {"", "0x", "0X"})
                            for (const char *tail : {"", "g", " 1"})
                                compare(std::string(sign) + prefix + padded + tail, t);
                }
            }
    for (size_t len = 1; len <= 40; ++len)
        for (char digit : std::string("0123456789abcdefF"))
            for (const char *sign : {"", "-"}) {
                compare(sign + std::string(len, digit), t);
                compare(sign + std::string("1") + std::string(len, digit), t);
                compare(sign + std::string(len, digit) + "1", t);
            }
}

} // namespace

int main(int argc, char **argv)
{
    const long random_cases = argc > 1 ? atol(argv[1]) : 200000;
    tally t;
    edge_cases(t);
    std::mt19937 rng(20261222);
    for (long i = 0; i < random_cases; ++i)
        compare(random_case(rng), t);
    printf("%ld comparisons, %ld mismatches\n", t.compared, t.mismatches);
    return t.mismatches == 0 ? 0 : 1;
}
