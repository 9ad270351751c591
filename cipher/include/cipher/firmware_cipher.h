/* The firmware cipher library: ECIES encryption of a firmware body on P-256 with a PRESENT-128
 * counter-mode keystream, the device's RSA public key record, and RSA-PSS-SHA-256 signing.
 *
 * Byte order: every curve integer, every big number and the signature cross this interface as
 * little-endian byte strings (byte 0 least significant). Results are FIRMWARE_CIPHER_OK (0) on
 * success and one of the negative status values below on failure; rsa_sign_pss passes mbedTLS
 * error codes through unchanged, and p256_public_point those of a failed multiplication.
 *
 * The library prints public values only (standard output): never a key or a shared secret.
 *
 * Threads: every call here and in building_blocks.h may run in several threads at once, with
 * these rules.
 *   - A firmwareCipher_context belongs to one thread at a time: rsa_sign_pss updates the RSA
 *     blinding values inside its key. Give each worker its own context (parse the key once per
 *     worker); init and free of distinct contexts may run concurrently, and the lines they print
 *     come out as whole blocks.
 *   - firmwareCipher_ecies, firmwareCipher_ecies_for_key and ecies_encrypt assemble the block
 *     in the caller's output, so concurrent encryptions need distinct output buffers and
 *     nothing else.
 *   - rsa_sign_pss draws the PSS salt from a random generator of its own call, seeded from the
 *     operating system; no generator is shared.
 *   - Each thread keeps its own P-256 group (with the generator's table, built at its first
 *     d * G and reused by every later one), freed when the thread ends; none is shared.
 *   - Each thread keeps its own libcrypto P-256 group and number context likewise; a context
 *     on the OpenSSL engine has its own libcrypto key and signing context, set up once.
 *   - Only combine, combine_reset, combine_buf and combine_len (building_blocks.h) share one
 *     process-wide buffer: single-threaded callers only. The library itself does not use it.
 *
 * Engines: the per-image public-key work (the RSA-PSS signature, R = d * G and the shared point)
 * runs on mbedTLS or on OpenSSL 3's libcrypto; everything else (the key's parsing and refusals,
 * the record, the key derivation from the shared point, the keystream, the block) is one code
 * for both. The calls without an engine argument run on mbedTLS. */
#ifndef QUORVEX_CIPHER_FIRMWARE_CIPHER_H
#define QUORVEX_CIPHER_FIRMWARE_CIPHER_H

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/pk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The output block of firmwareCipher_ecies, L + 128 bytes (L: the body length rounded up to 16):
 *   [0, L)                ciphertext (4 * ceil(length / 4) bytes), then zeros
 *   [L, L + 56)           the caller's header, unchanged
 *   [L + 56, L + 128)     the trailer: R.x, R.y, 8 zero bytes
 * The secure image format (image/image_format.h) stands on this layout and checks it. */
enum {
    FIRMWARE_CIPHER_SCALAR_BYTES = 32, /* a P-256 scalar or coordinate */
    FIRMWARE_CIPHER_HEADER_BYTES = 56, /* header bytes the output block carries */
    FIRMWARE_CIPHER_ZERO_BYTES = 8,    /* zero bytes ending the block */
    /* R (x, y) and the zero bytes, ending the block: 72 */
    FIRMWARE_CIPHER_TRAILER_BYTES = 2 * FIRMWARE_CIPHER_SCALAR_BYTES + FIRMWARE_CIPHER_ZERO_BYTES,
    /* output block = L + 128 */
    FIRMWARE_CIPHER_BLOCK_OVERHEAD = FIRMWARE_CIPHER_HEADER_BYTES + FIRMWARE_CIPHER_TRAILER_BYTES,
    FIRMWARE_CIPHER_OUTPUT_SLACK = 168,     /* callers provide length + 168 output bytes */
    FIRMWARE_CIPHER_BUFFER_BYTES = 1048576, /* the assembly buffer (1 MiB): the longest block */
    /* the longest body, 1048448 bytes: its block fills the assembly buffer */
    FIRMWARE_CIPHER_MAX_LENGTH = FIRMWARE_CIPHER_BUFFER_BYTES - FIRMWARE_CIPHER_BLOCK_OVERHEAD,
    RSA_DEVICE_MODULUS_BYTES = 256,                 /* RSA-2048: n and rr */
    RSA_DEVICE_PUBKEY_BYTES = 520,                  /* sizeof(rsa_device_pubkey) */
    RSA_SIGNATURE_BYTES = RSA_DEVICE_MODULUS_BYTES, /* an RSASSA-PSS signature under the key */
    FIRMWARE_CIPHER_DIGEST_BYTES = 32               /* SHA-256 */
};

