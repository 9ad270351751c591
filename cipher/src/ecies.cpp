// ECIES on P-256: the shared PRESENT key, the encryption of a firmware body and the layout of the
// block it produces (ciphertext, header copy, ephemeral point, zero trailer).
#include <cstdio>
#include <cstring>

#include <bytes/wipe.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "p256_internal.h"

namespace {

constexpr size_t kScalarBytes = FIRMWARE_CIPHER_SCALAR_BYTES;
constexpr uint32_t kPresentKeyBytes = 16;
constexpr uint32_t kPaddingBlockBytes = 16;  // the body is padded to L, a multiple of this

// The first, coarse capacity check refuses capacity - length < threshold - length % 16, that is
// a capacity below the length rounded down to 16 plus the threshold. The smallest block of such
// a length is that rounded length plus the block overhead, so a threshold of the overhead less
// 15 refuses only capacities a whole padding block or more short of the smallest block; any other
// capacity too small passes here and is refused by the exact check before assembly. Callers see
// where FIRMWARE_CIPHER_ERR_CAPACITY ends and FIRMWARE_CIPHER_ERR_OUTPUT_SPACE begins: 113 stays.
constexpr uint32_t kCoarseCapacityThreshold =
    FIRMWARE_CIPHER_BLOCK_OVERHEAD - (kPaddingBlockBytes - 1);
static_assert(kCoarseCapacityThreshold == 113, "the coarse check's threshold is fixed");

// The PRESENT key from S.x: its low 16 bytes as four 4-byte groups in reverse group order.
void present_key_of(const uint8_t sx[32], uint8_t present_key[16]) {
    for (uint32_t group = 0; group < 4; ++group) {
        std::memcpy(present_key + 4 * group, sx + 4 * (3 - group), 4);
    }
}

// The PRESENT key of k * P on the engine; FIRMWARE_CIPHER_ERR_POINT for a scalar outside the
// group, a point not on the curve or a failed multiplication (present_key untouched then).
int32_t shared_key(const firmwareCipher_engine_ops &points, const uint8_t k[32],
                   const uint8_t px[32], const uint8_t py[32], uint8_t present_key[16]) {
    if (p256_check_scalar(k) != FIRMWARE_CIPHER_OK) return FIRMWARE_CIPHER_ERR_POINT;
    // Every engine's library checks the point as it reads it: no check of our own is needed.
    uint8_t sx[kScalarBytes];
    const int32_t rc = points.shared_x(k, px, py, sx);
    if (rc == 0) present_key_of(sx, present_key);
    bytes::wipe(sx, sizeof sx);
    return rc == 0 ? FIRMWARE_CIPHER_OK : FIRMWARE_CIPHER_ERR_POINT;
}

// Lays the block out in block (sized for it), the keystream written straight from the plaintext
// into it, so that no body-sized working buffer or copy is needed. True when every piece was
// appended.
bool assemble(combine_buffer *block, const uint8_t key[16], uint32_t counter_base,
              const uint8_t *plaintext, uint32_t words, uint64_t padded_length,
              const uint8_t *header, const uint8_t rx[32], const uint8_t ry[32]) {
    static const uint8_t zeros[16] = {0};
    // The last word may take up to 3 bytes past the body: the caller provides them.
    const uint64_t word_bytes = 4ull * words;
    if (!combine_room(block, word_bytes)) return false;
    present128_ctr_xor(key, counter_base, plaintext, block->data + block->length, words);
    block->length += static_cast<uint32_t>(word_bytes);
    // Zeros from the last word to L, then the header, the ephemeral point and the zero trailer.
    combine_to(block, zeros, static_cast<uint32_t>(padded_length - word_bytes), header,
               FIRMWARE_CIPHER_HEADER_BYTES);
    combine_to(block, rx, kScalarBytes, ry, kScalarBytes);
    combine_to(block, zeros, FIRMWARE_CIPHER_ZERO_BYTES, nullptr, 0);
    return block->length == padded_length + FIRMWARE_CIPHER_BLOCK_OVERHEAD;
}

// The recipient as its public point Q, or as its private scalar k when the caller holds it. The
// shared point is then taken as k * R, the device's own way: k * R = k d G = d * Q, the same
// point, without the multiplication Q = k * G.
struct Recipient {
    const uint8_t *x;
    const uint8_t *y;
    const uint8_t *scalar;
};

// The PRESENT key of the shared point: d * Q, or k * R (R = (rx, ry) = d * G).
int32_t recipient_key(const firmwareCipher_engine_ops &points, const uint8_t d[32],
                      const Recipient &to, const uint8_t rx[32], const uint8_t ry[32],
                      uint8_t key[16]) {
    if (to.scalar == nullptr) return shared_key(points, d, to.x, to.y, key);
    return shared_key(points, to.scalar, rx, ry, key);
}

int32_t encrypt(const firmwareCipher_engine_ops *points, const uint8_t *plaintext, uint32_t length,
                const uint8_t *header, uint8_t *output, uint32_t *capacity,
                const uint8_t random[32], const Recipient &to, uint32_t counter_base);

// The coarse capacity check of every encryption entry: FIRMWARE_CIPHER_OK, or
// FIRMWARE_CIPHER_ERR_ARGUMENT / FIRMWARE_CIPHER_ERR_CAPACITY.
int32_t check_arguments(const uint8_t *plaintext, uint32_t length, const uint8_t *header,
                        const uint8_t *output, const uint32_t *capacity) {
    if (plaintext == nullptr || output == nullptr || length == 0 || capacity == nullptr ||
        *capacity == 0 || header == nullptr) {
        return FIRMWARE_CIPHER_ERR_ARGUMENT;
    }
    // 32-bit on purpose: when capacity < length the difference wraps and the check passes; the
    // exact check before assembly catches that case.
    if (*capacity - length < kCoarseCapacityThreshold - (length % kPaddingBlockBytes)) {
        return FIRMWARE_CIPHER_ERR_CAPACITY;
    }
    return FIRMWARE_CIPHER_OK;
}

// The block of the body under the PRESENT key, with R = (rx, ry), assembled straight in the
// caller's output once it is known to fit both the assembly limit and the output: nothing is
// written to output on failure, and concurrent calls share no buffer.
int32_t assemble_block(const uint8_t *plaintext, uint32_t length, const uint8_t *header,
                       uint8_t *output, uint32_t *capacity, const uint8_t rx[32],
                       const uint8_t ry[32], const uint8_t key[16], uint32_t counter_base) {
    // 64-bit: a length near 2^32 must not round up to zero.
    const uint64_t padded_length = (static_cast<uint64_t>(length) + 15u) & ~uint64_t{15};
    const uint32_t words = static_cast<uint32_t>((static_cast<uint64_t>(length) + 3u) / 4u);
    const uint64_t block_length = padded_length + FIRMWARE_CIPHER_BLOCK_OVERHEAD;
    const combine_buffer limit{nullptr, COMBINE_BUF_BYTES, 0};
    if (!combine_room(&limit, block_length)) return FIRMWARE_CIPHER_ERR_COMBINE;
    if (*capacity < block_length) {
        std::printf("not enough space for output!!!\n");
        std::fflush(stdout);
        return FIRMWARE_CIPHER_ERR_OUTPUT_SPACE;
    }
    combine_buffer block{output, static_cast<uint32_t>(block_length), 0};
    // Cannot fail: the block was sized above.
    if (!assemble(&block, key, counter_base, plaintext, words, padded_length, header, rx, ry))
        return FIRMWARE_CIPHER_ERR_COMBINE;
    *capacity = block.length;
    return FIRMWARE_CIPHER_OK;
}

}  // namespace

