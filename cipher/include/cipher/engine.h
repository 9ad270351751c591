/* The per-image primitives of one library behind one table: R = d * G, the shared point k * P,
 * the check of a public point, RSA-PSS signing of a digest and its check, and the SHA-256 they
 * hash with. A run takes its table once (firmwareCipher_engine_ops_of) and passes it to every
 * per-image call, so that the code that makes an image never asks which library works under it.
 *
 * Three libraries: mbedTLS (quorvex's), OpenSSL 3's libcrypto (quorvex-batch's, several times
 * faster) and Nettle, which has no signer: it is the second library that recomputes every point
 * the first one made before an image is named (packager/image_builder.h). The signature check is
 * mbedTLS's on the mbedTLS and libcrypto tables, so that a signature libcrypto made is checked by
 * another library, and Nettle's own on Nettle's (the audit's check of images made elsewhere).
 *
 * Byte order and statuses as in firmware_cipher.h: 32-byte little-endian scalars and coordinates.
 * A library that fails for a reason of its own (out of memory, an internal error) returns
 * FIRMWARE_CIPHER_ERR_LIBRARY, and firmwareCipher_library_reason then gives its words. Every
 * function may run in several threads at once; each thread keeps the library's objects of its
 * own (groups, tables, number contexts). */
#ifndef QUORVEX_CIPHER_ENGINE_H
#define QUORVEX_CIPHER_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct firmwareCipher_engine_ops {
    firmwareCipher_engine id;
    const char *library; /* its name in messages: "mbedTLS", "libcrypto", "Nettle" */

    /* (x, y) = k * G, for 1 <= k < order (the caller checks k: p256_check_scalar). OK, or
     * FIRMWARE_CIPHER_ERR_LIBRARY (mbedTLS: its own error code); x and y may be partly written
     * on failure. */
    int32_t (*base_multiply)(const uint8_t k[32], uint8_t x[32], uint8_t y[32]);

    /* sx = the x coordinate of k * P, for k as above and P = (px, py). Every library checks P as
     * it reads it (none makes a point without): FIRMWARE_CIPHER_ERR_POINT when P is not a valid
     * public point; else OK or FIRMWARE_CIPHER_ERR_LIBRARY (mbedTLS: its own error code). sx is
     * a secret: wipe it. */
    int32_t (*shared_x)(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32],
                        uint8_t sx[32]);

    /* OK when (x, y) is a valid public point (both coordinates below the field prime, on the
     * curve), FIRMWARE_CIPHER_ERR_POINT when not, FIRMWARE_CIPHER_ERR_LIBRARY when the library
     * cannot tell. */
    int32_t (*check_point)(const uint8_t x[32], const uint8_t y[32]);

    /* RSASSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt) of a SHA-256 digest with the key of a
     * context made on this engine (firmwareCipher_init_on); the signature least significant byte
     * first. 0, or the mbedTLS error code that rsa_sign_pss returns (a libcrypto failure is
     * MBEDTLS_ERR_RSA_PRIVATE_FAILED, with its reason). NULL where the library does not sign. */
    int32_t (*sign_digest)(const firmwareCipher_context *context, const uint8_t digest[32],
                           uint8_t signature[256]);

    /* The device's check of a signature over a digest: rsa_verify_pss (mbedTLS) on the mbedTLS
     * and libcrypto tables, Nettle's on Nettle's. */
    int32_t (*verify_digest)(const rsa_device_pubkey *record, const uint8_t digest[32],
                             const uint8_t signature[256]);

    /* The SHA-256 every digest of a run is taken with (sha256_stream_start): the fastest this
     * CPU has. */
    sha256_impl sha256;
} firmwareCipher_engine_ops;

/* The table of an engine, or NULL for an unknown engine or one not in this program (the OpenSSL
 * engine is in cipher_openssl, which quorvex does not link). */
const firmwareCipher_engine_ops *firmwareCipher_engine_ops_of(firmwareCipher_engine engine);

/* The words of the library for the calling thread's last FIRMWARE_CIPHER_ERR_LIBRARY, failed
 * signature (libcrypto's error string, mbedTLS's error text) or refused key (an init function of
 * firmware_cipher.h that returned NULL: mbedTLS's parse error, or the size of a key the record
 * cannot hold), as a zero-terminated string of at most size - 1 bytes in text; "" when it said
 * nothing. Returns strlen(text). Never a secret. */
size_t firmwareCipher_library_reason(char *text, size_t size);

/* RSASSA-PSS of a digest with a context's key: mbedTLS, libcrypto (a context on the OpenSSL
 * engine) or a key set up by its owner (RSA_ALT). The sign_digest of the two tables that sign. */
int32_t rsa_sign_pss_digest(const firmwareCipher_context *context, const uint8_t digest[32],
                            uint8_t signature[256]);

#ifdef __cplusplus
}
#endif

#endif