/* The library's status values, one set for every call that returns a status (a call's
 * description names the ones it can return). The numbers are fixed: callers log them. */
enum {
    FIRMWARE_CIPHER_OK = 0,
    FIRMWARE_CIPHER_ERR_ARGUMENT = -1, /* a pointer absent, a length or capacity 0, or an
                                          implementation that this CPU does not have */
    FIRMWARE_CIPHER_ERR_CAPACITY = -2, /* preliminary capacity check failed */
    FIRMWARE_CIPHER_ERR_POINT = -3,    /* a P-256 value is unusable: a scalar 0 or not below
                                          the group order, or a point not on the curve */
    /* -4: retired, not to be reused */
    FIRMWARE_CIPHER_ERR_OUTPUT_SPACE = -5, /* the output block is longer than the capacity */
    FIRMWARE_CIPHER_ERR_COMBINE = -6,      /* the output block does not fit the assembly buffer */

    /* rsa_verify_pss reports a verdict rather than an error, under names and (but for the
     * valid one) numbers of its own, so that a logged number names one outcome only */
    RSA_PSS_VALID = FIRMWARE_CIPHER_OK,
    RSA_PSS_INVALID = -7,      /* the signature does not match the hash under the record */
    RSA_PSS_UNUSABLE_KEY = -8, /* the record's n and e are no RSA-2048 public key */

    FIRMWARE_CIPHER_ERR_LIBRARY = -9 /* the library under an engine failed for a reason of its
                                        own (out of memory, an internal error):
                                        firmwareCipher_library_reason (cipher/engine.h) */
};

/* The library that does the per-image public-key work. */
typedef enum firmwareCipher_engine {
    FIRMWARE_CIPHER_ENGINE_MBEDTLS = 0, /* mbedTLS 2.28: quorvex's, byte for byte */
    FIRMWARE_CIPHER_ENGINE_OPENSSL = 1, /* OpenSSL 3's libcrypto: several times faster */
    FIRMWARE_CIPHER_ENGINE_NETTLE = 2   /* Nettle (GnuTLS's crypto): P-256 and the RSA-PSS check,
                                           no signer; the second library that checks every
                                           image's points */
} firmwareCipher_engine;

/* 1 when the engine is in this program, else 0. The OpenSSL engine is in the cipher_openssl
 * library (quorvex-batch, the tests and benchmarks link it; quorvex does not, and so never loads
 * libcrypto); every call on an engine that is not here refuses as for an unknown one. */
int firmwareCipher_engine_available(firmwareCipher_engine engine);

/* libcrypto's copy of a signing key, behind the RSA_ALT sign_key of an OpenSSL context. */
struct firmwareCipher_openssl_signer;

/* The device-format RSA public key, 520 bytes, every field little-endian, no padding. */
typedef struct rsa_device_pubkey {
    uint8_t n[256];    /* modulus */
    uint8_t e[4];      /* exponent's three low bytes, then a zero byte (65537: 01 00 01 00) */
    uint8_t rr[256];   /* 2^4096 mod n */
    uint8_t n0_inv[4]; /* -n^-1 mod 2^32 */
} rsa_device_pubkey;

/* One signing key, its device record and the record's digest. Owned by the caller of
 * firmwareCipher_init; do not rely on the layout of sign_key. */
typedef struct firmwareCipher_context {
    rsa_device_pubkey pubkey;
    uint8_t pubkey_digest[32]; /* SHA-256 of the 520 bytes of pubkey */
    mbedtls_pk_context sign_key;
    firmwareCipher_engine engine; /* the library of its P-256 work and, for a key file, signing */
    struct firmwareCipher_openssl_signer *openssl_signer; /* owned; NULL but for a key file on
                                                             the OpenSSL engine */
} firmwareCipher_context;

/* Parses an unencrypted RSA-2048 private key (DER PKCS#1 or PKCS#8; PEM only with a trailing
 * zero byte counted in key_length), builds the device record and prints "const n: 0x%08x",
 * "hash:" and the record's digest. Refuses (NULL, nothing printed) keys that do not parse, are
 * not RSA, have no 256-byte modulus, or have a public exponent of 2^24 or more (the record keeps
 * only three exponent bytes). Prints "malloc faild." and returns NULL when out of memory.
 *   key:        key_length bytes of the key file, read only.
 * Release with firmwareCipher_free. */