extern "C" int32_t ecies_shared_key_on(firmwareCipher_engine engine, const uint8_t scalar[32],
                                       const uint8_t point_x[32], const uint8_t point_y[32],
                                       uint8_t present_key[16]) {
    const firmwareCipher_engine_ops *points = firmwareCipher_engine_ops_of(engine);
    if (points == nullptr || scalar == nullptr || point_x == nullptr || point_y == nullptr ||
        present_key == nullptr) {
        return FIRMWARE_CIPHER_ERR_ARGUMENT;
    }
    return shared_key(*points, scalar, point_x, point_y, present_key);
}

extern "C" int32_t ecies_shared_key(const uint8_t scalar[32], const uint8_t point_x[32],
                                    const uint8_t point_y[32], uint8_t present_key[16]) {
    return ecies_shared_key_on(FIRMWARE_CIPHER_ENGINE_MBEDTLS, scalar, point_x, point_y,
                               present_key);
}

namespace {

int32_t encrypt(const firmwareCipher_engine_ops *points, const uint8_t *plaintext, uint32_t length,
                const uint8_t *header, uint8_t *output, uint32_t *capacity,
                const uint8_t random[32], const Recipient &to, uint32_t counter_base) {
    const bool recipient_given = to.scalar != nullptr || (to.x != nullptr && to.y != nullptr);
    if (points == nullptr || random == nullptr || !recipient_given)
        return FIRMWARE_CIPHER_ERR_ARGUMENT;
    int32_t status = check_arguments(plaintext, length, header, output, capacity);
    if (status != FIRMWARE_CIPHER_OK) return status;

    uint8_t rx[kScalarBytes];
    uint8_t ry[kScalarBytes];
    uint8_t key[kPresentKeyBytes];
    status = FIRMWARE_CIPHER_ERR_POINT;
    // R = d * G, the ephemeral public point.
    if (p256_check_scalar(random) == FIRMWARE_CIPHER_OK &&
        points->base_multiply(random, rx, ry) == 0) {
        status = FIRMWARE_CIPHER_OK;
    }
    if (status == FIRMWARE_CIPHER_OK) status = recipient_key(*points, random, to, rx, ry, key);
    if (status == FIRMWARE_CIPHER_OK)
        status =
            assemble_block(plaintext, length, header, output, capacity, rx, ry, key, counter_base);
    bytes::wipe(key, sizeof key);
    return status;
}

}  // namespace

