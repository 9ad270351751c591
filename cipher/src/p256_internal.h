// The P-256 steps that the public helpers (p256.cpp) and the ECIES code (ecies.cpp) share, and
// the engines' tables. Results are the status values of firmware_cipher.h, or mbedTLS's own.
#ifndef QUORVEX_CIPHER_P256_INTERNAL_H
#define QUORVEX_CIPHER_P256_INTERNAL_H

#include <cstdint>

#include <mbedtls/ecp.h>

#include "cipher/engine.h"
#include "cipher/firmware_cipher.h"

// The calling thread's P-256 group, loaded on its first use and kept until the thread ends, so
// that the comb table mbedTLS builds in it for the generator at the first d * G serves every
// later one. A group is written by the multiplications (that table): never hand it to another
// thread. Null when loading failed (out of memory); the next call tries again.
mbedtls_ecp_group *p256_thread_group();

// Reads (x, y) into point (Z = 1) and checks that it is a valid public point of the group.
int p256_read_point(const mbedtls_ecp_group *grp, const uint8_t x[32], const uint8_t y[32],
                    mbedtls_ecp_point *point);

// (x, y) = d * G. Without a random callback: the result is a pure function of the inputs.
// mbedTLS refuses (MBEDTLS_ERR_ECP_INVALID_KEY) a d that is 0 or not below the group order.
// x and y may be partly written on failure.
int p256_multiply_base(mbedtls_ecp_group *grp, const mbedtls_mpi *d, uint8_t x[32], uint8_t y[32]);

extern const firmwareCipher_engine_ops kMbedtlsEngine;  // p256.cpp
extern const firmwareCipher_engine_ops kNettleEngine;   // nettle_engine.cpp
// openssl_p256.cpp, in cipher_openssl: weak, so that a program without it (quorvex) has no
// OpenSSL engine and does not load libcrypto.
extern const firmwareCipher_engine_ops kOpensslEngine __attribute__((weak));

// The calling thread's reason for its last library failure (firmwareCipher_library_reason):
// note_library_reason keeps text, note_mbedtls_reason mbedTLS's words for an error code.
void note_library_reason(const char *text);
void note_mbedtls_reason(int code);

#endif
