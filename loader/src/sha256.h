/* SHA-256 (FIPS 180-4), fed in pieces: the signed data streams through it as the device reads
 * the image. */
#ifndef QUORVEX_LOADER_SHA256_H
#define QUORVEX_LOADER_SHA256_H

#include <stddef.h>
#include <stdint.h>

typedef struct ld_sha256 {
    uint32_t state[8];
    uint32_t count_low, count_high; /* bytes hashed so far */
    uint8_t block[64];
} ld_sha256;

void ld_sha256_start(ld_sha256 *h);
void ld_sha256_update(ld_sha256 *h, const uint8_t *data, size_t length);
void ld_sha256_finish(ld_sha256 *h, uint8_t digest[32]);
/* The three above over one piece. */
void ld_sha256_digest(ld_sha256 *h, const uint8_t *data, size_t length, uint8_t digest[32]);

#endif