extern "C" int32_t ecies_encrypt(const uint8_t *plaintext, uint32_t length, const uint8_t *header,
                                 uint8_t *output, uint32_t *capacity, const uint8_t random[32],
                                 const uint8_t recipient_x[32], const uint8_t recipient_y[32],
                                 uint32_t counter_base) {
    if (recipient_x == nullptr || recipient_y == nullptr) return FIRMWARE_CIPHER_ERR_ARGUMENT;
    return encrypt(&kMbedtlsEngine, plaintext, length, header, output, capacity, random,
                   Recipient{recipient_x, recipient_y, nullptr}, counter_base);
}

extern "C" int32_t firmwareCipher_ecies_on(firmwareCipher_engine engine, const uint8_t *plaintext,
                                           uint32_t length, const uint8_t *header, uint8_t *output,
                                           uint32_t *output_length, const uint8_t random[32],
                                           const uint8_t recipient_x[32],
                                           const uint8_t recipient_y[32], uint32_t counter_base) {
    if (output_length == nullptr) return FIRMWARE_CIPHER_ERR_ARGUMENT;
    uint32_t capacity = length + FIRMWARE_CIPHER_OUTPUT_SLACK;
    int32_t status = FIRMWARE_CIPHER_ERR_ARGUMENT;
    if (recipient_x != nullptr && recipient_y != nullptr) {
        status =
            encrypt(firmwareCipher_engine_ops_of(engine), plaintext, length, header, output,
                    &capacity, random, Recipient{recipient_x, recipient_y, nullptr}, counter_base);
    }
    *output_length = capacity;
    return status;
}

extern "C" int32_t firmwareCipher_ecies(const uint8_t *plaintext, uint32_t length,
                                        const uint8_t *header, uint8_t *output,
                                        uint32_t *output_length, const uint8_t random[32],
                                        const uint8_t recipient_x[32],
                                        const uint8_t recipient_y[32], uint32_t counter_base) {
    return firmwareCipher_ecies_on(FIRMWARE_CIPHER_ENGINE_MBEDTLS, plaintext, length, header,
                                   output, output_length, random, recipient_x, recipient_y,
                                   counter_base);
}

extern "C" int32_t firmwareCipher_ecies_for_key_on(
    firmwareCipher_engine engine, const uint8_t *plaintext, uint32_t length, const uint8_t *header,
    uint8_t *output, uint32_t *output_length, const uint8_t random[32],
    const uint8_t recipient_key[32], uint32_t counter_base) {
    if (output_length == nullptr) return FIRMWARE_CIPHER_ERR_ARGUMENT;
    uint32_t capacity = length + FIRMWARE_CIPHER_OUTPUT_SLACK;
    int32_t status = FIRMWARE_CIPHER_ERR_ARGUMENT;
    if (recipient_key != nullptr) {
        status =
            encrypt(firmwareCipher_engine_ops_of(engine), plaintext, length, header, output,
                    &capacity, random, Recipient{nullptr, nullptr, recipient_key}, counter_base);
    }
    *output_length = capacity;
    return status;
}

extern "C" int32_t firmwareCipher_ecies_for_key(const uint8_t *plaintext, uint32_t length,
                                                const uint8_t *header, uint8_t *output,
                                                uint32_t *output_length, const uint8_t random[32],
                                                const uint8_t recipient_key[32],
                                                uint32_t counter_base) {
    return firmwareCipher_ecies_for_key_on(FIRMWARE_CIPHER_ENGINE_MBEDTLS, plaintext, length,
                                           header, output, output_length, random, recipient_key,
                                           counter_base);
}

extern "C" int32_t ecies_assemble(const uint8_t *plaintext, uint32_t length, const uint8_t *header,
                                  uint8_t *output, uint32_t *capacity, const uint8_t rx[32],
                                  const uint8_t ry[32], const uint8_t sx[32],
                                  uint32_t counter_base) {
    if (rx == nullptr || ry == nullptr || sx == nullptr) return FIRMWARE_CIPHER_ERR_ARGUMENT;
    int32_t status = check_arguments(plaintext, length, header, output, capacity);
    if (status != FIRMWARE_CIPHER_OK) return status;
    uint8_t key[kPresentKeyBytes];
    present_key_of(sx, key);
    status = assemble_block(plaintext, length, header, output, capacity, rx, ry, key, counter_base);
    bytes::wipe(key, sizeof key);
    return status;
}
