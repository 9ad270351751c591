/* The constant-time claim tested: the firmware key is marked undefined for valgrind's memcheck,
 * which then reports every branch and every memory address that depends on it. k * R, the
 * PRESENT key taken from the shared x, its round keys and a batch of keystream run on it; only the
 * results are marked defined again, to be compared with the known answer (the P-256 vector of
 * point-at-infinity.org for k = 112233445566778899). Run as valgrind --error-exitcode=1. */
#include <stdio.h>
#include <string.h>
#include <valgrind/memcheck.h>

#include "p256.h"
#include "present.h"

/* Big-endian hexadecimal to 32 little-endian bytes. */
static void little_endian(const char *hex, uint8_t out[32]) {
    int i;
    for (i = 0; i < 32; ++i) {
        unsigned byte;
        sscanf(hex + 2 * (31 - i), "%2x", &byte);
        out[i] = (uint8_t)byte;
    }
}

int main(void) {
    static ld_p256_scratch scratch;
    uint8_t key[32], gx[32], gy[32], x[32], expected[32], present_key[16];
    uint64_t round_keys[LD_PRESENT_ROUND_KEYS];
    static ld_present_lanes lanes;
    uint32_t valid, words[LD_PRESENT_LANES];
    int i;
    little_endian("000000000000000000000000000000000000000000000000018ebbb95eed0e13", key);
    little_endian("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296", gx);
    little_endian("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5", gy);
    little_endian("339150844ec15234807fe862a86be77977dbfb3ae3d96f4c22795513aeaab82f", expected);

    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    valid = ld_p256_scalar_mask(&scratch, key);
    ld_p256_multiply_x(&scratch, key, gx, gy, x);
    for (i = 0; i < 16; ++i) present_key[i] = x[12 - 4 * (i / 4) + i % 4];
    ld_present128_round_keys(round_keys, present_key);
    ld_present_keystream(round_keys, &lanes, 0x01000000u, words);

    VALGRIND_MAKE_MEM_DEFINED(&valid, sizeof valid);
    VALGRIND_MAKE_MEM_DEFINED(x, sizeof x);
    VALGRIND_MAKE_MEM_DEFINED(words, sizeof words);
    if (valid != 0xFFFFFFFFu || memcmp(x, expected, sizeof x) != 0) {
        fprintf(stderr, "constant_time: k * G is not the known answer\n");
        return 1;
    }
    printf(
        "constant_time: k * G, its PRESENT key and 32 keystream words (the first %08x), with k "
        "undefined\n",
        (unsigned)words[0]);
    return 0;
}
