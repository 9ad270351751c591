// The P-256 steps that the public helpers (p256.cpp) and the ECIES code (ecies.cpp) share, over a
// group loaded once per call. Results are mbedTLS status values (0 on success).
#ifndef QUORVEX_CIPHER_P256_INTERNAL_H
#define QUORVEX_CIPHER_P256_INTERNAL_H

#include <mbedtls/ecp.h>

#include <cstdint>

// Owns one P-256 group for the length of a call; status is the loading's result.
struct p256_group {
    mbedtls_ecp_group grp;
    int status;
    p256_group() {
        mbedtls_ecp_group_init(&grp);
        status = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    }
    ~p256_group() { mbedtls_ecp_group_free(&grp); }
    p256_group(const p256_group &) = delete;
    p256_group &operator=(const p256_group &) = delete;
};

// Reads (x, y) into point (Z = 1) and checks that it is a valid public point of the group.
int p256_read_point(const mbedtls_ecp_group *grp, const uint8_t x[32], const uint8_t y[32],
                    mbedtls_ecp_point *point);

// (x, y) = d * G. Without a random callback: the result is a pure function of the inputs.
// mbedTLS refuses (MBEDTLS_ERR_ECP_INVALID_KEY) a d that is 0 or not below the group order.
// x and y may be partly written on failure.
int p256_multiply_base(mbedtls_ecp_group *grp, const mbedtls_mpi *d, uint8_t x[32], uint8_t y[32]);

#endif
