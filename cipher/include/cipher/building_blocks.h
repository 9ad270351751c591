/* The cipher library's building blocks beneath firmware_cipher.h: SHA-256, PRESENT-128, the
 * counter-mode keystream, the P-256 helpers, the ECIES key agreement, the assembly buffer and the
 * Montgomery values of the device record. The packager uses the P-256 helpers and SHA-256 besides
 * firmware_cipher.h; the image checker and the tests use these to decrypt and to check what the
 * library made. Byte order and status values as in firmware_cipher.h: little-endian throughout. */
#ifndef QUORVEX_CIPHER_BUILDING_BLOCKS_H
#define QUORVEX_CIPHER_BUILDING_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include "cipher/firmware_cipher.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- SHA-256 (FIPS 180-4) ---- */

/* Which SHA-256 implementation to run; AUTO picks the fastest that this CPU supports. */
typedef enum sha256_impl {
    SHA256_IMPL_AUTO = 0,
    SHA256_IMPL_PORTABLE = 1, /* mbedTLS */
    SHA256_IMPL_SHANI = 2     /* x86 SHA extensions */
} sha256_impl;

/* out = SHA-256 of length bytes at data (data is not read when length is 0). Cannot fail. */
void sha256_digest(const uint8_t *data, uint32_t length, uint8_t out[32]);

/* As sha256_digest with a chosen implementation; returns FIRMWARE_CIPHER_ERR_ARGUMENT (out
 * untouched) when that implementation is not available on this CPU, FIRMWARE_CIPHER_OK
 * otherwise. */
int32_t sha256_digest_with(sha256_impl impl, const uint8_t *data, size_t length, uint8_t out[32]);

/* A digest taken in pieces. A stream is a plain value: a copy goes on from the same point, so two
 * messages that start alike (an image and the data its signature covers) hash their common start
 * once. Do not rely on the layout. */
typedef struct sha256_stream {
    uint32_t state[8];   /* H0..H7 */
    uint64_t length;     /* bytes taken so far */
    uint8_t pending[64]; /* the start of an unfinished block: length % 64 bytes */
    sha256_impl impl;    /* PORTABLE or SHANI */
} sha256_stream;

/* Starts a digest on impl (AUTO: the fastest this CPU has). FIRMWARE_CIPHER_ERR_ARGUMENT (stream
 * untouched) when impl is not available here, else FIRMWARE_CIPHER_OK. */
int32_t sha256_stream_start(sha256_stream *stream, sha256_impl impl);

/* Takes length more bytes (data is not read when length is 0). */
void sha256_stream_update(sha256_stream *stream, const uint8_t *data, size_t length);

/* out = the digest of every byte taken; the stream is wiped (start it again to reuse it). */
void sha256_stream_finish(sha256_stream *stream, uint8_t out[32]);

/* ---- PRESENT-128 ---- */

/* Encrypts one 64-bit block under a 128-bit key, both little-endian (key byte 0 holds k7..k0,
 * block byte 0 holds b7..b0). The reference routine: nibble by nibble, bit by bit, key schedule
 * per call. in and out may be the same buffer. Returns FIRMWARE_CIPHER_ERR_ARGUMENT without
 * writing when any pointer is NULL, else FIRMWARE_CIPHER_OK. */
int32_t present128_encrypt_block(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]);

/* Which keystream implementation to run; AUTO picks the fastest that this CPU supports. */
typedef enum present128_ctr_impl {
    PRESENT128_CTR_AUTO = 0,
    PRESENT128_CTR_REFERENCE = 1, /* one present128_encrypt_block per word */
    PRESENT128_CTR_PORTABLE = 2,  /* bitsliced, 64 blocks per pass, plain C++ */
    PRESENT128_CTR_AVX2 = 3       /* bitsliced, 256 blocks per pass, AVX2 */
} present128_ctr_impl;

/* The firmware keystream: word i (0 <= i < words) encrypts the counter block
 * (counter_base + 4 i mod 2^32, little-endian, then 4 zero bytes) and keeps the low 32 bits c of
 * the result, most significant byte first:
 *   out[4i + j] = in[4i + j] ^ (byte 3 - j of c),  j = 0..3.
 * in and out hold 4 * words bytes each and may be the same buffer. Encryption and decryption
 * are the same call. */
void present128_ctr_xor(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                        uint8_t *out, uint32_t words);

/* As present128_ctr_xor with a chosen implementation; returns FIRMWARE_CIPHER_ERR_ARGUMENT (out
 * untouched) when that implementation is not available on this CPU or a pointer is NULL with
 * words > 0, else FIRMWARE_CIPHER_OK. */
int32_t present128_ctr_xor_with(present128_ctr_impl impl, const uint8_t key[16],
                                uint32_t counter_base, const uint8_t *in, uint8_t *out,
                                uint32_t words);

