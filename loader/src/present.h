/* PRESENT with a 128-bit key (Bogdanov et al., "PRESENT: An Ultra-Lightweight Block Cipher",
 * CHES 2007), encryption only, and the format's counter mode over 32-bit words. Key and block
 * are little-endian: key byte 0 holds k7..k0, and the 64-bit state is block bytes 0 to 7.
 *
 * Bitsliced over 32 blocks: word j of the state holds bit j of 32 blocks, one a bit, so the
 * S-box is logic on whole words and the bit permutation only a choice of where each word goes.
 * No table is indexed and no branch taken on the key or the state. */
#ifndef QUORVEX_LOADER_PRESENT_H
#define QUORVEX_LOADER_PRESENT_H

#include <stdint.h>

#define LD_PRESENT_ROUND_KEYS 32
#define LD_PRESENT_LANES 32

/* The state of 32 blocks, and the second half each round writes into. */
typedef struct ld_present_lanes {
    uint32_t a[64], b[64];
} ld_present_lanes;

/* The S-box in every lane at once: x[i] holds bit i of each lane's input nibble, y[i] receives
 * bit i of its image. */
void ld_present_sbox_lanes(const uint32_t x[4], uint32_t y[4]);

/* The 32 round keys of a 128-bit key. */
void ld_present128_round_keys(uint64_t round_keys[LD_PRESENT_ROUND_KEYS], const uint8_t key[16]);

/* One block under round keys (31 rounds, then the last key), in lane 0 of s. */
uint64_t ld_present_encrypt(const uint64_t round_keys[LD_PRESENT_ROUND_KEYS], ld_present_lanes *s,
                            uint64_t block);

/* The keystream words of 32 body words: word t is the counter block (counter + 4 t mod 2^32,
 * then four zero bytes) encrypted, its low 32 bits taken most significant byte first, as the
 * little-endian word that is XORed into the body's word. */
void ld_present_keystream(const uint64_t round_keys[LD_PRESENT_ROUND_KEYS], ld_present_lanes *s,
                          uint32_t counter, uint32_t words[LD_PRESENT_LANES]);

#endif
