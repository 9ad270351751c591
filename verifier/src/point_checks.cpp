// The ephemeral point check: a valid public point on P-256.
#include <cipher/firmware_cipher.h>
#include <mbedtls/ecp.h>

#include "header_checks.h"

namespace verifier::detail {

// False means either a point off the curve or a library call that failed; the caller can't tell
// which.
bool ephemeral_point_valid(const uint8_t header[SECURE_HEADER_BYTES]) {
    // Both are initialised before the chain, so they can be freed whichever step stops it.
    mbedtls_ecp_group group;
    mbedtls_ecp_point point;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&point);
    // The header holds affine coordinates, least significant byte first; Z = 1 makes them the
    // normalised point that mbedtls_ecp_check_pubkey expects.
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

}  // namespace verifier::detail