/* ---- P-256 ----
 * Scalars and coordinates are 32-byte little-endian integers. Every call returns
 * FIRMWARE_CIPHER_ERR_ARGUMENT for a NULL pointer. */

/* Whether scalar is a P-256 private scalar: 1 <= scalar < group order. Returns FIRMWARE_CIPHER_OK,
 * or FIRMWARE_CIPHER_ERR_POINT when it is not. */
int32_t p256_check_scalar(const uint8_t scalar[32]);

/* The public point (x, y) = scalar * G of a private scalar. Returns FIRMWARE_CIPHER_OK,
 * FIRMWARE_CIPHER_ERR_POINT when scalar is 0 or not below the group order, or the mbedTLS error
 * of a multiplication that fails otherwise (out of memory); x and y are written only on
 * success. The tool derives the firmware key's point Q this way, and the encryption R. */
int32_t p256_public_point(const uint8_t scalar[32], uint8_t x[32], uint8_t y[32]);

/* p256_public_point on a chosen engine, with the same statuses; on libcrypto or Nettle a
 * multiplication that fails (out of memory) is FIRMWARE_CIPHER_ERR_LIBRARY. Unknown engine:
 * FIRMWARE_CIPHER_ERR_ARGUMENT. */
int32_t p256_public_point_on(firmwareCipher_engine engine, const uint8_t scalar[32], uint8_t x[32],
                             uint8_t y[32]);

/* Whether (x, y) is a valid public point on P-256: both coordinates below the field prime and on
 * the curve. Returns FIRMWARE_CIPHER_OK, FIRMWARE_CIPHER_ERR_POINT when it is not, or
 * MBEDTLS_ERR_ECP_ALLOC_FAILED when the group cannot be loaded (out of memory). */
int32_t p256_check_point(const uint8_t x[32], const uint8_t y[32]);

/* ---- ECIES on P-256 ---- */

/* The PRESENT key of the shared point S = scalar * P: the low 16 bytes of S.x (little-endian)
 * as four 4-byte groups in reverse order, k[0..3] = x[12..15], ..., k[12..15] = x[0..3].
 *   scalar:        32-byte little-endian, 1 <= scalar < order
 *   point_x/y:     32-byte little-endian coordinates of a point on P-256
 *   present_key:   receives 16 bytes (a secret: wipe it after use)
 * Returns FIRMWARE_CIPHER_OK, or FIRMWARE_CIPHER_ERR_POINT (present_key untouched) when the
 * multiplication fails (FIRMWARE_CIPHER_ERR_ARGUMENT for a NULL pointer). The tool multiplies
 * d * Q; the device (and the image checker) firmware key * R. */
int32_t ecies_shared_key(const uint8_t scalar[32], const uint8_t point_x[32],
                         const uint8_t point_y[32], uint8_t present_key[16]);

/* ecies_shared_key with the multiplication on a chosen engine, the same statuses (unknown
 * engine: FIRMWARE_CIPHER_ERR_ARGUMENT). Both engines refuse the same scalars and points. */
int32_t ecies_shared_key_on(firmwareCipher_engine engine, const uint8_t scalar[32],
                            const uint8_t point_x[32], const uint8_t point_y[32],
                            uint8_t present_key[16]);

/* The worker behind firmwareCipher_ecies: the same arguments, with the output buffer's
 * capacity in and the block length out (L + 128) on success. On failure neither output nor
 * capacity is written. */
int32_t ecies_encrypt(const uint8_t *plaintext, uint32_t length, const uint8_t *header,
                      uint8_t *output, uint32_t *capacity, const uint8_t random[32],
                      const uint8_t recipient_x[32], const uint8_t recipient_y[32],
                      uint32_t counter_base);

/* The output block of ecies_encrypt from points the caller made (and checked) itself: R = (rx, ry)
 * = d * G and sx, the x coordinate of the shared point (a secret). The same block, capacity rules
 * and statuses as ecies_encrypt, with no P-256 work: the image builder multiplies on its run's
 * engine, has the points recomputed by a second library, and only then encrypts. */
int32_t ecies_assemble(const uint8_t *plaintext, uint32_t length, const uint8_t *header,
                       uint8_t *output, uint32_t *capacity, const uint8_t rx[32],
                       const uint8_t ry[32], const uint8_t sx[32], uint32_t counter_base);

/* ---- Body lengths the signature does not tell apart ---- */

