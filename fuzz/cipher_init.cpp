// firmwareCipher_init on arbitrary key bytes. Whatever the bytes, the call returns a context or
// none without crashing or leaking; a context it returns must describe the parsed key exactly:
// the modulus byte-reversed, the exponent's three low bytes, rr = 2^4096 mod n,
// n0_inv = -n^-1 mod 2^32 and the digest of the 520-byte record, all checked here with mbedTLS.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cipher/firmware_cipher.h>

#include "fuzz_support.h"

namespace {

void check(bool condition, const char *what) {
    if (!condition) fuzz_support::fail("cipher_init", what);
}

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void check_record(const firmwareCipher_context &context) {
    const rsa_device_pubkey &record = context.pubkey;
    check(mbedtls_pk_get_type(&context.sign_key) == MBEDTLS_PK_RSA, "key is not RSA");
    const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(context.sign_key);
    check(mbedtls_rsa_get_len(rsa) == RSA_DEVICE_MODULUS_BYTES, "modulus is not 256 bytes");

    mbedtls_mpi n, e, rr;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    mbedtls_mpi_init(&rr);
    check(mbedtls_rsa_export(rsa, &n, nullptr, nullptr, nullptr, &e) == 0, "export failed");

    uint8_t expected[RSA_DEVICE_MODULUS_BYTES];
    check(mbedtls_mpi_write_binary_le(&n, expected, sizeof expected) == 0, "n too long");
    check(std::memcmp(record.n, expected, sizeof expected) == 0, "n is not the key's modulus");

    check(mbedtls_mpi_bitlen(&e) <= 24, "exponent does not fit three bytes");
    uint8_t exponent[4];
    check(mbedtls_mpi_write_binary_le(&e, exponent, sizeof exponent) == 0, "e too long");
    check(std::memcmp(record.e, exponent, sizeof exponent) == 0, "wrong exponent bytes");

    check(mbedtls_mpi_lset(&rr, 1) == 0 && mbedtls_mpi_shift_l(&rr, 4096) == 0 &&
              mbedtls_mpi_mod_mpi(&rr, &rr, &n) == 0,
          "rr reference failed");
    check(mbedtls_mpi_write_binary_le(&rr, expected, sizeof expected) == 0, "rr too long");
    check(std::memcmp(record.rr, expected, sizeof expected) == 0, "wrong rr");

    // n0_inv * n = -1 modulo 2^32 (n is odd, so n0_inv exists and is unique).
    check(static_cast<uint32_t>(le32(record.n0_inv) * le32(record.n)) == 0xFFFFFFFFu,
          "wrong n0_inv");

    uint8_t digest[32];
    check(mbedtls_sha256_ret(reinterpret_cast<const uint8_t *>(&record), sizeof record, digest,
                             0) == 0,
          "digest reference failed");
    check(std::memcmp(context.pubkey_digest, digest, sizeof digest) == 0, "wrong record digest");

    mbedtls_mpi_free(&n);
    mbedtls_mpi_free(&e);
    mbedtls_mpi_free(&rr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static_assert(sizeof(rsa_device_pubkey) == RSA_DEVICE_PUBKEY_BYTES, "record layout");
    // A private copy of exactly the input, so that any read past the key is caught.
    uint8_t *key = new uint8_t[size];
    std::copy(data, data + size, key);
    firmwareCipher_context *context = firmwareCipher_init(key, size);
    delete[] key;
    if (context != nullptr) {
        check_record(*context);
        firmwareCipher_free(context);
    }
    return 0;
}
