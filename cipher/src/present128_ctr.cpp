// The counter-mode keystream over 32-bit words and the choice of its implementation.
#include <mbedtls/platform_util.h>

#include "cipher/building_blocks.h"

namespace {

void reference_ctr_xor(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                       uint8_t *out, uint32_t words) {
    uint8_t block[8] = {0};
    uint8_t result[8];
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t counter = counter_base + 4u * i;  // wraps modulo 2^32 by design
        for (int j = 0; j < 4; ++j) block[j] = static_cast<uint8_t>(counter >> (8 * j));
        present128_encrypt_block(key, block, result);
        for (int j = 0; j < 4; ++j) out[4 * i + j] = in[4 * i + j] ^ result[3 - j];
    }
    mbedtls_platform_zeroize(result, sizeof result);
}

}  // namespace

extern "C" int32_t present128_ctr_xor_with(present128_ctr_impl impl, const uint8_t key[16],
                                           uint32_t counter_base, const uint8_t *in, uint8_t *out,
                                           uint32_t words) {
    switch (impl) {
        case PRESENT128_CTR_AUTO:
        case PRESENT128_CTR_REFERENCE:
            reference_ctr_xor(key, counter_base, in, out, words);
            return 0;
        default:
            return -1;
    }
}

extern "C" void present128_ctr_xor(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                                   uint8_t *out, uint32_t words) {
    present128_ctr_xor_with(PRESENT128_CTR_AUTO, key, counter_base, in, out, words);
}
