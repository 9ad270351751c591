/* The P-256 arithmetic of the device (FIPS 186-4 D.1.2.3; SEC 1 for the checks): whether R is a
 * point of the curve, and the x of k * R in time that does not depend on k. Scalars and
 * coordinates are 32-byte little-endian integers. */
#ifndef QUORVEX_LOADER_P256_H
#define QUORVEX_LOADER_P256_H

#include <stdint.h>

#define LD_P256_WORDS 8

typedef uint32_t ld_fe[LD_P256_WORDS];

/* A projective point (X : Y : Z), coordinates in Montgomery form. */
typedef struct ld_point {
    ld_fe x, y, z;
} ld_point;

/* Every value the multiplication holds; all of it secret, wiped by the caller. */
typedef struct ld_p256_scratch {
    ld_fe r2; /* 2^512 mod p, into Montgomery form */
    ld_fe b;  /* the curve's b, in Montgomery form */
    ld_fe k;  /* the scalar */
    ld_point ladder[2];
    ld_point base;
    ld_point sum; /* the addition's result before it is copied out */
    ld_fe t[5];   /* the addition's temporaries */
    ld_fe out;    /* a product or sum before it is copied to its place */
    uint32_t product[LD_P256_WORDS + 2];
} ld_p256_scratch;

typedef enum ld_point_check { LD_POINT_OK, LD_POINT_INFINITY, LD_POINT_OFF_CURVE } ld_point_check;

/* Whether (x, y) is a point of P-256: both below p and y^2 = x^3 - 3 x + b. (0, 0), the
 * format's point at infinity, is told apart. */
ld_point_check ld_p256_check_point(ld_p256_scratch *s, const uint8_t x[32], const uint8_t y[32]);

/* All ones when 1 <= k < n, the group order, else zero. */
uint32_t ld_p256_scalar_mask(ld_p256_scratch *s, const uint8_t k[32]);

/* out_x = the x of k * (x, y), for a point that ld_p256_check_point accepted and a scalar that
 * ld_p256_scalar_mask accepted. A Montgomery ladder over all 256 bits with the complete
 * addition of Renes, Costello and Batina (EUROCRYPT 2016, algorithm 4): no branch and no
 * memory index depends on k. */
void ld_p256_multiply_x(ld_p256_scratch *s, const uint8_t k[32], const uint8_t x[32],
                        const uint8_t y[32], uint8_t out_x[32]);

#endif
