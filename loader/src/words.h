/* Little-endian words and multi-word integers, least significant word first, as the format
 * stores every integer; and the wipe every secret leaves through. */
#ifndef QUORVEX_LOADER_WORDS_H
#define QUORVEX_LOADER_WORDS_H

#include <stddef.h>
#include <stdint.h>

uint32_t ld_load32(const uint8_t *p);
void ld_store32(uint8_t *p, uint32_t value);
/* words = the count words of count * 4 little-endian bytes, and back. */
void ld_words_from_bytes(uint32_t *words, const uint8_t *bytes, size_t count);
void ld_bytes_from_words(uint8_t *bytes, const uint32_t *words, size_t count);

/* Zeroes length bytes through a volatile pointer, so that no optimiser drops it. */
void ld_wipe(void *p, size_t length);

/* Multi-word arithmetic of count words, in time that depends on count only. */
uint32_t ld_add(uint32_t *r, const uint32_t *a, const uint32_t *b, size_t count); /* carry */
uint32_t ld_sub(uint32_t *r, const uint32_t *a, const uint32_t *b, size_t count); /* borrow */
/* r = a when mask is all ones, b when it is zero; r may be a or b. */
void ld_select(uint32_t *r, uint32_t mask, const uint32_t *a, const uint32_t *b, size_t count);
/* 1 when a < b, else 0. */
uint32_t ld_less(const uint32_t *a, const uint32_t *b, size_t count);
/* All ones when every word is zero, else zero. */
uint32_t ld_zero_mask(const uint32_t *a, size_t count);

/* r = a * b / 2^(32 count) mod m (Montgomery's product), with a, b < m, m odd, m0_inv =
 * -m^-1 mod 2^32. r must not overlap a or b; t is scratch of count + 2 words. */
void ld_mont_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m,
                 uint32_t m0_inv, size_t count, uint32_t *t);

#endif
