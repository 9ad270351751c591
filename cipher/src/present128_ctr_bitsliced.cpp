// Portable bitsliced keystream: 64 counter blocks per pass, one block per bit of a uint64_t.
//
// Passes are aligned to the counter: a pass covers the 64 word indices n with the same n / 64,
// where counter = 4 n + (counter_base mod 4). The low six index bits then form fixed lane
// patterns and every higher counter bit is the same in all lanes, so the input needs no
// transposition, and the wrap at 2^32 (n wraps at 2^30, a multiple of 64) never splits a pass.
#include <algorithm>

#include <bytes/wipe.h>

#include "present128_ctr_internal.h"

namespace {

constexpr unsigned kLanes = 64;
constexpr uint32_t kIndexMask = 0x3FFFFFFF;  // word index modulo 2^30

// Lane b carries index 2 (b mod 32) + b / 32 so that the output transposition below leaves the
// keystream words in index order.
constexpr uint64_t kLaneIndexBit[6] = {
    0xFFFFFFFF00000000ull, 0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull,
    0xF0F0F0F0F0F0F0F0ull, 0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull,
};

// Planes of counter blocks 4 (index + lane) + low_bits, index a multiple of 64.
void counter_planes(uint32_t low_bits, uint32_t index, uint64_t planes[64]) {
    planes[0] = 0 - static_cast<uint64_t>(low_bits & 1u);
    planes[1] = 0 - static_cast<uint64_t>((low_bits >> 1) & 1u);
    for (unsigned q = 0; q < 30; ++q) {
        planes[2 + q] = q < 6 ? kLaneIndexBit[q] : 0 - static_cast<uint64_t>((index >> q) & 1u);
    }
    for (unsigned p = 32; p < 64; ++p) planes[p] = 0;
}

// Key addition, S-box layer and bit permutation (bit 4k + j moves to k + 16 j). The S-box is a
// 20-gate circuit worked out from the algebraic normal form of C56B90AD3EF84712; it leaves
// outputs 2 and 3 complemented (see present128_sliced_keys).
void sliced_round(const uint64_t in[64], const uint64_t key[64], uint64_t out[64]) {
#pragma GCC unroll 16  // about 10% faster than the rolled loop
    for (unsigned k = 0; k < 16; ++k) {
        const uint64_t x0 = in[4 * k] ^ key[4 * k];
        const uint64_t x1 = in[4 * k + 1] ^ key[4 * k + 1];
        const uint64_t x2 = in[4 * k + 2] ^ key[4 * k + 2];
        const uint64_t x3 = in[4 * k + 3] ^ key[4 * k + 3];
        const uint64_t a = x1 & x2;
        const uint64_t b = x1 ^ x2;
        const uint64_t m = x0 & (a ^ (b & x3));  // x0 and majority(x1, x2, x3)
        const uint64_t t = x1 ^ x3 ^ a;
        const uint64_t i = x0 ^ t;
        out[k] = i ^ b;
        out[k + 16] = (x1 | x3) ^ (x2 & x3) ^ m;
        out[k + 32] = x2 ^ (x3 & ~x1) ^ m ^ (x0 & t);
        out[k + 48] = i ^ m;
    }
}

// Encrypts the pass and leaves the low 32 bits of lane b's result in keystream[2 (b mod 32) +
// b / 32], i.e. in word-index order.
void encrypt_pass(const present128_sliced_keys &keys, uint64_t state[2][64],
                  uint32_t keystream[kLanes]) {
    for (unsigned r = 0; r < 31; ++r) sliced_round(state[r & 1], keys.mask[r], state[(r + 1) & 1]);
    uint64_t *s = state[1];
    for (unsigned p = 0; p < 32; ++p) s[p] ^= keys.mask[31][p];

    // Two 32x32 bit transpositions at once (low and high halves of each word): afterwards the
    // low half of s[k] is lane k's result, the high half lane 32 + k's.
    const uint64_t masks[5] = {0x0000FFFF0000FFFFull, 0x00FF00FF00FF00FFull, 0x0F0F0F0F0F0F0F0Full,
                               0x3333333333333333ull, 0x5555555555555555ull};
    for (unsigned stage = 0, width = 16; stage < 5; ++stage, width >>= 1) {
        for (unsigned k = 0; k < 32; ++k) {
            if (k & width) continue;
            const uint64_t t = ((s[k] >> width) ^ s[k + width]) & masks[stage];
            s[k + width] ^= t;
            s[k] ^= t << width;
        }
    }
    for (unsigned k = 0; k < 32; ++k) {
        keystream[2 * k] = static_cast<uint32_t>(s[k]);
        keystream[2 * k + 1] = static_cast<uint32_t>(s[k] >> 32);
    }
}

}  // namespace

void present128_ctr_xor_bitsliced(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                                  uint8_t *out, uint32_t words) {
    present128_sliced_keys keys;
    present128_slice_keys(key, &keys);
    uint64_t state[2][64];
    uint32_t keystream[kLanes];

    const uint32_t low_bits = counter_base & 3u;
    uint32_t index = (counter_base >> 2) & ~(kLanes - 1);
    uint32_t first = (counter_base >> 2) & (kLanes - 1);  // lanes before the first word
    size_t done = 0;
    while (done < words) {
        const size_t count = std::min<size_t>(kLanes - first, words - done);
        counter_planes(low_bits, index, state[0]);
        encrypt_pass(keys, state, keystream);
        present128_xor_keystream_words(keystream + first, in + 4 * done, out + 4 * done, count);
        done += count;
        first = 0;
        index = (index + kLanes) & kIndexMask;
    }

    bytes::wipe(&keys, sizeof keys);
    bytes::wipe(state, sizeof state);
    bytes::wipe(keystream, sizeof keystream);
}
