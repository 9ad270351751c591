// The P-256 steps that the public helpers (p256.cpp) and the ECIES code (ecies.cpp) share, over the
// calling thread's group. Results are mbedTLS status values (0 on success).
#ifndef QUORVEX_CIPHER_P256_INTERNAL_H
#define QUORVEX_CIPHER_P256_INTERNAL_H

#include <cstdint>

#include <mbedtls/ecp.h>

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

// The per-image P-256 work of one library: (x, y) = k * G, and the x coordinate of k * P for a
// point P = (px, py) that is checked here to be a valid public point (FIRMWARE_CIPHER_ERR_POINT
// when not). The callers have checked 1 <= k < order (p256_check_scalar). 0 on success, another
// nonzero value when the library fails (out of memory); outputs may be partly written then. sx
// is a secret: the caller wipes it.
struct P256Engine {
    int (*base_multiply)(const uint8_t k[32], uint8_t x[32], uint8_t y[32]);
    int (*shared_x)(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32],
                    uint8_t sx[32]);
};

extern const P256Engine kMbedtlsP256;  // p256.cpp
// openssl_p256.cpp, in cipher_openssl: weak, so that a program without it (quorvex) has no
// OpenSSL engine and does not load libcrypto.
extern const P256Engine kOpensslP256 __attribute__((weak));

// The engine's operations, or null for an unknown engine or one not linked in.
const P256Engine *p256_engine(firmwareCipher_engine engine);

#endif
