#include "rsa_pss.h"

#include <string.h>

#include "words.h"

/* The record's layout (the format's key record). */
#define RECORD_N 0
#define RECORD_E 256
#define RECORD_RR 260
#define RECORD_N0_INV 516

#define EM_BYTES 256                      /* emLen for emBits = 2047 */
#define DB_BYTES (EM_BYTES - 32 - 1)      /* maskedDB: emLen - hLen - 1 */
#define PS_BYTES (EM_BYTES - 32 - 32 - 2) /* the zero padding before 0x01 */

/* Byte i of the big-endian octet string of the 2048-bit integer in words. */
static uint8_t octet(const uint32_t *words, unsigned i) {
    const unsigned from_low = EM_BYTES - 1 - i;
    return (uint8_t)(words[from_low / 4] >> (8 * (from_low % 4)));
}

static void mul(ld_rsa_scratch *s, uint32_t *r, const uint32_t *a, const uint32_t *b,
                uint32_t n0_inv) {
    ld_mont_mul(r, a, b, s->n, n0_inv, LD_RSA_WORDS, s->product);
}

ld_record_check ld_rsa_check_record(ld_rsa_scratch *s, const uint8_t *record) {
    const uint32_t e = ld_load32(record + RECORD_E);
    const uint32_t n0_inv = ld_load32(record + RECORD_N0_INV);
    ld_words_from_bytes(s->n, record + RECORD_N, LD_RSA_WORDS);
    if ((s->n[0] & 1u) == 0 || (s->n[LD_RSA_WORDS - 1] >> 31) == 0) return LD_RECORD_MODULUS;
    if ((e & 1u) == 0 || e < 3 || (e >> 24) != 0) return LD_RECORD_EXPONENT;
    if (n0_inv * s->n[0] != 0xFFFFFFFFu) return LD_RECORD_N0_INV;

    /* rr / 2^2048 mod n must be 2^2048 mod n, which is 2^2048 - n for a modulus of 2048 bits:
     * that value plus n is exactly 2^2048. */
    ld_words_from_bytes(s->a, record + RECORD_RR, LD_RSA_WORDS);
    if (!ld_less(s->a, s->n, LD_RSA_WORDS)) return LD_RECORD_RR;
    memset(s->b, 0, sizeof s->b);
    s->b[0] = 1;
    mul(s, s->c, s->a, s->b, n0_inv);
    if (ld_add(s->c, s->c, s->n, LD_RSA_WORDS) != 1 || ld_zero_mask(s->c, LD_RSA_WORDS) == 0) {
        return LD_RECORD_RR;
    }
    return LD_RECORD_OK;
}

/* s^e mod n, for a public e: with a = rr, s in Montgomery form is s rr / 2^2048; the square and
 * multiply runs in that form from e's top bit down, and a product with 1 leaves it. */
static const uint32_t *public_power(ld_rsa_scratch *s, const uint8_t *record) {
    const uint32_t e = ld_load32(record + RECORD_E);
    const uint32_t n0_inv = ld_load32(record + RECORD_N0_INV);
    uint32_t *base = s->b, *acc = s->c, *spare = s->a;
    int bit = 23;
    /* s->c holds the signature, s->a rr. */
    mul(s, base, s->c, s->a, n0_inv);
    while (((e >> bit) & 1u) == 0) --bit;
    memcpy(acc, base, sizeof s->b);
    for (--bit; bit >= 0; --bit) {
        uint32_t *swap;
        mul(s, spare, acc, acc, n0_inv);
        swap = acc, acc = spare, spare = swap;
        if ((e >> bit) & 1u) {
            mul(s, spare, acc, base, n0_inv);
            swap = acc, acc = spare, spare = swap;
        }
    }
    memset(base, 0, sizeof s->b);
    base[0] = 1;
    mul(s, spare, acc, base, n0_inv);
    return spare;
}

int ld_rsa_pss_open(ld_rsa_scratch *s, ld_sha256 *h, const uint8_t *record,
                    const uint8_t *signature, uint8_t hash[32], uint8_t salt[32]) {
    const uint32_t *em;
    uint8_t mask[32];
    uint8_t counter[4] = {0, 0, 0, 0};
    unsigned i;
    int bad = 0;
    ld_words_from_bytes(s->n, record + RECORD_N, LD_RSA_WORDS);
    ld_words_from_bytes(s->a, record + RECORD_RR, LD_RSA_WORDS);
    ld_words_from_bytes(s->c, signature, LD_RSA_WORDS);
    if (!ld_less(s->c, s->n, LD_RSA_WORDS)) return -1;
    em = public_power(s, record);

    /* EM = maskedDB (223) | H (32) | 0xbc; the one bit above emBits must be clear. */
    if (octet(em, EM_BYTES - 1) != 0xBC || (octet(em, 0) & 0x80) != 0) return -1;
    for (i = 0; i < 32; ++i) hash[i] = octet(em, DB_BYTES + i);
    /* DB = maskedDB ^ MGF1(H), a block of the mask at a time: PS zeros, 0x01, then the salt. */
    for (i = 0; i < DB_BYTES; ++i) {
        uint8_t db;
        if (i % 32 == 0) {
            ld_sha256_start(h);
            ld_sha256_update(h, hash, 32);
            counter[3] = (uint8_t)(i / 32);
            ld_sha256_update(h, counter, 4);
            ld_sha256_finish(h, mask);
        }
        db = (uint8_t)(octet(em, i) ^ mask[i % 32]);
        if (i == 0) db &= 0x7F;
        if (i < PS_BYTES) {
            bad |= db;
        } else if (i == PS_BYTES) {
            bad |= db ^ 0x01;
        } else {
            salt[i - PS_BYTES - 1] = db;
        }
    }
    return bad == 0 ? 0 : -1;
}

int ld_rsa_pss_match(ld_sha256 *h, const uint8_t message_digest[32], const uint8_t hash[32],
                     const uint8_t salt[32]) {
    static const uint8_t zeros[8] = {0};
    uint8_t expected[32];
    ld_sha256_start(h);
    ld_sha256_update(h, zeros, sizeof zeros);
    ld_sha256_update(h, message_digest, 32);
    ld_sha256_update(h, salt, 32);
    ld_sha256_finish(h, expected);
    return memcmp(expected, hash, 32) == 0 ? 0 : -1;
}
