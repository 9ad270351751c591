#include "p256.h"

#include <string.h>

#include "words.h"

/* FIPS 186-4, D.1.2.3, least significant word first. */
static const ld_fe p256_p = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
                             0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF};
static const ld_fe p256_n = {0xFC632551, 0xF3B9CAC2, 0xA7179E84, 0xBCE6FAAD,
                             0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF};
static const ld_fe p256_b = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0,
                             0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};
static const ld_fe fe_one = {1, 0, 0, 0, 0, 0, 0, 0};
/* p = -1 mod 2^32, so -p^-1 mod 2^32 is 1. */
#define P256_P0_INV 1u

static void fe_copy(uint32_t *r, const uint32_t *a) { memcpy(r, a, sizeof(ld_fe)); }

/* r = a b / 2^256 mod p; r may be a or b. */
static void fe_mul(ld_p256_scratch *s, uint32_t *r, const uint32_t *a, const uint32_t *b) {
    ld_mont_mul(s->out, a, b, p256_p, P256_P0_INV, LD_P256_WORDS, s->product);
    fe_copy(r, s->out);
}

/* r = a + b mod p, for a, b < p. */
static void fe_add(ld_p256_scratch *s, uint32_t *r, const uint32_t *a, const uint32_t *b) {
    const uint32_t carry = ld_add(r, a, b, LD_P256_WORDS);
    const uint32_t borrow = ld_sub(s->out, r, p256_p, LD_P256_WORDS);
    ld_select(r, 0u - (carry | (borrow ^ 1u)), s->out, r, LD_P256_WORDS);
}

/* r = a - b mod p, for a, b < p. */
static void fe_sub(ld_p256_scratch *s, uint32_t *r, const uint32_t *a, const uint32_t *b) {
    const uint32_t borrow = ld_sub(r, a, b, LD_P256_WORDS);
    ld_add(s->out, r, p256_p, LD_P256_WORDS);
    ld_select(r, 0u - borrow, s->out, r, LD_P256_WORDS);
}

/* The Montgomery constants: R mod p = 2^256 - p doubled 256 times is 2^512 mod p; b in
 * Montgomery form. */
static void set_constants(ld_p256_scratch *s) {
    static const ld_fe zero = {0};
    unsigned i;
    ld_sub(s->r2, zero, p256_p, LD_P256_WORDS);
    for (i = 0; i < 256; ++i) fe_add(s, s->r2, s->r2, s->r2);
    fe_mul(s, s->b, p256_b, s->r2);
}

/* Montgomery form of the coordinates of (x, y), each below p, with z = 1. */
static void load_point(ld_p256_scratch *s, ld_point *point, const uint8_t x[32],
                       const uint8_t y[32]) {
    ld_words_from_bytes(point->x, x, LD_P256_WORDS);
    ld_words_from_bytes(point->y, y, LD_P256_WORDS);
    fe_mul(s, point->x, point->x, s->r2);
    fe_mul(s, point->y, point->y, s->r2);
    fe_mul(s, point->z, fe_one, s->r2);
}

ld_point_check ld_p256_check_point(ld_p256_scratch *s, const uint8_t x[32], const uint8_t y[32]) {
    uint32_t *const rhs = s->t[0], *const lhs = s->t[1];
    ld_point_check result = LD_POINT_OFF_CURVE;
    ld_words_from_bytes(s->base.x, x, LD_P256_WORDS);
    ld_words_from_bytes(s->base.y, y, LD_P256_WORDS);
    if ((ld_zero_mask(s->base.x, LD_P256_WORDS) & ld_zero_mask(s->base.y, LD_P256_WORDS)) != 0) {
        return LD_POINT_INFINITY;
    }
    if (ld_less(s->base.x, p256_p, LD_P256_WORDS) && ld_less(s->base.y, p256_p, LD_P256_WORDS)) {
        set_constants(s);
        load_point(s, &s->base, x, y);
        fe_mul(s, rhs, s->base.x, s->base.x);
        fe_mul(s, rhs, rhs, s->base.x);
        fe_sub(s, rhs, rhs, s->base.x);
        fe_sub(s, rhs, rhs, s->base.x);
        fe_sub(s, rhs, rhs, s->base.x);
        fe_add(s, rhs, rhs, s->b);
        fe_mul(s, lhs, s->base.y, s->base.y);
        if (memcmp(lhs, rhs, sizeof(ld_fe)) == 0) result = LD_POINT_OK;
    }
    return result;
}

uint32_t ld_p256_scalar_mask(ld_p256_scratch *s, const uint8_t k[32]) {
    uint32_t mask;
    ld_words_from_bytes(s->k, k, LD_P256_WORDS);
    mask = (0u - ld_less(s->k, p256_n, LD_P256_WORDS)) & ~ld_zero_mask(s->k, LD_P256_WORDS);
    ld_wipe(s->k, sizeof s->k);
    return mask;
}

