#include "words.h"

uint32_t ld_load32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void ld_store32(uint8_t *p, uint32_t value) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

void ld_words_from_bytes(uint32_t *words, const uint8_t *bytes, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i) words[i] = ld_load32(bytes + 4 * i);
}

void ld_bytes_from_words(uint8_t *bytes, const uint32_t *words, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i) ld_store32(bytes + 4 * i, words[i]);
}

void ld_wipe(void *p, size_t length) {
    volatile uint8_t *bytes = (volatile uint8_t *)p;
    while (length-- > 0) *bytes++ = 0;
}

uint32_t ld_add(uint32_t *r, const uint32_t *a, const uint32_t *b, size_t count) {
    uint64_t carry = 0;
    size_t i;
    for (i = 0; i < count; ++i) {
        carry += (uint64_t)a[i] + b[i];
        r[i] = (uint32_t)carry;
        carry >>= 32;
    }
    return (uint32_t)carry;
}

uint32_t ld_sub(uint32_t *r, const uint32_t *a, const uint32_t *b, size_t count) {
    uint32_t borrow = 0;
    size_t i;
    for (i = 0; i < count; ++i) {
        const uint64_t d = (uint64_t)a[i] - b[i] - borrow;
        r[i] = (uint32_t)d;
        borrow = (uint32_t)(d >> 63);
    }
    return borrow;
}

void ld_select(uint32_t *r, uint32_t mask, const uint32_t *a, const uint32_t *b, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

uint32_t ld_less(const uint32_t *a, const uint32_t *b, size_t count) {
    /* The borrow of a - b, without keeping the difference. */
    uint32_t borrow = 0;
    size_t i;
    for (i = 0; i < count; ++i) borrow = (uint32_t)(((uint64_t)a[i] - b[i] - borrow) >> 63);
    return borrow;
}

uint32_t ld_zero_mask(const uint32_t *a, size_t count) {
    uint32_t any = 0;
    size_t i;
    for (i = 0; i < count; ++i) any |= a[i];
    /* any | -any has its top bit set exactly when any is not zero. */
    return ((any | (0u - any)) >> 31) - 1u;
}

/* Coarsely integrated operand scanning: one row of a * b[i] added, then one multiple of m that
 * clears the low word and the shift by a word, so t stays count + 2 words long. */
void ld_mont_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m,
                 uint32_t m0_inv, size_t count, uint32_t *t) {
    size_t i, j;
    uint64_t acc;
    uint32_t q, borrow, keep;
    for (j = 0; j < count + 2; ++j) t[j] = 0;
    for (i = 0; i < count; ++i) {
        acc = 0;
        for (j = 0; j < count; ++j) {
            acc += (uint64_t)a[j] * b[i] + t[j];
            t[j] = (uint32_t)acc;
            acc >>= 32;
        }
        acc += t[count];
        t[count] = (uint32_t)acc;
        t[count + 1] = (uint32_t)(acc >> 32);

        q = t[0] * m0_inv;
        acc = ((uint64_t)q * m[0] + t[0]) >> 32;
        for (j = 1; j < count; ++j) {
            acc += (uint64_t)q * m[j] + t[j];
            t[j - 1] = (uint32_t)acc;
            acc >>= 32;
        }
        acc += t[count];
        t[count - 1] = (uint32_t)acc;
        t[count] = t[count + 1] + (uint32_t)(acc >> 32);
    }
    /* t < 2m: keep t - m unless that borrowed past t's top word. */
    borrow = ld_sub(r, t, m, count);
    keep = 0u - (borrow & (1u ^ t[count]));
    ld_select(r, keep, t, r, count);
}