firmwareCipher_context *firmwareCipher_init(const uint8_t *key, size_t key_length);

/* The same context for a key that is already set up, such as one held on a token behind
 * mbedtls_pk_setup_rsa_alt. n and e are the key's public values (the record is built from them,
 * with the same refusals as above); key must be RSA or RSA_ALT with a 256-byte length. On success
 * the context takes the key over and key is left as after mbedtls_pk_init; on NULL the caller
 * keeps it. The signing key's padding is not changed: an RSA_ALT key signs as its owner set up.
 * Release with firmwareCipher_free. */
firmwareCipher_context *firmwareCipher_init_with_key(mbedtls_pk_context *key, const mbedtls_mpi *n,
                                                     const mbedtls_mpi *e);

/* As firmwareCipher_init and firmwareCipher_init_with_key, but printing nothing: for a caller
 * that makes one context per worker from the same key and shows its values once. */
firmwareCipher_context *firmwareCipher_init_quiet(const uint8_t *key, size_t key_length);
firmwareCipher_context *firmwareCipher_init_with_key_quiet(mbedtls_pk_context *key,
                                                           const mbedtls_mpi *n,
                                                           const mbedtls_mpi *e);

/* As firmwareCipher_init (print_values 1) or firmwareCipher_init_quiet (0) on a chosen engine.
 * On FIRMWARE_CIPHER_ENGINE_OPENSSL the key is parsed and refused by the same mbedTLS code, then
 * handed to libcrypto, which signs it from then on (sign_key becomes an RSA_ALT key calling it);
 * mbedTLS's copy is freed. NULL also for an unknown engine. */
firmwareCipher_context *firmwareCipher_init_on(firmwareCipher_engine engine, const uint8_t *key,
                                               size_t key_length, int print_values);

/* As firmwareCipher_init_with_key(_quiet) on a chosen engine: key keeps signing as its owner set
 * it up (on a token, say); the engine does the P-256 work of firmwareCipher_ecies_on. */
firmwareCipher_context *firmwareCipher_init_with_key_on(firmwareCipher_engine engine,
                                                        mbedtls_pk_context *key,
                                                        const mbedtls_mpi *n, const mbedtls_mpi *e,
                                                        int print_values);

/* The context of a key that signs elsewhere, on a token say: the record of n and e, its digest
 * and its lines printed as firmwareCipher_init prints them (print_values 1), and the engine of
 * the P-256 work, but no signing key: rsa_sign_pss refuses it (MBEDTLS_ERR_PK_BAD_INPUT_DATA).
 * NULL for an unknown engine or a key the record cannot hold. Release with firmwareCipher_free. */
firmwareCipher_context *firmwareCipher_init_public_on(firmwareCipher_engine engine,
                                                      const mbedtls_mpi *n, const mbedtls_mpi *e,
                                                      int print_values);

/* 1 when the device record can hold n and e (a 256-byte modulus, 0 < e < 2^24), else 0: the
 * check both init functions make, for callers that want to refuse a key before building. */
int firmwareCipher_key_fits(const mbedtls_mpi *n, const mbedtls_mpi *e);

/* The device record of n and e and its SHA-256, as the init functions build them, printing
 * nothing: for a caller that needs the record of a key it does not sign with (a public key, a
 * key on a token). Returns FIRMWARE_CIPHER_OK, or FIRMWARE_CIPHER_ERR_ARGUMENT for a NULL pointer
 * or a key the record cannot hold (see firmwareCipher_key_fits); record is then zeroed or
 * untouched. */
int32_t firmwareCipher_record(const mbedtls_mpi *n, const mbedtls_mpi *e, rsa_device_pubkey *record,
                              uint8_t digest[32]);

/* Frees the parsed key and the context, wiping both. NULL is allowed. */
void firmwareCipher_free(firmwareCipher_context *context);

