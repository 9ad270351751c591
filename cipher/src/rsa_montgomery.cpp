// The two values a Montgomery verifier precomputes from the modulus: -n^-1 mod 2^32 and R^2 mod n.
#include <cstdio>
#include <cstring>

#include <mbedtls/bignum.h>

#include <bytes/byte_order.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "rsa_montgomery_params_quiet.h"

namespace {

// x = m0^-1 mod 2^32 for odd m0 by Newton iteration; the start value is right in its low 4 bits
// and every step doubles the number of right bits (4, 8, 16, 32).
uint32_t inverse_mod_2_32(uint32_t m0) {
    uint32_t x = m0 + (((m0 + 2u) & 4u) << 1);
    for (int step = 0; step < 3; ++step) x *= 2u - m0 * x;
    return x;
}

}  // namespace

extern "C" void rsa_montgomery_params(const uint8_t n[256], uint32_t *n0_inv, uint8_t rr[256]) {
    rsa_montgomery_params_quiet(n, n0_inv, rr);
    std::printf("const n: 0x%08x\n", *n0_inv);
    std::fflush(stdout);
}

void rsa_montgomery_params_quiet(const uint8_t n[256], uint32_t *n0_inv, uint8_t rr[256]) {
    const uint32_t m0 = bytes::load_u32(n);
    *n0_inv = 0u - inverse_mod_2_32(m0);

    // rr = 2^4096 mod n, that is R^2 mod n for R = 2^2048.
    mbedtls_mpi modulus;
    mbedtls_mpi base;
    mbedtls_mpi exponent;
    mbedtls_mpi result;
    mbedtls_mpi_init(&modulus);
    mbedtls_mpi_init(&base);
    mbedtls_mpi_init(&exponent);
    mbedtls_mpi_init(&result);
    int rc = mbedtls_mpi_read_binary_le(&modulus, n, RSA_DEVICE_MODULUS_BYTES);
    if (rc == 0) rc = mbedtls_mpi_lset(&base, 2);
    if (rc == 0) rc = mbedtls_mpi_lset(&exponent, 2 * 8 * RSA_DEVICE_MODULUS_BYTES);
    if (rc == 0) rc = mbedtls_mpi_exp_mod(&result, &base, &exponent, &modulus, nullptr);
    if (rc == 0) rc = mbedtls_mpi_write_binary_le(&result, rr, RSA_DEVICE_MODULUS_BYTES);
    // Cannot happen for an odd modulus; leave a recognisably empty value rather than stale bytes.
    if (rc != 0) std::memset(rr, 0, RSA_DEVICE_MODULUS_BYTES);
    mbedtls_mpi_free(&result);
    mbedtls_mpi_free(&exponent);
    mbedtls_mpi_free(&base);
    mbedtls_mpi_free(&modulus);
}
