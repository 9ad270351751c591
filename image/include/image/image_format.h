/* The file formats the tool reads and writes, in one place. Every multi-byte value is
 * little-endian, big integers included (the signature is the byte-reverse of the standard
 * octet string).
 *
 * Plain firmware:  body (any length)  | info_header (48)
 * Secure image:    ciphertext (body_len bytes) | secure_header (904)
 * Signed data:     ciphertext extended to L = body_len rounded up to 16 | secure_header[0, 648)
 *                  (the extension: encrypted info-header bytes up to the next multiple of 4,
 *                  then zeros)
 *
 * The secure header stands on the cipher's output block (cipher/firmware_cipher.h): its first
 * 56 bytes are the header the block carries, the next 72 the block's trailer (R and the zero
 * bytes), then the device key record and the signature. The sizes the cipher owns are taken from
 * it; image/src/image_format.cpp checks with static_asserts that every offset here fits the
 * cipher's layout, so that a change to either that breaks the other does not compile. */
#ifndef QUORVEX_IMAGE_IMAGE_FORMAT_H
#define QUORVEX_IMAGE_IMAGE_FORMAT_H

#include <stdint.h>

#include <cipher/firmware_cipher.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* info_header, the last 48 bytes of a plain firmware image */
    INFO_HEADER_BYTES = 48,
    INFO_TAG_0 = 0,       /* 0x44 'D' */
    INFO_TAG_1 = 1,       /* 0x47 'G' */
    INFO_IMAGE_ADDR = 12, /* u32: the firmware's device address */
    INFO_TAG_0_VALUE = 0x44,
    INFO_TAG_1_VALUE = 0x47,

    /* secure_header, the last 904 bytes of a secure image */
    SECURE_HEADER_BYTES = 904,
    SH_INFO_HEADER = 0,        /* 48: info_header, unchanged */
    SH_MARKER = 48,            /* u32: SECURE_HEADER_MARKER */
    SH_FIXED_VALUE = 52,       /* u16: SECURE_HEADER_FIXED_VALUE */
    SH_PRODUCT_ID = 54,        /* u16: product id */
    SH_CIPHER_HEADER_END = 56, /* bytes [0, 56) travel inside the encryption's output block */
    SH_EPHEMERAL_X = 56,       /* 32: R.x */
    SH_EPHEMERAL_Y = 88,       /* 32: R.y */
    SH_ZERO = 120,             /* 8: zero bytes, ending the cipher block's trailer */
    SH_ZERO_BYTES = 8,
    SH_PUBKEY = 128,                       /* 520: rsa_device_pubkey */
    SH_PUBKEY_N = 128,                     /* 256 */
    SH_PUBKEY_E = 384,                     /* 4 */
    SH_PUBKEY_RR = 388,                    /* 256 */
    SH_PUBKEY_N0_INV = 644,                /* 4 */
    SH_SIGNATURE = 648,                    /* 256: RSASSA-PSS, least significant byte first */
    SH_SIGNED_BYTES = 648,                 /* the header bytes covered by the signature */
    SIGNATURE_BYTES = RSA_SIGNATURE_BYTES, /* 256 */

    /* image bytes added to a plain firmware: 904 - 48 = 856 */
    SECURE_IMAGE_GROWTH = SECURE_HEADER_BYTES - INFO_HEADER_BYTES,

    /* the largest body, 1048448 bytes: L + 128 must fit the cipher's 1 MiB assembly buffer */
    MAX_BODY_BYTES = FIRMWARE_CIPHER_MAX_LENGTH,

    /* the counter base and the default load address */
    DEFAULT_LOAD_ADDR = 0x01000000
};

#define SECURE_HEADER_MARKER 0xDEADBEEFu
/* The u16 after the marker: always 8. The loader checks it and the format gives it no other
 * meaning, so it is a constant of the format, not a count or a version to raise. */
#define SECURE_HEADER_FIXED_VALUE 8u

#ifdef __cplusplus
}
#endif

#endif
