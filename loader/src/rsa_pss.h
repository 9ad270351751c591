/* RSASSA-PSS verification with SHA-256, MGF1-SHA-256 and a 32-byte salt (RFC 8017, 8.1.2 and
 * 9.1.2) for the 2048-bit key record of the format, whose own n0_inv and rr drive the 32-bit
 * Montgomery arithmetic. Split in two for a loader that streams the message: the signature is
 * opened before the message is read, and the message digest is compared last. */
#ifndef QUORVEX_LOADER_RSA_PSS_H
#define QUORVEX_LOADER_RSA_PSS_H

#include <stdint.h>

#include "sha256.h"

#define LD_RSA_WORDS 64

typedef struct ld_rsa_scratch {
    uint32_t n[LD_RSA_WORDS];
    uint32_t a[LD_RSA_WORDS];
    uint32_t b[LD_RSA_WORDS];
    uint32_t c[LD_RSA_WORDS];
    uint32_t product[LD_RSA_WORDS + 2];
} ld_rsa_scratch;

typedef enum ld_record_check {
    LD_RECORD_OK,
    LD_RECORD_MODULUS,  /* n even or not of 2048 bits */
    LD_RECORD_EXPONENT, /* e even, below 3 or at least 2^24 */
    LD_RECORD_N0_INV,   /* n0_inv n != -1 mod 2^32 */
    LD_RECORD_RR        /* rr is not 2^4096 mod n */
} ld_record_check;

/* The record's own values against its modulus (record: the 520 bytes n, e, rr, n0_inv). */
ld_record_check ld_rsa_check_record(ld_rsa_scratch *s, const uint8_t *record);

/* The encoded message of signature (256 bytes, little-endian) under a record that passed the
 * check, unmasked: the hash H it carries and its salt. 0 when it is one, -1 when the signature
 * is not below n or the encoding is not PSS's. */
int ld_rsa_pss_open(ld_rsa_scratch *s, ld_sha256 *h, const uint8_t *record,
                    const uint8_t *signature, uint8_t hash[32], uint8_t salt[32]);

/* 0 when H = SHA-256(8 zero bytes, the message digest, the salt), else -1. */
int ld_rsa_pss_match(ld_sha256 *h, const uint8_t message_digest[32], const uint8_t hash[32],
                     const uint8_t salt[32]);

#endif
