/* PRESENT with a 128-bit key (Bogdanov et al., "PRESENT: An Ultra-Lightweight Block Cipher",
 * CHES 2007), encryption only, and the format's counter mode over 32-bit words. Key and block
 * are little-endian: key byte 0 holds k7..k0, and the 64-bit state is block bytes 0 to 7.
 * No table is indexed and no branch taken on key or state: the S-box is evaluated as logic on
 * all 16 nibbles at once. */
#ifndef QUORVEX_LOADER_PRESENT_H
#define QUORVEX_LOADER_PRESENT_H

#include <stdint.h>

#define LD_PRESENT_ROUND_KEYS 32

/* The 16 S-box images of the nibbles of x. */
uint64_t ld_present_sbox(uint64_t x);
/* The bit permutation: bit j to 16 j mod 63, bit 63 in place. */
uint64_t ld_present_permute(uint64_t x);

/* The 32 round keys of a 128-bit key. */
void ld_present128_round_keys(uint64_t round_keys[LD_PRESENT_ROUND_KEYS], const uint8_t key[16]);
/* One block under round keys: 31 rounds, then the last key. */
uint64_t ld_present_encrypt(const uint64_t round_keys[LD_PRESENT_ROUND_KEYS], uint64_t block);

/* The keystream word of the word at byte offset 4 i of the body: the counter block
 * (counter_base + 4 i mod 2^32, then four zero bytes) encrypted, its low 32 bits taken most
 * significant byte first. As the little-endian word that is XORed into the body's word. */
uint32_t ld_keystream_word(const uint64_t round_keys[LD_PRESENT_ROUND_KEYS], uint32_t counter);

#endif
