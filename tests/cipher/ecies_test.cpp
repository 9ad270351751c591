// The firmware encryption: round trips through the device-side decryptor, the layout of the
// output block, the capacity and argument checks, invalid points and the assembly-buffer limit.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "ecies_reference.h"

namespace {

using quorvex_test::public_point;
using quorvex_test::reference_decrypt;

constexpr uint8_t kUntouched = 0xEE;
const std::string kOutputSpace = "not enough space for output!!!\n";

// The packager's default counter base.
constexpr uint32_t kCounterBase = 0x01000000;

// The P-256 group order n, little-endian (SEC 2, secp256r1).
const uint8_t kOrder[32] = {0x51, 0x25, 0x63, 0xFC, 0xC2, 0xCA, 0xB9, 0xF3, 0x84, 0x9E, 0x17,
                            0xA7, 0xAD, 0xFA, 0xE6, 0xBC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

uint32_t padded(uint32_t length) { return (length + 15u) & ~15u; }
uint32_t words(uint32_t length) { return (length + 3u) / 4u; }

// Scalars below the group order (top byte well under 0xFF), fixed so every run is the same.
struct EciesFixture : testing::Test {
    uint8_t random[32];
    uint8_t firmware_key[32];
    uint8_t qx[32], qy[32];
    uint8_t header[FIRMWARE_CIPHER_HEADER_BYTES];

    EciesFixture() {
        for (int i = 0; i < 32; ++i) {
            random[i] = static_cast<uint8_t>(7 * i + 3);
            firmware_key[i] = static_cast<uint8_t>(0xC5 ^ (13 * i));
        }
        random[31] = 0x3C;
        firmware_key[31] = 0x61;
        for (int i = 0; i < FIRMWARE_CIPHER_HEADER_BYTES; ++i)
            header[i] = static_cast<uint8_t>(0x80 + i);
        public_point(firmware_key, qx, qy);
    }

    // The body followed by the bytes the last word reads past it (known values 0xD0, 0xD1, ...).
    static std::vector<uint8_t> body(uint32_t length) {
        std::vector<uint8_t> plain(4 * words(length));
        for (uint32_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
        for (uint32_t i = length; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>(0xD0 + i - length);
        return plain;
    }

    int32_t encrypt(const std::vector<uint8_t> &plain, uint32_t length,
                    std::vector<uint8_t> &output, uint32_t &output_length,
                    uint32_t counter_base = kCounterBase) {
        output.assign(length + FIRMWARE_CIPHER_OUTPUT_SLACK, kUntouched);
        return firmwareCipher_ecies(plain.data(), length, header, output.data(), &output_length,
                                    random, qx, qy, counter_base);
    }
};

using EciesRoundTrip = EciesFixture;
using EciesFailure = EciesFixture;

TEST_F(EciesRoundTrip, DecryptsAndLaysOutTheBlock) {
    uint8_t rx[32], ry[32];
    public_point(random, rx, ry);
    for (uint32_t length : {1u, 3u, 4u, 15u, 16u, 17u, 100000u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::vector<uint8_t> plain = body(length);
        std::vector<uint8_t> out;
        uint32_t out_length = 0;
        ASSERT_EQ(encrypt(plain, length, out, out_length), FIRMWARE_CIPHER_OK);
        const uint32_t l = padded(length);
        const uint32_t w4 = 4 * words(length);
        ASSERT_EQ(out_length, l + FIRMWARE_CIPHER_BLOCK_OVERHEAD);
        EXPECT_EQ(combine_len, 0u);

        // All 4W bytes come back, including those read past the body.
        EXPECT_EQ(reference_decrypt(firmware_key, out.data() + l + 56, out.data() + l + 88,
                                    kCounterBase, out.data(), w4),
                  plain);
        EXPECT_TRUE(
            std::all_of(out.begin() + w4, out.begin() + l, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(std::memcmp(out.data() + l, header, sizeof header), 0);
        EXPECT_EQ(std::memcmp(out.data() + l + 56, rx, 32), 0);
        EXPECT_EQ(std::memcmp(out.data() + l + 88, ry, 32), 0);
        // The trailer the packager copies sits at output length - 72.
        EXPECT_EQ(out_length - FIRMWARE_CIPHER_TRAILER_BYTES, l + 56);
        EXPECT_TRUE(std::all_of(out.begin() + l + 120, out.begin() + l + 128,
                                [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(out.begin() + l + 128, out.end(),
                                [](uint8_t b) { return b == kUntouched; }));
    }
}

TEST_F(EciesRoundTrip, CounterWrapsModulo2To32) {
    // Counters FFFFFFF8, FFFFFFFC, 0, 4: the last two words must reuse the keystream of a run
    // from 0, so nothing carries into the counter block's upper four bytes.
    const uint32_t length = 16;
    const std::vector<uint8_t> zeros(16, 0);
    std::vector<uint8_t> wrapped, from_zero;
    uint32_t out_length = 0;
    ASSERT_EQ(encrypt(zeros, length, wrapped, out_length, 0xFFFFFFF8u), FIRMWARE_CIPHER_OK);
    ASSERT_EQ(encrypt(zeros, length, from_zero, out_length, 0), FIRMWARE_CIPHER_OK);
    EXPECT_EQ(std::memcmp(wrapped.data() + 8, from_zero.data(), 8), 0);
    EXPECT_NE(std::memcmp(wrapped.data(), from_zero.data(), 8), 0);

    const std::vector<uint8_t> plain = body(length);
    ASSERT_EQ(encrypt(plain, length, wrapped, out_length, 0xFFFFFFF8u), FIRMWARE_CIPHER_OK);
    EXPECT_EQ(reference_decrypt(firmware_key, wrapped.data() + 72, wrapped.data() + 104,
                                0xFFFFFFF8u, wrapped.data(), length),
              plain);
}

TEST_F(EciesRoundTrip, DeterministicAndHeaderOnlyTouchesItsCopy) {
    const uint32_t length = 37;
    const uint32_t l = padded(length);
    const std::vector<uint8_t> plain = body(length);
    std::vector<uint8_t> first, second, changed;
    uint32_t out_length = 0;
    ASSERT_EQ(encrypt(plain, length, first, out_length), FIRMWARE_CIPHER_OK);
    ASSERT_EQ(encrypt(plain, length, second, out_length), FIRMWARE_CIPHER_OK);
    EXPECT_EQ(first, second);

    for (uint8_t &b : header) b = static_cast<uint8_t>(~b);
    ASSERT_EQ(encrypt(plain, length, changed, out_length), FIRMWARE_CIPHER_OK);
    for (size_t i = 0; i < first.size(); ++i) {
        const bool in_header = i >= l && i < l + FIRMWARE_CIPHER_HEADER_BYTES;
        EXPECT_EQ(first[i] != changed[i], in_header) << "byte " << i;
    }
}

TEST_F(EciesRoundTrip, BothSidesDeriveTheSameKey) {
    uint8_t rx[32], ry[32];
    public_point(random, rx, ry);
    uint8_t tool_side[16], device_side[16], reference[16];
    ASSERT_EQ(ecies_shared_key(random, qx, qy, tool_side), FIRMWARE_CIPHER_OK);
    ASSERT_EQ(ecies_shared_key(firmware_key, rx, ry, device_side), FIRMWARE_CIPHER_OK);
    quorvex_test::reference_present_key(firmware_key, rx, ry, reference);
    EXPECT_EQ(std::memcmp(tool_side, device_side, 16), 0);
    EXPECT_EQ(std::memcmp(tool_side, reference, 16), 0);
}

// Given the recipient's scalar k instead of its point, the block is the same: k * R = d * Q.
TEST_F(EciesRoundTrip, RecipientScalarGivesTheBlockOfItsPoint) {
    for (uint32_t length : {1u, 4u, 17u, 4096u, 100003u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::vector<uint8_t> plain = body(length);
        std::vector<uint8_t> to_point, to_key(length + FIRMWARE_CIPHER_OUTPUT_SLACK, kUntouched);
        uint32_t point_length = 0, key_length = 0;
        ASSERT_EQ(encrypt(plain, length, to_point, point_length), FIRMWARE_CIPHER_OK);
        ASSERT_EQ(firmwareCipher_ecies_for_key(plain.data(), length, header, to_key.data(),
                                               &key_length, random, firmware_key, kCounterBase),
                  FIRMWARE_CIPHER_OK);
        EXPECT_EQ(key_length, point_length);
        EXPECT_EQ(to_key, to_point);  // the bytes past the block untouched in both
    }
}

TEST_F(EciesFailure, RefusedRecipientScalarsWriteNothing) {
    const std::vector<uint8_t> plain = body(16);
    const uint8_t zero[32] = {0};
    const struct {
        const char *name;
        const uint8_t *d;
        const uint8_t *k;
        int32_t status;
    } rows[] = {
        {"k = 0", random, zero, FIRMWARE_CIPHER_ERR_POINT},
        {"k = order", random, kOrder, FIRMWARE_CIPHER_ERR_POINT},
        {"no k", random, nullptr, FIRMWARE_CIPHER_ERR_ARGUMENT},
        {"d = 0", zero, firmware_key, FIRMWARE_CIPHER_ERR_POINT},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> out(16 + FIRMWARE_CIPHER_OUTPUT_SLACK, kUntouched);
        uint32_t out_length = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(firmwareCipher_ecies_for_key(plain.data(), 16, header, out.data(), &out_length,
                                               row.d, row.k, 0),
                  row.status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(out_length, 16u + FIRMWARE_CIPHER_OUTPUT_SLACK);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kUntouched; }));
    }
}

// ecies_encrypt directly: which capacity gives which status, and nothing written on failure.
struct CapacityCase {
    uint32_t length;
    uint32_t capacity;
    int32_t status;
};

const CapacityCase kCapacityCases[] = {
    {16, 0, FIRMWARE_CIPHER_ERR_ARGUMENT},
    {16, 128, FIRMWARE_CIPHER_ERR_CAPACITY},  // 128 - 16 = 112 < 113
    {16, 129, FIRMWARE_CIPHER_ERR_OUTPUT_SPACE},
    {16, 143, FIRMWARE_CIPHER_ERR_OUTPUT_SPACE},
    {16, 144, FIRMWARE_CIPHER_OK},
    {16, 15,
     FIRMWARE_CIPHER_ERR_OUTPUT_SPACE},      // capacity - length wraps: only the final check fails
    {1, 112, FIRMWARE_CIPHER_ERR_CAPACITY},  // threshold 113 - 1
    {1, 113, FIRMWARE_CIPHER_ERR_OUTPUT_SPACE},
    {1, 144, FIRMWARE_CIPHER_OK},
    {17, 159, FIRMWARE_CIPHER_ERR_OUTPUT_SPACE},
    {17, 160, FIRMWARE_CIPHER_OK},
};

class EciesCapacity : public EciesFixture, public testing::WithParamInterface<CapacityCase> {};

TEST_P(EciesCapacity, StatusAndUntouchedOutputs) {
    const CapacityCase &c = GetParam();
    const std::vector<uint8_t> plain = body(c.length);
    std::vector<uint8_t> out(256, kUntouched);
    uint32_t capacity = c.capacity;
    testing::internal::CaptureStdout();
    const int32_t status =
        ecies_encrypt(plain.data(), c.length, header, out.data(), &capacity, random, qx, qy, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed, c.status == FIRMWARE_CIPHER_ERR_OUTPUT_SPACE ? kOutputSpace : "");
    if (c.status == FIRMWARE_CIPHER_OK) {
        EXPECT_EQ(capacity, padded(c.length) + FIRMWARE_CIPHER_BLOCK_OVERHEAD);
    } else {
        EXPECT_EQ(capacity, c.capacity);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kUntouched; }));
    }
    EXPECT_EQ(combine_len, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EciesCapacity, testing::ValuesIn(kCapacityCases),
                         [](const testing::TestParamInfo<CapacityCase> &row) {
                             return "length" + std::to_string(row.param.length) + "_capacity" +
                                    std::to_string(row.param.capacity);
                         });

TEST_F(EciesFailure, EveryCapacityBelowTheBlockFailsWithTheMessage) {
    const std::vector<uint8_t> plain = body(16);
    for (uint32_t capacity = 129; capacity < 144; ++capacity) {
        std::vector<uint8_t> out(144, kUntouched);
        uint32_t cap = capacity;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ecies_encrypt(plain.data(), 16, header, out.data(), &cap, random, qx, qy, 0),
                  FIRMWARE_CIPHER_ERR_OUTPUT_SPACE);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kOutputSpace);
        EXPECT_EQ(cap, capacity);
    }
}

// firmwareCipher_ecies failures: status, output untouched, output length = length + 168.
TEST_F(EciesFailure, RefusedInputsWriteNothing) {
    const std::vector<uint8_t> plain = body(16);
    uint8_t d_zero[32] = {0};
    uint8_t d_order_plus_one[32];
    std::memcpy(d_order_plus_one, kOrder, 32);
    d_order_plus_one[0]++;
    uint8_t qy_off_curve[32];
    std::memcpy(qy_off_curve, qy, 32);
    qy_off_curve[0] ^= 1;

    struct Row {
        const char *name;
        const uint8_t *plaintext;
        uint32_t length;
        bool output_present;
        const uint8_t *d;
        const uint8_t *y;
        int32_t status;
    } rows[] = {
        {"length 0", plain.data(), 0, true, random, qy, FIRMWARE_CIPHER_ERR_ARGUMENT},
        {"no plaintext", nullptr, 16, true, random, qy, FIRMWARE_CIPHER_ERR_ARGUMENT},
        {"no output", plain.data(), 16, false, random, qy, FIRMWARE_CIPHER_ERR_ARGUMENT},
        {"no random", plain.data(), 16, true, nullptr, qy, FIRMWARE_CIPHER_ERR_ARGUMENT},
        {"d = 0", plain.data(), 16, true, d_zero, qy, FIRMWARE_CIPHER_ERR_POINT},
        {"d = order", plain.data(), 16, true, kOrder, qy, FIRMWARE_CIPHER_ERR_POINT},
        {"d = order + 1", plain.data(), 16, true, d_order_plus_one, qy, FIRMWARE_CIPHER_ERR_POINT},
        {"Q off the curve", plain.data(), 16, true, random, qy_off_curve,
         FIRMWARE_CIPHER_ERR_POINT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> out(16 + FIRMWARE_CIPHER_OUTPUT_SLACK, kUntouched);
        uint32_t out_length = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(firmwareCipher_ecies(row.plaintext, row.length, header,
                                       row.output_present ? out.data() : nullptr, &out_length,
                                       row.d, qx, row.y, 0),
                  row.status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(out_length, row.length + FIRMWARE_CIPHER_OUTPUT_SLACK);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kUntouched; }));
    }

    uint8_t key[16];
    std::memset(key, kUntouched, sizeof key);
    EXPECT_EQ(ecies_shared_key(d_zero, qx, qy, key), FIRMWARE_CIPHER_ERR_POINT);
    EXPECT_EQ(ecies_shared_key(random, qx, qy_off_curve, key), FIRMWARE_CIPHER_ERR_POINT);
    EXPECT_TRUE(std::all_of(key, key + 16, [](uint8_t b) { return b == kUntouched; }));
}

TEST_F(EciesFailure, BlockMustFitTheAssemblyBuffer) {
    // The largest body gives a block of exactly 1 MiB; one byte more rounds up past it.
    const std::vector<uint8_t> largest = body(FIRMWARE_CIPHER_MAX_LENGTH);
    std::vector<uint8_t> out;
    uint32_t out_length = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(encrypt(largest, FIRMWARE_CIPHER_MAX_LENGTH, out, out_length), FIRMWARE_CIPHER_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out_length, static_cast<uint32_t>(COMBINE_BUF_BYTES));

    const std::vector<uint8_t> too_long = body(FIRMWARE_CIPHER_MAX_LENGTH + 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(encrypt(too_long, FIRMWARE_CIPHER_MAX_LENGTH + 1, out, out_length),
              FIRMWARE_CIPHER_ERR_COMBINE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "not enough space for combine\n");
    EXPECT_EQ(out_length, FIRMWARE_CIPHER_MAX_LENGTH + 1 + FIRMWARE_CIPHER_OUTPUT_SLACK);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kUntouched; }));
    EXPECT_EQ(combine_len, 0u);
}

}  // namespace
