// SHA-256's compression on the x86 SHA extensions.
#ifndef QUORVEX_CIPHER_SHA256_SHANI_H
#define QUORVEX_CIPHER_SHA256_SHANI_H

#include <stddef.h>
#include <stdint.h>

// Compresses count 64-byte blocks into state (H0..H7). Returns false, changing nothing, when this
// build has no such path; the caller checks the CPU first.
bool sha256_shani_compress(uint32_t state[8], const uint8_t *blocks, size_t count);

#endif
