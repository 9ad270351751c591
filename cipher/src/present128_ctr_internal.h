// Shared pieces of the fast keystream paths: the PRESENT-128 round keys and the bitsliced form
// of them.
//
// Bitsliced layout: plane p holds state bit p of every block in the pass, one block per lane.
// The S-box circuit leaves output bits 2 and 3 of every nibble complemented; after the bit
// permutation those land in planes 32..63, so the complement is folded into the key masks of
// the following round instead of costing two NOTs per S-box.
#ifndef QUORVEX_CIPHER_PRESENT128_CTR_INTERNAL_H
#define QUORVEX_CIPHER_PRESENT128_CTR_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

enum { PRESENT128_ROUND_KEYS = 32 };  // 31 rounds plus the final whitening key

// The 64-bit round keys (k127..k64 of the key register before each round, then after the last).
void present128_round_keys(const uint8_t key[16], uint64_t round_keys[PRESENT128_ROUND_KEYS]);

// mask[r][p] is all ones when state bit p is to be flipped before round r + 1 (r = 31: the final
// whitening), taking the complemented S-box outputs of the previous round into account.
struct present128_sliced_keys {
    uint64_t mask[PRESENT128_ROUND_KEYS][64];
};

void present128_slice_keys(const uint8_t key[16], present128_sliced_keys *sliced);

// out[4i + j] = in[4i + j] ^ (byte 3 - j of keystream[i]) for i < words.
void present128_xor_keystream_words(const uint32_t *keystream, const uint8_t *in, uint8_t *out,
                                    size_t words);

// The keystream paths; same contract as present128_ctr_xor (pointers already checked).
void present128_ctr_xor_bitsliced(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                                  uint8_t *out, uint32_t words);

// Returns false (nothing written) when this build has no AVX2 path; the caller checks the CPU.
bool present128_ctr_xor_avx2(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                             uint8_t *out, uint32_t words);

#endif