/* The signature covers the ciphertext completed to whole words with encrypted information
 * header bytes and zero-padded to L (the body length rounded up to 16), not the body length.
 * Another image whose body ends elsewhere in the same last 16 bytes has the same signed data
 * when its ciphertext is our signed data up to its length, everything we signed past its last
 * word is zero, and the header bytes that complete its last word encrypt to what we signed there.
 * Such an image verifies too and decrypts to a shorter or longer firmware. Bit j of each mask
 * stands for a body of L - j bytes (0 <= j < 16); the own length is never set. */
typedef struct signed_data_siblings {
    uint16_t same;    /* that body length has exactly our signed data */
    uint16_t unknown; /* telling needs keystream bytes that were not given */
} signed_data_siblings;

/* body_len:          this image's body length, at least 1
 * ciphertext_tail:   the image's ciphertext from L - 16 to body_len
 * info_header:       the first 3 bytes of the information header
 * keystream:         the keystream from L - 16 on, keystream_bytes of it known (0 to 16; NULL
 *                    when 0). Without the keystream the encrypted header bytes that complete
 *                    the last word are unknown, and so is every sibling that depends on them. */
signed_data_siblings find_signed_data_siblings(uint32_t body_len, const uint8_t *ciphertext_tail,
                                               const uint8_t info_header[3],
                                               const uint8_t *keystream, uint32_t keystream_bytes);

/* ---- What a signature that does not verify is ---- */

/* For a signer's answer checked before it goes into an image: what the signature is under the
 * record's key, so that a refusal can say which mistake was made. */
typedef enum rsa_signature_kind {
    RSA_SIGNATURE_VALID = 0,          /* RSASSA-PSS (SHA-256, MGF1-SHA-256, salt 32) of hash */
    RSA_SIGNATURE_PKCS1_V15 = 1,      /* RSASSA-PKCS1-v1_5 with SHA-256, not PSS */
    RSA_SIGNATURE_PSS_OTHER_DATA = 2, /* RSASSA-PSS by this key over another digest: another
                                         device's, or another release's */
    RSA_SIGNATURE_PSS_OTHER_SALT = 3, /* RSASSA-PSS by this key with a salt that is not 32 bytes */
    RSA_SIGNATURE_NOT_THIS_KEY = 4,   /* none of these under this key: another key's signature,
                                         or no signature at all */
    RSA_SIGNATURE_UNUSABLE_KEY = 5    /* the record's n and e are no RSA public key */
} rsa_signature_kind;

/* hash: the SHA-256 the signature should cover; signature: 256 bytes, least significant first. */
rsa_signature_kind rsa_classify_signature(const rsa_device_pubkey *record, const uint8_t hash[32],
                                          const uint8_t signature[256]);

/* ---- Assembly buffer ----
 * An output block is assembled by appending its pieces to a buffer that never takes more than
 * COMBINE_BUF_BYTES. A combine_buffer is a view on storage its user owns; one belongs to one
 * thread at a time (nothing here is locked). The encryption assembles in the caller's output
 * block, so concurrent encryptions share no buffer. */

enum { COMBINE_BUF_BYTES = FIRMWARE_CIPHER_BUFFER_BYTES };

typedef struct combine_buffer {
    uint8_t *data;     /* capacity bytes of storage */
    uint32_t capacity; /* at most COMBINE_BUF_BYTES */
    uint32_t length;   /* bytes in use from data */
} combine_buffer;

/* 1 when bytes more fit buffer (its capacity and COMBINE_BUF_BYTES), else prints
 * "not enough space for combine" and returns 0. */
int combine_room(const combine_buffer *buffer, uint64_t bytes);

/* Appends first then second (either may be NULL: that piece is skipped, but its length still
 * counts in the room check). When the two lengths do not fit (combine_room), appends nothing.
 * Returns buffer->data. */
uint8_t *combine_to(combine_buffer *buffer, const uint8_t *first, uint32_t first_length,
                    const uint8_t *second, uint32_t second_length);

/* The process-wide buffer, for single-threaded callers of combine and combine_reset only. */
extern uint8_t combine_buf[COMBINE_BUF_BYTES];
extern uint32_t combine_len; /* bytes in use from the start of combine_buf */

/* Zeroes the whole of combine_buf and sets combine_len to 0. */
void combine_reset(void);

/* combine_to on combine_buf (capacity COMBINE_BUF_BYTES, combine_len in use). Returns
 * combine_buf. */
uint8_t *combine(const uint8_t *first, uint32_t first_length, const uint8_t *second,
                 uint32_t second_length);

/* ---- Device record ---- */

/* From the 256-byte little-endian odd modulus n: n0_inv = -n^-1 mod 2^32 and
 * rr = 2^4096 mod n (256 bytes, little-endian). Prints "const n: 0x%08x" with n0_inv. */
void rsa_montgomery_params(const uint8_t n[256], uint32_t *n0_inv, uint8_t rr[256]);

#ifdef __cplusplus
}
#endif

#endif
