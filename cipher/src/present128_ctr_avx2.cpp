// AVX2 bitsliced keystream: 256 counter blocks per pass, a plane being one 256-bit register.
//
// The pass layout follows the portable path (present128_ctr_bitsliced.cpp): passes aligned to
// the word index, so that index bits 8 and up are the same in every lane and come straight from
// the pass's start index. Only this file's functions use AVX2; the dispatcher calls them after
// checking the CPU.
#include "present128_ctr_internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

#include <bytes/wipe.h>

#define QUORVEX_AVX2 __attribute__((target("avx2")))

namespace {

constexpr unsigned kLanes = 256;
constexpr uint32_t kIndexMask = 0x3FFFFFFF;  // word index modulo 2^30

// Lane (q, b), bit b of 64-bit element q, carries index 8 (b mod 32) + 2 q + b / 32: after the
// output transposition the keystream words then come out in index order.
QUORVEX_AVX2 void counter_planes(uint32_t low_bits, uint32_t index, __m256i planes[64]) {
    const long long lane_bits[8] = {
        static_cast<long long>(0xFFFFFFFF00000000ull),
        0,
        0,
        static_cast<long long>(0xAAAAAAAAAAAAAAAAull),
        static_cast<long long>(0xCCCCCCCCCCCCCCCCull),
        static_cast<long long>(0xF0F0F0F0F0F0F0F0ull),
        static_cast<long long>(0xFF00FF00FF00FF00ull),
        static_cast<long long>(0xFFFF0000FFFF0000ull),
    };
    planes[0] = _mm256_set1_epi64x(-static_cast<long long>(low_bits & 1u));
    planes[1] = _mm256_set1_epi64x(-static_cast<long long>((low_bits >> 1) & 1u));
    for (unsigned q = 0; q < 30; ++q) {
        __m256i plane;
        if (q == 1) {
            plane = _mm256_set_epi64x(-1, 0, -1, 0);  // element q odd
        } else if (q == 2) {
            plane = _mm256_set_epi64x(-1, -1, 0, 0);  // element q >= 2
        } else if (q < 8) {
            plane = _mm256_set1_epi64x(lane_bits[q]);
        } else {
            plane = _mm256_set1_epi64x(-static_cast<long long>((index >> q) & 1u));
        }
        planes[2 + q] = plane;
    }
    for (unsigned p = 32; p < 64; ++p) planes[p] = _mm256_setzero_si256();
}

// As the portable round: key addition, S-box circuit, bit 4k + j to k + 16 j.
QUORVEX_AVX2 void sliced_round(const __m256i in[64], const uint64_t key[64], __m256i out[64]) {
#pragma GCC unroll 16
    for (unsigned k = 0; k < 16; ++k) {
        const __m256i x0 =
            _mm256_xor_si256(in[4 * k], _mm256_set1_epi64x(static_cast<long long>(key[4 * k])));
        const __m256i x1 = _mm256_xor_si256(
            in[4 * k + 1], _mm256_set1_epi64x(static_cast<long long>(key[4 * k + 1])));
        const __m256i x2 = _mm256_xor_si256(
            in[4 * k + 2], _mm256_set1_epi64x(static_cast<long long>(key[4 * k + 2])));
        const __m256i x3 = _mm256_xor_si256(
            in[4 * k + 3], _mm256_set1_epi64x(static_cast<long long>(key[4 * k + 3])));
        const __m256i a = _mm256_and_si256(x1, x2);
        const __m256i b = _mm256_xor_si256(x1, x2);
        const __m256i m = _mm256_and_si256(x0, _mm256_xor_si256(a, _mm256_and_si256(b, x3)));
        const __m256i t = _mm256_xor_si256(_mm256_xor_si256(x1, x3), a);
        const __m256i i = _mm256_xor_si256(x0, t);
        out[k] = _mm256_xor_si256(i, b);
        out[k + 16] = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_or_si256(x1, x3), _mm256_and_si256(x2, x3)), m);
        out[k + 32] = _mm256_xor_si256(_mm256_xor_si256(x2, _mm256_andnot_si256(x1, x3)),
                                       _mm256_xor_si256(m, _mm256_and_si256(x0, t)));
        out[k + 48] = _mm256_xor_si256(i, m);
    }
}

