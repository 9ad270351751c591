// RSASSA-PSS verification under a device key record: what the device's loader does, used by the
// packager to check its own signature and by the image checker.
#include <mbedtls/rsa.h>

#include "cipher/firmware_cipher.h"

extern "C" int32_t rsa_verify_pss(const rsa_device_pubkey *record, const uint8_t hash[32],
                                  const uint8_t signature[256]) {
    if (record == nullptr || hash == nullptr || signature == nullptr) {
        return RSA_PSS_UNUSABLE_KEY;
    }
    mbedtls_rsa_context rsa;
    mbedtls_mpi n, e;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);

    int32_t outcome = RSA_PSS_UNUSABLE_KEY;
    if (mbedtls_mpi_read_binary_le(&n, record->n, sizeof record->n) == 0 &&
        mbedtls_mpi_read_binary_le(&e, record->e, sizeof record->e) == 0 &&
        mbedtls_rsa_import(&rsa, &n, nullptr, nullptr, nullptr, &e) == 0 &&
        mbedtls_rsa_complete(&rsa) == 0 && mbedtls_rsa_check_pubkey(&rsa) == 0 &&
        mbedtls_rsa_get_len(&rsa) == RSA_DEVICE_MODULUS_BYTES) {
        // Stored least significant byte first; mbedTLS wants the standard octet string.
        uint8_t octets[RSA_SIGNATURE_BYTES];
        for (size_t i = 0; i < sizeof octets; ++i) octets[i] = signature[sizeof octets - 1 - i];
        const int rc = mbedtls_rsa_rsassa_pss_verify_ext(
            &rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
            FIRMWARE_CIPHER_DIGEST_BYTES, hash, MBEDTLS_MD_SHA256, FIRMWARE_CIPHER_DIGEST_BYTES,
            octets);
        outcome = rc == 0 ? RSA_PSS_VALID : RSA_PSS_INVALID;
    }
    mbedtls_mpi_free(&e);
    mbedtls_mpi_free(&n);
    mbedtls_rsa_free(&rsa);
    return outcome;
}
