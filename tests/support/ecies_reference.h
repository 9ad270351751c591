// Test-side counterparts of the cipher library, built straight on mbedTLS and the PRESENT block
// routine so that they share no code with the paths under test: a decryptor of the firmware
// encryption (what the device does), the public point of a scalar and an RSA-PSS verifier.
// Failures of the underlying calls throw std::runtime_error.
#ifndef QUORVEX_TESTS_SUPPORT_ECIES_REFERENCE_H
#define QUORVEX_TESTS_SUPPORT_ECIES_REFERENCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include "cipher/building_blocks.h"
#include "hex_text.h"

namespace quorvex_test {

namespace detail {

inline void check(int rc, const char *what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

// scalar * point on P-256 (the base point when px is null), coordinates little-endian.
inline void p256_mul(const uint8_t scalar[32], const uint8_t *px, const uint8_t *py, uint8_t x[32],
                     uint8_t y[32]) {
    mbedtls_ecp_group grp;
    mbedtls_ecp_point p;
    mbedtls_ecp_point r;
    mbedtls_mpi m;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&p);
    mbedtls_ecp_point_init(&r);
    mbedtls_mpi_init(&m);
    int rc = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    if (rc == 0) rc = mbedtls_mpi_read_binary_le(&m, scalar, 32);
    if (rc == 0 && px == nullptr) rc = mbedtls_ecp_copy(&p, &grp.G);
    if (rc == 0 && px != nullptr) {
        rc = mbedtls_mpi_read_binary_le(&p.X, px, 32);
        if (rc == 0) rc = mbedtls_mpi_read_binary_le(&p.Y, py, 32);
        if (rc == 0) rc = mbedtls_mpi_lset(&p.Z, 1);
    }
    if (rc == 0) rc = mbedtls_ecp_mul(&grp, &r, &m, &p, nullptr, nullptr);
    if (rc == 0) rc = mbedtls_mpi_write_binary_le(&r.X, x, 32);
    if (rc == 0) rc = mbedtls_mpi_write_binary_le(&r.Y, y, 32);
    mbedtls_mpi_free(&m);
    mbedtls_ecp_point_free(&r);
    mbedtls_ecp_point_free(&p);
    mbedtls_ecp_group_free(&grp);
    check(rc, "P-256 multiplication");
}

inline uint32_t load_le32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace detail

// Big-endian hexadecimal, as standards print curve constants, to little-endian bytes.
inline std::vector<uint8_t> from_be_hex(const std::string &hex) {
    std::vector<uint8_t> bytes = hex_text::from_hex(hex);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The P-256 group order n, little-endian (FIPS 186-4 appendix D.1.2.3).
inline std::vector<uint8_t> p256_order() {
    return from_be_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
}

// scalar * G, both coordinates little-endian.
inline void public_point(const uint8_t scalar[32], uint8_t x[32], uint8_t y[32]) {
    detail::p256_mul(scalar, nullptr, nullptr, x, y);
}

// The PRESENT key of S = scalar * P, read as the 128-bit key register
// w3 + w2 * 2^32 + w1 * 2^64 + w0 * 2^96 with wi the i-th 32-bit word of S.x.
inline void reference_present_key(const uint8_t scalar[32], const uint8_t px[32],
                                  const uint8_t py[32], uint8_t key[16]) {
    uint8_t sx[32];
    uint8_t sy[32];
    detail::p256_mul(scalar, px, py, sx, sy);
    uint32_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = detail::load_le32(sx + 4 * i);
    const uint32_t register_words[4] = {w[3], w[2], w[1], w[0]};  // least significant first
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(register_words[i / 4] >> (8 * (i % 4)));
    }
}

// The device's side: S = firmware_key * R, then the keystream word by word with the PRESENT
// block routine. ciphertext holds 4 * ceil(length / 4) bytes; returns length plaintext bytes.
inline std::vector<uint8_t> reference_decrypt(const uint8_t firmware_key[32], const uint8_t rx[32],
                                              const uint8_t ry[32], uint32_t counter_base,
                                              const uint8_t *ciphertext, size_t length) {
    uint8_t key[16];
    reference_present_key(firmware_key, rx, ry, key);
    std::vector<uint8_t> plain(length);
    for (size_t word = 0; 4 * word < length; ++word) {
        const uint32_t counter = counter_base + static_cast<uint32_t>(4 * word);
        uint8_t block[8] = {0};
        for (int j = 0; j < 4; ++j) block[j] = static_cast<uint8_t>(counter >> (8 * j));
        uint8_t result[8];
        detail::check(present128_encrypt_block(key, block, result), "present128_encrypt_block");
        for (size_t j = 0; j < 4 && 4 * word + j < length; ++j) {
            plain[4 * word + j] = ciphertext[4 * word + j] ^ result[3 - j];
        }
    }
    return plain;
}

// RSASSA-PSS verification with SHA-256, MGF1-SHA-256 and a 32-byte salt; n, e and the signature
// little-endian as the image carries them.
inline bool pss_verifies(const uint8_t n_le[256], const uint8_t e_le[4], const uint8_t *message,
                         size_t message_length, const uint8_t signature_le[256]) {
    uint8_t hash[32];
    detail::check(
        mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), message, message_length, hash),
        "mbedtls_md");
    uint8_t signature_be[256];
    std::reverse_copy(signature_le, signature_le + 256, signature_be);

    mbedtls_rsa_context rsa;
    mbedtls_mpi n;
    mbedtls_mpi e;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    int rc = mbedtls_mpi_read_binary_le(&n, n_le, 256);
    if (rc == 0) rc = mbedtls_mpi_read_binary_le(&e, e_le, 4);
    if (rc == 0) rc = mbedtls_rsa_import(&rsa, &n, nullptr, nullptr, nullptr, &e);
    if (rc == 0) rc = mbedtls_rsa_complete(&rsa);
    mbedtls_mpi_free(&e);
    mbedtls_mpi_free(&n);
    if (rc != 0) {
        mbedtls_rsa_free(&rsa);
        detail::check(rc, "RSA public key import");
    }
    rc = mbedtls_rsa_rsassa_pss_verify_ext(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                           MBEDTLS_MD_SHA256, 32, hash, MBEDTLS_MD_SHA256, 32,
                                           signature_be);
    mbedtls_rsa_free(&rsa);
    return rc == 0;
}

// The whole file as bytes.
inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// A file of tests/data.
inline std::vector<uint8_t> read_test_data(const std::string &name) {
    return read_file(std::string(QUORVEX_TEST_DATA) + "/" + name);
}

}  // namespace quorvex_test

#endif
