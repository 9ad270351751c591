/* The device's half of the image format: a reference loader in freestanding C99 that checks a
 * secure image and decrypts its body, for a microcontroller that reads the image from flash in
 * pieces. It uses no heap, no floating point and nothing of the C library but memcpy, memset and
 * memcmp; its working memory is the caller's loader_context, LOADER_CONTEXT_BYTES long.
 *
 * It is a second implementation of the format, written from the format and the standards
 * (FIPS 180-4 SHA-256, the PRESENT paper, SEC 1 and FIPS 186 for P-256, RFC 8017 RSA-PSS) and
 * sharing no code with the tools' libraries: what the tools and this loader agree on is what
 * both read from the format, not a routine they have in common. Code that looks like cipher/'s
 * is so by design.
 *
 * Byte order as in every file of the format: little-endian, big integers included.
 *
 * A call sequence (the header is the image's last LOADER_HEADER_BYTES bytes):
 *   loader_begin(ctx, &config, image_len, header, &info);   header, pin, record, R, k * R
 *   loader_absorb(ctx, piece, n) ...                          the body_len ciphertext bytes
 *   loader_verify(ctx);                                        the signature
 *   loader_decrypt(ctx, piece, out, n) ...                     the same bytes again, decrypted
 *   loader_wipe(ctx);
 * Each call returns LOADER_OK or one refusal. After a refusal the context is wiped and refuses
 * every call but loader_wipe (LOADER_ERR_SEQUENCE). The image must not change between the
 * absorbing and the decrypting pass: a device that reads it from a flash another party can
 * write between the two copies it first to memory only it can write. */
#ifndef QUORVEX_LOADER_LOADER_H
#define QUORVEX_LOADER_LOADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The secure header at the end of an image; the signer's key record inside it. */
#define LOADER_HEADER_BYTES 904u
#define LOADER_RECORD_OFFSET 128u
#define LOADER_RECORD_BYTES 520u
/* The longest body the tools make. */
#define LOADER_MAX_BODY_BYTES 1048448u

/* The working memory of one image; do not rely on its layout. */
#define LOADER_CONTEXT_BYTES 2520u
typedef struct loader_context {
    uint64_t opaque[LOADER_CONTEXT_BYTES / 8];
} loader_context;

/* Each refusal has its own value, fixed once given. */
typedef enum loader_status {
    LOADER_OK = 0,
    LOADER_ERR_ARGUMENT = -1,         /* a NULL pointer */
    LOADER_ERR_SEQUENCE = -2,         /* a call out of order, or after a refusal */
    LOADER_ERR_LENGTH = -3,           /* no body, or a body longer than LOADER_MAX_BODY_BYTES */
    LOADER_ERR_INFO_TAG = -4,         /* the information header does not start with D G */
    LOADER_ERR_MARKER = -5,           /* not 0xDEADBEEF and the value 8 after the info header */
    LOADER_ERR_PRODUCT = -6,          /* another product id than the config's */
    LOADER_ERR_ZERO_BYTES = -7,       /* header bytes 120 to 127 not zero */
    LOADER_ERR_PLACEMENT = -8,        /* the body does not fit the config's slot */
    LOADER_ERR_PIN = -9,              /* the key record's SHA-256 is not the pinned digest */
    LOADER_ERR_RECORD_MODULUS = -10,  /* n not odd or not of 2048 bits */
    LOADER_ERR_RECORD_EXPONENT = -11, /* e even, below 3, or its fourth byte not zero */
    LOADER_ERR_RECORD_N0_INV = -12,   /* n0_inv * n is not -1 mod 2^32 */
    LOADER_ERR_RECORD_RR = -13,       /* rr is not 2^4096 mod n */
    LOADER_ERR_SIGNATURE_FORM = -14,  /* the signature is not below n or is no PSS encoding */
    LOADER_ERR_POINT_INFINITY = -15,  /* R is (0, 0), the point at infinity */
    LOADER_ERR_POINT_OFF_CURVE = -16, /* R is not a point of P-256 */
    LOADER_ERR_FIRMWARE_KEY = -17,    /* the firmware key is 0 or not below the group order */
    LOADER_ERR_BODY_LENGTH = -18,     /* more or fewer body bytes passed than the image holds */
    LOADER_ERR_SIGNATURE = -19        /* the signature is not over this image */
} loader_status;

/* What the device holds. Every pointer is the caller's and is not kept past loader_begin. */
typedef struct loader_config {
    const uint8_t *firmware_key;  /* 32 bytes, the device's P-256 scalar, little-endian */
    const uint8_t *record_sha256; /* 32 bytes, the pinned SHA-256 of the signer's key record */
    uint16_t product_id;          /* the one product id accepted */
    uint32_t base_addr;           /* the address the counter base counts from (--base_addr) */
    /* The body must lie in [base_addr, base_addr + slot_bytes): its counter base, image_addr -
     * base_addr mod 2^32, plus its length at most slot_bytes. */
    uint32_t slot_bytes;
} loader_config;

/* What loader_begin read from the header. */
typedef struct loader_image_info {
    uint32_t body_len;     /* bytes to pass to loader_absorb and to loader_decrypt */
    uint32_t image_addr;   /* the firmware's address on the device */
    uint32_t counter_base; /* image_addr - base_addr mod 2^32 */
    /* 0 to 3: the encrypted information-header bytes that complete the body's last word. Only
     * they tie the image to the firmware key: a wrong key passes the signature once in 2^(8 n),
     * and for 0 always, decrypting to garbage. */
    uint32_t key_bytes_signed;
} loader_image_info;

/* Checks the header: the sizes, the tag, the marker, the product id, the zero bytes, the
 * placement, the record against the pin and the record's own values, the signature's form, R,
 * and computes the shared key k * R. header: the image's last 904 bytes, copied. info: filled
 * on LOADER_OK. */
loader_status loader_begin(loader_context *ctx, const loader_config *config, uint32_t image_len,
                           const uint8_t header[LOADER_HEADER_BYTES], loader_image_info *info);

/* The body's ciphertext, in order, in pieces of any length (0 included). */
loader_status loader_absorb(loader_context *ctx, const uint8_t *piece, size_t length);

/* After all body_len bytes: the signature over the signed data. */
loader_status loader_verify(loader_context *ctx);

/* After loader_verify: the body's ciphertext again, in order, decrypted into out (length bytes;
 * out may be piece). The secrets are wiped once the last byte is out. */
loader_status loader_decrypt(loader_context *ctx, const uint8_t *piece, uint8_t *out,
                             size_t length);

/* The whole sequence over an image in memory: plain receives info->body_len bytes (it may be
 * image itself, decrypting in place). The context is wiped on return. */
loader_status loader_load(loader_context *ctx, const loader_config *config, const uint8_t *image,
                          uint32_t image_len, uint8_t *plain, loader_image_info *info);

/* Zeroes the whole context; it can then begin again. */
void loader_wipe(loader_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
