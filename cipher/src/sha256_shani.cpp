// SHA-256 (FIPS 180-4) with SHA256RNDS2 / SHA256MSG1 / SHA256MSG2. Only these functions use the
// extensions; the dispatcher calls them after checking the CPU.
#include "sha256_shani.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <bytes/wipe.h>

#define QUORVEX_SHANI __attribute__((target("sha,sse4.1,ssse3")))

namespace {

alignas(16) const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// SHA256RNDS2 keeps the working variables as two registers, A B E F and C D G H (A, C in the
// top element).
struct shani_state {
    __m128i abef;
    __m128i cdgh;
};

// Four rounds from the message words w = W(4g) .. W(4g + 3). SHA256RNDS2 does two rounds; the
// old A B E F becomes the new C D G H.
QUORVEX_SHANI inline __attribute__((always_inline)) void four_rounds(__m128i &abef, __m128i &cdgh,
                                                                     __m128i w, int g) {
    __m128i wk = _mm_add_epi32(
        w, _mm_load_si128(reinterpret_cast<const __m128i *>(kRoundConstants + 4 * g)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    wk = _mm_shuffle_epi32(wk, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
}

// W(t) = s1(W(t-2)) + W(t-7) + s0(W(t-15)) + W(t-16) for the four words after w3: MSG1 adds the
// s0 terms to w0, the W(t-7) words straddle w2 and w3, MSG2 adds the s1 terms.
QUORVEX_SHANI inline __attribute__((always_inline)) __m128i next_words(__m128i w0, __m128i w1,
                                                                       __m128i w2, __m128i w3) {
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(partial, w3);
}

// Compresses count 64-byte blocks.
QUORVEX_SHANI void compress(shani_state *state, const uint8_t *blocks, size_t count) {
    // Message words are big-endian.
    const __m128i reverse_words =
        _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m128i abef = state->abef;
    __m128i cdgh = state->cdgh;
    for (size_t n = 0; n < count; ++n, blocks += 64) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        const __m128i *words = reinterpret_cast<const __m128i *>(blocks);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(words), reverse_words);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(words + 1), reverse_words);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(words + 2), reverse_words);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(words + 3), reverse_words);
        four_rounds(abef, cdgh, w0, 0);
        four_rounds(abef, cdgh, w1, 1);
        four_rounds(abef, cdgh, w2, 2);
        four_rounds(abef, cdgh, w3, 3);
        for (int g = 4; g < 16; g += 4) {
            w0 = next_words(w0, w1, w2, w3);
            four_rounds(abef, cdgh, w0, g);
            w1 = next_words(w1, w2, w3, w0);
            four_rounds(abef, cdgh, w1, g + 1);
            w2 = next_words(w2, w3, w0, w1);
            four_rounds(abef, cdgh, w2, g + 2);
            w3 = next_words(w3, w0, w1, w2);
            four_rounds(abef, cdgh, w3, g + 3);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    state->abef = abef;
    state->cdgh = cdgh;
}

// H0..H7 to and from the two registers.
QUORVEX_SHANI void compress_words(uint32_t h[8], const uint8_t *blocks, size_t count) {
    shani_state state{_mm_set_epi32(static_cast<int>(h[0]), static_cast<int>(h[1]),
                                    static_cast<int>(h[4]), static_cast<int>(h[5])),
                      _mm_set_epi32(static_cast<int>(h[2]), static_cast<int>(h[3]),
                                    static_cast<int>(h[6]), static_cast<int>(h[7]))};
    compress(&state, blocks, count);
    h[0] = static_cast<uint32_t>(_mm_extract_epi32(state.abef, 3));
    h[1] = static_cast<uint32_t>(_mm_extract_epi32(state.abef, 2));
    h[2] = static_cast<uint32_t>(_mm_extract_epi32(state.cdgh, 3));
    h[3] = static_cast<uint32_t>(_mm_extract_epi32(state.cdgh, 2));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(state.abef, 1));
    h[5] = static_cast<uint32_t>(_mm_extract_epi32(state.abef, 0));
    h[6] = static_cast<uint32_t>(_mm_extract_epi32(state.cdgh, 1));
    h[7] = static_cast<uint32_t>(_mm_extract_epi32(state.cdgh, 0));
    bytes::wipe(&state, sizeof state);
}

}  // namespace

bool sha256_shani_compress(uint32_t state[8], const uint8_t *blocks, size_t count) {
    compress_words(state, blocks, count);
    return true;
}

#else

bool sha256_shani_compress(uint32_t *, const uint8_t *, size_t) { return false; }

#endif
