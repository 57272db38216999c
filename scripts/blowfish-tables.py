#!/usr/bin/env python3
"""Writes the initial state of the Blowfish cipher, which bcrypt starts from: the first 18 + 4 * 256
32-bit words of the fractional part of pi in hexadecimal (Schneier, "Description of a New
Variable-Length Key, 64-Bit Block Cipher", 1993). Pi comes from Machin's formula in integer
arithmetic, so the table needs nothing but this script:
    scripts/blowfish-tables.py > src/checker/run/blowfish_tables.inc
"""
WORDS = 18 + 4 * 256
BITS = WORDS * 32 + 64  # guard bits


def arctan_inverse(x, one):
    """arctan(1/x) * one."""
    total = term = one // x
    x2 = x * x
    n = 1
    sign = -1
    while term:
        term //= x2
        total += sign * (term // (2 * n + 1))
        sign = -sign
        n += 1
    return total


one = 1 << BITS
pi = 4 * (4 * arctan_inverse(5, one) - arctan_inverse(239, one))
fraction = pi - (3 << BITS)
words = [(fraction >> (BITS - 32 * (i + 1))) & 0xFFFFFFFF for i in range(WORDS)]
assert words[0] == 0x243F6A88, hex(words[0])

print("// The fractional digits of pi in hexadecimal, 32 bits a word: Blowfish's initial P-array")
print("// (18 words) and S-boxes (4 x 256). Written by scripts/blowfish-tables.py; do not edit.")
for start in range(0, WORDS, 6):
    print("    " + ", ".join(f"0x{w:08x}" for w in words[start:start + 6]) + ",")