// Encrypts the pass; afterwards s[k] holds the low 32 bits of the results of words 8 k .. 8 k + 7
// of the pass, as eight 32-bit elements.
QUORVEX_AVX2 void encrypt_pass(const present128_sliced_keys &keys, __m256i state[2][64]) {
    for (unsigned r = 0; r < 31; ++r) sliced_round(state[r & 1], keys.mask[r], state[(r + 1) & 1]);
    __m256i *s = state[1];
    for (unsigned p = 0; p < 32; ++p) {
        s[p] = _mm256_xor_si256(s[p], _mm256_set1_epi64x(static_cast<long long>(keys.mask[31][p])));
    }
    // Per 64-bit element, two 32x32 bit transpositions at once (see the portable path).
    const long long masks[5] = {0x0000FFFF0000FFFFll, 0x00FF00FF00FF00FFll, 0x0F0F0F0F0F0F0F0Fll,
                                0x3333333333333333ll, 0x5555555555555555ll};
    for (unsigned stage = 0, width = 16; stage < 5; ++stage, width >>= 1) {
        const __m256i mask = _mm256_set1_epi64x(masks[stage]);
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(width));
        for (unsigned k = 0; k < 32; ++k) {
            if (k & width) continue;
            const __m256i t = _mm256_and_si256(
                _mm256_xor_si256(_mm256_srl_epi64(s[k], shift), s[k + width]), mask);
            s[k + width] = _mm256_xor_si256(s[k + width], t);
            s[k] = _mm256_xor_si256(s[k], _mm256_sll_epi64(t, shift));
        }
    }
}

QUORVEX_AVX2 void xor_full_pass(const __m256i s[32], const uint8_t *in, uint8_t *out) {
    // Keystream words go out most significant byte first.
    const __m256i reverse_words =
        _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                         4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (unsigned k = 0; k < 32; ++k) {
        const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * k));
        const __m256i stream = _mm256_shuffle_epi8(s[k], reverse_words);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * k),
                            _mm256_xor_si256(data, stream));
    }
}

QUORVEX_AVX2 void ctr_xor_avx2(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                               uint8_t *out, uint32_t words) {
    present128_sliced_keys keys;
    present128_slice_keys(key, &keys);
    __m256i state[2][64];
    uint32_t keystream[kLanes];

    const uint32_t low_bits = counter_base & 3u;
    uint32_t index = (counter_base >> 2) & ~(kLanes - 1);
    uint32_t first = (counter_base >> 2) & (kLanes - 1);  // lanes before the first word
    size_t done = 0;
    while (done < words) {
        const size_t count = std::min<size_t>(kLanes - first, words - done);
        counter_planes(low_bits, index, state[0]);
        encrypt_pass(keys, state);
        if (count == kLanes) {
            xor_full_pass(state[1], in + 4 * done, out + 4 * done);
        } else {
            for (unsigned k = 0; k < 32; ++k) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(keystream + 8 * k), state[1][k]);
            }
            present128_xor_keystream_words(keystream + first, in + 4 * done, out + 4 * done, count);
        }
        done += count;
        first = 0;
        index = (index + kLanes) & kIndexMask;
    }

    bytes::wipe(&keys, sizeof keys);
    bytes::wipe(state, sizeof state);
    bytes::wipe(keystream, sizeof keystream);
    _mm256_zeroall();  // no keystream left in the vector registers
}

}  // namespace

bool present128_ctr_xor_avx2(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                             uint8_t *out, uint32_t words) {
    ctr_xor_avx2(key, counter_base, in, out, words);
    return true;
}

#else

bool present128_ctr_xor_avx2(const uint8_t *, uint32_t, const uint8_t *, uint8_t *, uint32_t) {
    return false;
}

#endif