/* s->sum = p + q with the complete formulas for a = -3: right for doubling and for the point
 * at infinity too, so the ladder needs no special case. p and q may be the same point. */
static void point_add(ld_p256_scratch *s, const ld_point *p, const ld_point *q) {
    uint32_t *const t0 = s->t[0], *const t1 = s->t[1], *const t2 = s->t[2], *const t3 = s->t[3],
                    *const t4 = s->t[4];
    uint32_t *const x3 = s->sum.x, *const y3 = s->sum.y, *const z3 = s->sum.z;
    fe_mul(s, t0, p->x, q->x);
    fe_mul(s, t1, p->y, q->y);
    fe_mul(s, t2, p->z, q->z);
    fe_add(s, t3, p->x, p->y);
    fe_add(s, t4, q->x, q->y);
    fe_mul(s, t3, t3, t4);
    fe_add(s, t4, t0, t1);
    fe_sub(s, t3, t3, t4);
    fe_add(s, t4, p->y, p->z);
    fe_add(s, x3, q->y, q->z);
    fe_mul(s, t4, t4, x3);
    fe_add(s, x3, t1, t2);
    fe_sub(s, t4, t4, x3);
    fe_add(s, x3, p->x, p->z);
    fe_add(s, y3, q->x, q->z);
    fe_mul(s, x3, x3, y3);
    fe_add(s, y3, t0, t2);
    fe_sub(s, y3, x3, y3);
    fe_mul(s, z3, s->b, t2);
    fe_sub(s, x3, y3, z3);
    fe_add(s, z3, x3, x3);
    fe_add(s, x3, x3, z3);
    fe_sub(s, z3, t1, x3);
    fe_add(s, x3, t1, x3);
    fe_mul(s, y3, s->b, y3);
    fe_add(s, t1, t2, t2);
    fe_add(s, t2, t1, t2);
    fe_sub(s, y3, y3, t2);
    fe_sub(s, y3, y3, t0);
    fe_add(s, t1, y3, y3);
    fe_add(s, y3, t1, y3);
    fe_add(s, t1, t0, t0);
    fe_add(s, t0, t1, t0);
    fe_sub(s, t0, t0, t2);
    fe_mul(s, t1, t4, y3);
    fe_mul(s, t2, t0, y3);
    fe_mul(s, y3, x3, z3);
    fe_add(s, y3, y3, t2);
    fe_mul(s, x3, t3, x3);
    fe_sub(s, x3, x3, t1);
    fe_mul(s, z3, t4, z3);
    fe_mul(s, t1, t3, t0);
    fe_add(s, z3, z3, t1);
}

/* Swaps a and b when mask is all ones, leaves them when it is zero. */
static void point_swap(ld_point *a, ld_point *b, uint32_t mask) {
    uint32_t *const wa = a->x, *const wb = b->x;
    size_t i;
    for (i = 0; i < 3 * LD_P256_WORDS; ++i) {
        const uint32_t d = mask & (wa[i] ^ wb[i]);
        wa[i] ^= d;
        wb[i] ^= d;
    }
}

void ld_p256_multiply_x(ld_p256_scratch *s, const uint8_t k[32], const uint8_t x[32],
                        const uint8_t y[32], uint8_t out_x[32]) {
    ld_point *const r0 = &s->ladder[0], *const r1 = &s->ladder[1];
    uint32_t *const inverse = s->t[0];
    uint32_t previous = 0;
    int i;
    set_constants(s);
    load_point(s, &s->base, x, y);
    ld_words_from_bytes(s->k, k, LD_P256_WORDS);

    /* r0 = the point at infinity (0 : 1 : 0), r1 = the base; invariant r1 - r0 = the base. */
    memset(r0, 0, sizeof *r0);
    fe_copy(r0->y, s->base.z);
    *r1 = s->base;
    for (i = 255; i >= 0; --i) {
        const uint32_t bit = (s->k[i / 32] >> (i % 32)) & 1u;
        point_swap(r0, r1, 0u - (bit ^ previous));
        previous = bit;
        point_add(s, r0, r1);
        *r1 = s->sum;
        point_add(s, r0, r0);
        *r0 = s->sum;
    }
    point_swap(r0, r1, 0u - previous);

    /* x = X / Z, Z inverted as Z^(p - 2): the exponent is public, so its bits may branch. */
    fe_copy(inverse, s->base.z);
    for (i = 255; i >= 0; --i) {
        const uint32_t exponent_word = i / 32 == 0 ? p256_p[0] - 2 : p256_p[i / 32];
        fe_mul(s, inverse, inverse, inverse);
        if ((exponent_word >> (i % 32)) & 1u) fe_mul(s, inverse, inverse, r0->z);
    }
    fe_mul(s, r0->x, r0->x, inverse);
    fe_mul(s, r0->x, r0->x, fe_one);
    ld_bytes_from_words(out_x, r0->x, LD_P256_WORDS);
}
