// The public-key checks: the ephemeral point on P-256 and the RSA-PSS signature.
#include <cipher/firmware_cipher.h>
#include <mbedtls/ecp.h>
#include <mbedtls/rsa.h>

#include "header_checks.h"

namespace verifier::detail {

// Any failing call, from loading the curve to the check itself, makes the point invalid; the check
// refuses coordinates out of range or off the curve.
bool ephemeral_point_valid(const uint8_t header[SECURE_HEADER_BYTES]) {
    mbedtls_ecp_group group;
    mbedtls_ecp_point point;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&point);
    // The coordinates are stored little-endian, and Z must be 1 for them to count as a normalised
    // point.
    const bool valid = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                       mbedtls_mpi_read_binary_le(&point.X, header + SH_EPHEMERAL_X,
                                                  FIRMWARE_CIPHER_SCALAR_BYTES) == 0 &&
                       mbedtls_mpi_read_binary_le(&point.Y, header + SH_EPHEMERAL_Y,
                                                  FIRMWARE_CIPHER_SCALAR_BYTES) == 0 &&
                       mbedtls_mpi_lset(&point.Z, 1) == 0 &&
                       mbedtls_ecp_check_pubkey(&group, &point) == 0;
    mbedtls_ecp_point_free(&point);
    mbedtls_ecp_group_free(&group);
    return valid;
}

// Separates a key that can't be used from a signature that doesn't match it. The digest is the
// finished SHA-256 of the signed data; nothing is hashed from the message here.
pss_outcome verify_signature(const uint8_t header[SECURE_HEADER_BYTES], const uint8_t digest[32]) {
    mbedtls_rsa_context rsa;
    mbedtls_mpi n, e;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);

    // Stands unless the whole chain below succeeds, so a bad modulus or exponent is never reported
    // as an invalid signature.
    pss_outcome outcome = pss_outcome::unusable_key;
    // The length test matters for the verify call, which reads as many signature bytes as the
    // modulus is long.
    if (mbedtls_mpi_read_binary_le(&n, header + SH_PUBKEY_N, RSA_DEVICE_MODULUS_BYTES) == 0 &&
        mbedtls_mpi_read_binary_le(&e, header + SH_PUBKEY_E, 4) == 0 &&
        mbedtls_rsa_import(&rsa, &n, nullptr, nullptr, nullptr, &e) == 0 &&
        mbedtls_rsa_complete(&rsa) == 0 && mbedtls_rsa_check_pubkey(&rsa) == 0 &&
        mbedtls_rsa_get_len(&rsa) == RSA_DEVICE_MODULUS_BYTES) {
        // Stored least significant byte first; the verifier wants the standard octet string.
        uint8_t signature[SIGNATURE_BYTES];
        // Reverses the bytes: the last stored one becomes signature[0], the most significant.
        for (size_t i = 0; i < SIGNATURE_BYTES; ++i) {
            signature[i] = header[SH_SIGNATURE + SIGNATURE_BYTES - 1 - i];
        }
        // The salt length is fixed to the digest's, so a PSS signature made with another salt
        // length is refused.
        const int rc = mbedtls_rsa_rsassa_pss_verify_ext(
            &rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
            FIRMWARE_CIPHER_DIGEST_BYTES, digest, MBEDTLS_MD_SHA256, FIRMWARE_CIPHER_DIGEST_BYTES,
            signature);
        // Any non-zero code counts as invalid, an internal library error included.
        outcome = rc == 0 ? pss_outcome::valid : pss_outcome::invalid;
    }
    // The import copied n and e into the context, so all three are released separately, on either
    // path.
    mbedtls_mpi_free(&e);
    mbedtls_mpi_free(&n);
    mbedtls_rsa_free(&rsa);
    return outcome;
}

}  // namespace verifier::detail
