// The counter-mode keystream over 32-bit words and the choice of its implementation.
#include <bytes/byte_order.h>
#include <bytes/wipe.h>

#include "cipher/building_blocks.h"
#include "cpu_features.h"
#include "present128_ctr_internal.h"

namespace {

// Encrypts or decrypts 32-bit words by XOR with PRESENT-128 keystream, one cipher block per word,
// the counter rising by 4 each time. present128_ctr_xor asks for the automatic choice, and
// present128_ctr_xor_with settles it by CPU before checking the arguments and calling one path.
// The function here is the slow path, built on the single-block cipher.
void reference_ctr_xor(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                       uint8_t *out, uint32_t words) {
    uint8_t block[8] = {0};
    uint8_t result[8];
    for (size_t i = 0; i < words; ++i) {
        const uint32_t counter = counter_base + 4u * static_cast<uint32_t>(i);  // wraps by design
        bytes::store_u32(block, counter);
        present128_encrypt_block(key, block, result);
        // Only the first four result bytes are used, in reverse: for i = 2, out[8] takes result[3]
        // and out[11] takes result[0].
        for (int j = 0; j < 4; ++j) out[4 * i + j] = in[4 * i + j] ^ result[3 - j];
    }
    bytes::wipe(result, sizeof result);
}

}  // namespace

extern "C" int32_t present128_ctr_xor_with(present128_ctr_impl impl, const uint8_t key[16],
                                           uint32_t counter_base, const uint8_t *in, uint8_t *out,
                                           uint32_t words) {
    if (impl == PRESENT128_CTR_AUTO) {
        impl = cpu_has_avx2() ? PRESENT128_CTR_AVX2 : PRESENT128_CTR_PORTABLE;
    }
    const bool available = impl == PRESENT128_CTR_REFERENCE || impl == PRESENT128_CTR_PORTABLE ||
                           (impl == PRESENT128_CTR_AVX2 && cpu_has_avx2());
    if (!available) return FIRMWARE_CIPHER_ERR_ARGUMENT;
    // Tested before the pointers, so null buffers are accepted when there is nothing to do.
    if (words == 0) return FIRMWARE_CIPHER_OK;
    if (key == nullptr || in == nullptr || out == nullptr) return FIRMWARE_CIPHER_ERR_ARGUMENT;

    switch (impl) {
        case PRESENT128_CTR_REFERENCE:
            reference_ctr_xor(key, counter_base, in, out, words);
            return FIRMWARE_CIPHER_OK;
        case PRESENT128_CTR_PORTABLE:
            present128_ctr_xor_bitsliced(key, counter_base, in, out, words);
            return FIRMWARE_CIPHER_OK;
        // Only AVX2 gets here, as the availability test has turned away other values.
        default:
            return present128_ctr_xor_avx2(key, counter_base, in, out, words)
                       ? FIRMWARE_CIPHER_OK
                       : FIRMWARE_CIPHER_ERR_ARGUMENT;
    }
}

extern "C" void present128_ctr_xor(const uint8_t key[16], uint32_t counter_base, const uint8_t *in,
                                   uint8_t *out, uint32_t words) {
    present128_ctr_xor_with(PRESENT128_CTR_AUTO, key, counter_base, in, out, words);
}