/* Encrypts a firmware body for the recipient point Q with the ephemeral scalar d = random.
 *   plaintext:     4 * ceil(length / 4) readable bytes (the last word may read up to 3 bytes
 *                  past the body; they are encrypted too)
 *   length:        body length, 1 to FIRMWARE_CIPHER_MAX_LENGTH (a longer body's block does not
 *                  fit the assembly limit: FIRMWARE_CIPHER_ERR_COMBINE, with combine's message)
 *   header:        56 bytes copied unchanged behind the ciphertext
 *   output:        at least length + 168 bytes; receives L + 128 bytes (L = length rounded up
 *                  to 16): ciphertext and zero tail, header, R.x, R.y, 8 zero bytes. The block
 *                  is assembled there: output must not overlap plaintext or header.
 *   output_length: out, L + 128 on success, length + 168 on failure
 *   random:        32-byte little-endian scalar d, 1 <= d < order
 *   recipient_x/y: 32-byte little-endian coordinates of Q, the device's public point (checked
 *                  to be on the curve: FIRMWARE_CIPHER_ERR_POINT); the device's private scalar
 *                  is never needed
 *   counter_base:  the counter of word i is counter_base + 4 i (mod 2^32)
 * Returns FIRMWARE_CIPHER_OK or a negative status above; on failure nothing is written to
 * output. */
int32_t firmwareCipher_ecies(const uint8_t *plaintext, uint32_t length, const uint8_t *header,
                             uint8_t *output, uint32_t *output_length, const uint8_t random[32],
                             const uint8_t recipient_x[32], const uint8_t recipient_y[32],
                             uint32_t counter_base);

/* As firmwareCipher_ecies, for a caller that holds the recipient's private scalar k instead of
 * its point: the shared point is taken as k * R, as the device takes it, which is d * Q. The
 * output is the same bit for bit, with one P-256 multiplication fewer (no Q = k * G).
 *   recipient_key: 32-byte little-endian scalar k, 1 <= k < order (else
 *                  FIRMWARE_CIPHER_ERR_POINT); NULL: FIRMWARE_CIPHER_ERR_ARGUMENT
 * Everything else, the statuses and the messages as for firmwareCipher_ecies. */
int32_t firmwareCipher_ecies_for_key(const uint8_t *plaintext, uint32_t length,
                                     const uint8_t *header, uint8_t *output,
                                     uint32_t *output_length, const uint8_t random[32],
                                     const uint8_t recipient_key[32], uint32_t counter_base);

/* firmwareCipher_ecies and firmwareCipher_ecies_for_key with both multiplications on a chosen
 * engine (a context's engine field names the one it was made for). The output is the same bit
 * for bit on either; FIRMWARE_CIPHER_ERR_ARGUMENT for an unknown engine. */
int32_t firmwareCipher_ecies_on(firmwareCipher_engine engine, const uint8_t *plaintext,
                                uint32_t length, const uint8_t *header, uint8_t *output,
                                uint32_t *output_length, const uint8_t random[32],
                                const uint8_t recipient_x[32], const uint8_t recipient_y[32],
                                uint32_t counter_base);
int32_t firmwareCipher_ecies_for_key_on(firmwareCipher_engine engine, const uint8_t *plaintext,
                                        uint32_t length, const uint8_t *header, uint8_t *output,
                                        uint32_t *output_length, const uint8_t random[32],
                                        const uint8_t recipient_key[32], uint32_t counter_base);

/* Signs data[0 .. length + 520) with RSASSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt).
 *   data:                 length bytes followed in the same buffer by the 520-byte record
 *   signature_out:        256 bytes, the signature least significant byte first
 *   signature_length_out: the length the signing call reports (256)
 * Signs with the context's key: mbedTLS, libcrypto (OpenSSL engine) or a token.
 * Returns 0, or the mbedTLS error of DRBG seeding or signing; outputs untouched on failure. */
int32_t rsa_sign_pss(const firmwareCipher_context *context, const uint8_t *data, uint32_t length,
                     uint8_t signature_out[256], size_t *signature_length_out);

/* Checks a signature the way the device does: RSASSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt)
 * under the record's n and e.
 *   hash:      SHA-256 of the signed data
 *   signature: 256 bytes, least significant byte first (as rsa_sign_pss writes it)
 * Returns RSA_PSS_VALID, RSA_PSS_INVALID, or RSA_PSS_UNUSABLE_KEY (also for a NULL pointer). */
int32_t rsa_verify_pss(const rsa_device_pubkey *record, const uint8_t hash[32],
                       const uint8_t signature[256]);

#ifdef __cplusplus
}
#endif

#endif
