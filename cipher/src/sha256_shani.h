// SHA-256 on the x86 SHA extensions.
#ifndef QUORVEX_CIPHER_SHA256_SHANI_H
#define QUORVEX_CIPHER_SHA256_SHANI_H

#include <stddef.h>
#include <stdint.h>

// out = SHA-256 of length bytes at data (not read when length is 0). Returns false, writing
// nothing, when this build has no such path; the caller checks the CPU first.
bool sha256_shani(const uint8_t *data, size_t length, uint8_t out[32]);

#endif
