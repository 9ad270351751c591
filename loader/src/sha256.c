/*
 * Hashes a byte stream with SHA-256 in a fixed amount of memory, whatever the size of the pieces.
 * Input gathers in the context's 64-byte block, and whenever that fills, it is folded into the
 * eight state words. The byte count, split into two 32-bit halves, also tells how full the block
 * is. Finishing sends the padding through the ordinary update path and so alters the context,
 * which must be started again before the next message.
 */
#include "sha256.h"

#include <string.h>

/* FIPS 180-4, 4.2.2: the first 32 bits of the fractional parts of the cube roots of the first
 * 64 primes. */
static const uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* n must lie in 1 to 31, since a shift by 32 is undefined. */
static uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

static uint32_t load_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* The message schedule kept as a window of 16 words (FIPS 180-4, 6.2.2), for a small stack. */
static void compress(uint32_t state[8], const uint8_t block[64]) {
    uint32_t w[16];
    uint32_t v[8];
    unsigned t;
    for (t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
    for (t = 0; t < 8; ++t) v[t] = state[t];
    for (t = 0; t < 64; ++t) {
        uint32_t t1, t2, wt;
        if (t < 16) {
            wt = w[t];
        } else {
            /* Slot t & 15 still holds word t - 16 until this step overwrites it. At t = 16 the
               sources are slots 14, 9, 1 and 0, and the result replaces slot 0. */
            const uint32_t w2 = w[(t - 2) & 15], w15 = w[(t - 15) & 15];
            const uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
            const uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
            wt = w[t & 15] = s1 + w[(t - 7) & 15] + s0 + w[t & 15];
        }
        t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) +
             ((v[4] & v[5]) ^ (~v[4] & v[6])) + round_constants[t] + wt;
        t2 = (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) +
             ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        /* Moved from the top down so that each word is read before it is overwritten; t1 and t2
           already hold what they need of the old values. */
        v[7] = v[6];
        v[6] = v[5];
        v[5] = v[4];
        v[4] = v[3] + t1;
        v[3] = v[2];
        v[2] = v[1];
        v[1] = v[0];
        v[0] = t1 + t2;
    }
    for (t = 0; t < 8; ++t) state[t] += v[t];
}

void ld_sha256_start(ld_sha256 *h) {
    /* FIPS 180-4, 5.3.3. */
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(h->state, initial, sizeof initial);
    h->count_low = 0;
    h->count_high = 0;
}

void ld_sha256_update(ld_sha256 *h, const uint8_t *data, size_t length) {
    while (length > 0) {
        const size_t used = h->count_low & 63;
        size_t take = 64 - used;
        if (take > length) take = length;
        memcpy(h->block + used, data, take);
        h->count_low += (uint32_t)take;
        /* A sum smaller than what was added has wrapped: 0xFFFFFFC0 + 64 gives 0, which carries
           one. */
        if (h->count_low < take) ++h->count_high;
        data += take;
        length -= take;
        if (used + take == 64) compress(h->state, h->block);
    }
}

void ld_sha256_finish(ld_sha256 *h, uint8_t digest[32]) {
    static const uint8_t completion[64] = {0x80};
    /* Taken before the padding, which advances the count too. */
    const uint32_t bits_high = h->count_high << 3 | h->count_low >> 29;
    const uint32_t bits_low = h->count_low << 3;
    const size_t used = h->count_low & 63;
    uint8_t length_bytes[8];
    unsigned i;
    for (i = 0; i < 4; ++i) {
        length_bytes[i] = (uint8_t)(bits_high >> (24 - 8 * i));
        length_bytes[4 + i] = (uint8_t)(bits_low >> (24 - 8 * i));
    }
    /* Pads to 56 mod 64, leaving room for the length: 55 bytes used take 1 byte, 56 take all 64
       and spill into another block. */
    ld_sha256_update(h, completion, used < 56 ? 56 - used : 120 - used);
    /* Fills the block exactly, so the last compression happens here, before the state is read. */
    ld_sha256_update(h, length_bytes, 8);
    for (i = 0; i < 8; ++i) {
        digest[4 * i] = (uint8_t)(h->state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(h->state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(h->state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)h->state[i];
    }
}

void ld_sha256_digest(ld_sha256 *h, const uint8_t *data, size_t length, uint8_t digest[32]) {
    ld_sha256_start(h);
    ld_sha256_update(h, data, length);
    ld_sha256_finish(h, digest);
}
