// The P-256 helpers: a private scalar's validity, its public point and a public point's validity,
// against the curve's published values and against mbedTLS used directly.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/ecp.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "cipher_engines.h"
#include "ecies_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using quorvex_test::from_be_hex;

// P-256 domain parameters, FIPS 186-4 appendix D.1.2.3.
const Bytes kGx = from_be_hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
// The coordinates are held least significant byte first, the order subtract() works in, so kGy[0]
// is 0xf5, the last byte of the hex text.
const Bytes kGy = from_be_hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
// Keep these constants above kBaseMultiples: dynamic initialisation within a file runs in order of
// definition, and that table computes n - 1 and p - Gy from them.
const Bytes kOrder = quorvex_test::p256_order();
const Bytes kPrime =
    from_be_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");

Bytes subtract(const Bytes &a, const Bytes &b)  // a - b, little-endian, a >= b
{
    Bytes out(a.size());
    int borrow = 0;
    // The length comes from a alone, so b must have at least as many bytes. A borrow left after
    // the last byte is dropped, which is why a must not be smaller than b.
    for (size_t i = 0; i < a.size(); ++i) {
        // v lies between -256 and 255. For the lowest byte of p - Gy it is 0xff - 0xf5 = 0x0a with
        // no borrow; 0x00 - 0x01 would give -1, stored as 255 with a borrow of 1 for the next
        // byte.
        int v = a[i] - b[i] - borrow;
        borrow = v < 0;
        out[i] = static_cast<uint8_t>(v + 256 * borrow);
    }
    return out;
}

Bytes small(uint8_t value) {
    Bytes bytes(32, 0);
    bytes[0] = value;
    return bytes;
}

// mbedTLS's own reading of a private scalar, as an independent judge.
bool mbedtls_valid_scalar(const Bytes &scalar) {
    // Both objects are initialised before anything can fail, so the two frees below are valid even
    // when the chain of calls stops early.
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    // A failed load or read also counts as "not valid". The last call does the judging: it accepts
    // 1 <= d < n on this curve.
    const bool valid = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                       mbedtls_mpi_read_binary_le(&d, scalar.data(), scalar.size()) == 0 &&
                       mbedtls_ecp_check_privkey(&group, &d) == 0;
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
    return valid;
}

// Each engine's multiplication and its refusals.
class P256PublicPoint : public testing::TestWithParam<firmwareCipher_engine> {
  protected:
    int32_t multiply(const Bytes &scalar, uint8_t *x, uint8_t *y) {
        return p256_public_point_on(GetParam(), scalar.data(), x, y);
    }
};

// Scalars whose multiples of G are known without the code under test.
struct BaseMultiple {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    const char *source;
    Bytes scalar;
    Bytes x, y;
};

// The rows sit at both ends of the valid range. Negating a point keeps x and turns y into p - y,
// so both rows expect Gx.
const BaseMultiple kBaseMultiples[] = {
    {"one", "1 G = G, FIPS 186-4 appendix D.1.2.3", small(1), kGx, kGy},
    {"order_minus_one", "(n - 1) G = -G = (Gx, p - Gy), from G and p of FIPS 186-4 D.1.2.3",
     subtract(kOrder, small(1)), kGx, subtract(kPrime, kGy)},
};

// Has to stay in the namespace of BaseMultiple, because googletest finds it by argument-dependent
// lookup; without it a failure would print the row's raw bytes.
void PrintTo(const BaseMultiple &row, std::ostream *os) { *os << row.name; }

class P256KnownMultiple
    : public testing::TestWithParam<std::tuple<firmwareCipher_engine, BaseMultiple>> {};

TEST_P(P256KnownMultiple, IsTheKnownPoint) {
    const auto &[engine, row] = GetParam();
    SCOPED_TRACE(row.source);
    Bytes x(32), y(32);
    ASSERT_EQ(p256_public_point_on(engine, row.scalar.data(), x.data(), y.data()),
              FIRMWARE_CIPHER_OK);
    EXPECT_EQ(x, row.x);
    EXPECT_EQ(y, row.y);
}

// Combine pairs every engine with every row, and the label joins both parts so that each pair has
// its own name.
INSTANTIATE_TEST_SUITE_P(
    Vectors, P256KnownMultiple,
    testing::Combine(quorvex_test::kPointEngines, testing::ValuesIn(kBaseMultiples)),
    [](const testing::TestParamInfo<std::tuple<firmwareCipher_engine, BaseMultiple>> &row) {
        return quorvex_test::engine_label(std::get<0>(row.param)) + "_" +
               std::get<1>(row.param).name;
    });

// Random scalars: computed by the independent model in tests/support/ecies_reference.h.
TEST_P(P256PublicPoint, AgreesWithTheModelOnRandomScalars) {
    Bytes x(32), y(32);
    // The fixed seed gives every engine the same eight scalars on each run, so a failure can be
    // repeated.
    std::mt19937 generator(256);
    for (int round = 0; round < 8; ++round) {
        Bytes scalar(32);
        for (uint8_t &b : scalar) b = static_cast<uint8_t>(generator());
        scalar[31] &= 0x7F;  // below the order
        Bytes expected_x(32), expected_y(32);
        quorvex_test::public_point(scalar.data(), expected_x.data(), expected_y.data());
        ASSERT_EQ(multiply(scalar, x.data(), y.data()), FIRMWARE_CIPHER_OK);
        EXPECT_EQ(x, expected_x);
        EXPECT_EQ(y, expected_y);
    }
}

TEST_P(P256PublicPoint, RefusesScalarsOutsideTheGroupAndWritesNothing) {
    // Zero, n itself and 2^256 - 1: the value just below the valid range, the one just above it
    // and the largest that 32 bytes can hold.
    for (const Bytes &key : {Bytes(32, 0), kOrder, Bytes(32, 0xFF)}) {
        // The buffers start from a non-zero pattern, so that even a result cleared to zero would
        // show as a write.
        Bytes x(32, 0xAA), y(32, 0xAA);
        EXPECT_EQ(multiply(key, x.data(), y.data()), FIRMWARE_CIPHER_ERR_POINT);
        EXPECT_EQ(x, Bytes(32, 0xAA));
        EXPECT_EQ(y, Bytes(32, 0xAA));
    }
    Bytes x(32), y(32);
    const firmwareCipher_engine engine = GetParam();
    // Each call leaves out one pointer and keeps the other arguments valid, so the status can only
    // be due to the absent one.
    EXPECT_EQ(p256_public_point_on(engine, nullptr, x.data(), y.data()),
              FIRMWARE_CIPHER_ERR_ARGUMENT);
    EXPECT_EQ(p256_public_point_on(engine, small(1).data(), nullptr, y.data()),
              FIRMWARE_CIPHER_ERR_ARGUMENT);
    EXPECT_EQ(p256_public_point_on(engine, small(1).data(), x.data(), nullptr),
              FIRMWARE_CIPHER_ERR_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Engines, P256PublicPoint, quorvex_test::kPointEngines,
                         quorvex_test::engine_name);

// 1 <= scalar < n, decided byte by byte: values that differ from the order in each byte position,
// either way, and random ones, agree with mbedTLS.
TEST(P256CheckScalar, AcceptsExactlyOneToOrderMinusOne) {
    EXPECT_EQ(p256_check_scalar(Bytes(32, 0).data()), FIRMWARE_CIPHER_ERR_POINT);
    EXPECT_EQ(p256_check_scalar(small(1).data()), FIRMWARE_CIPHER_OK);
    EXPECT_EQ(p256_check_scalar(subtract(kOrder, small(1)).data()), FIRMWARE_CIPHER_OK);
    EXPECT_EQ(p256_check_scalar(kOrder.data()), FIRMWARE_CIPHER_ERR_POINT);
    EXPECT_EQ(p256_check_scalar(Bytes(32, 0xFF).data()), FIRMWARE_CIPHER_ERR_POINT);
    EXPECT_EQ(p256_check_scalar(nullptr), FIRMWARE_CIPHER_ERR_ARGUMENT);

    std::vector<Bytes> values;
    for (size_t i = 0; i < 32; ++i) {
        // Byte 0 of n is 0x51, so it yields 0x50 (n - 1, valid) and 0x52 (n + 1, refused). The
        // same step in a higher byte moves the value further from n and makes that byte decide the
        // comparison.
        for (const int change : {-1, +1}) {
            Bytes value = kOrder;
            const int changed = value[i] + change;
            // A 0x00 byte of n cannot go down and a 0xFF byte cannot go up without touching its
            // neighbour, so those changes are left out.
            if (changed < 0 || changed > 255) continue;
            value[i] = static_cast<uint8_t>(changed);
            values.push_back(value);
        }
    }
    std::mt19937 generator(32);
    // n is only about 2^224 below 2^256, so random values are practically always valid; the
    // refused side is covered by the neighbours of n above.
    for (int round = 0; round < 64; ++round) {
        Bytes value(32);
        for (uint8_t &b : value) b = static_cast<uint8_t>(generator());
        values.push_back(value);
    }
    for (const Bytes &value : values) {
        // Compares two yes-or-no answers, so the kind of error code plays no part here; the fixed
        // cases above pin the codes.
        EXPECT_EQ(p256_check_scalar(value.data()) == FIRMWARE_CIPHER_OK,
                  mbedtls_valid_scalar(value));
    }
}

TEST(P256CheckPoint, AcceptsPointsOnTheCurveOnly) {
    EXPECT_EQ(p256_check_point(kGx.data(), kGy.data()), FIRMWARE_CIPHER_OK);
    // The curve equation uses y only squared, so -G = (Gx, p - Gy) lies on the curve as well.
    EXPECT_EQ(p256_check_point(kGx.data(), subtract(kPrime, kGy).data()), FIRMWARE_CIPHER_OK);
    Bytes x(32), y(32);
    // A point that is not one of the constants: 77 G, as the library itself computes it.
    ASSERT_EQ(p256_public_point(small(77).data(), x.data(), y.data()), FIRMWARE_CIPHER_OK);
    EXPECT_EQ(p256_check_point(x.data(), y.data()), FIRMWARE_CIPHER_OK);

    Bytes off_curve = kGy;
    // For one x only y and p - y are on the curve. Gy ends in 0xf5 and p - Gy in 0x0a, while the
    // changed value ends in 0xf4, so it is neither.
    off_curve[0] ^= 1;
    EXPECT_EQ(p256_check_point(kGx.data(), off_curve.data()), FIRMWARE_CIPHER_ERR_POINT);
    // With x = 0 the equation asks for y^2 = b, and b is not zero on P-256, so (0, 0) is no point
    // of the curve.
    EXPECT_EQ(p256_check_point(Bytes(32, 0).data(), Bytes(32, 0).data()),
              FIRMWARE_CIPHER_ERR_POINT);
    // A coordinate not below the field prime: y + p is the same residue, but not a valid encoding.
    EXPECT_EQ(p256_check_point(kPrime.data(), kGy.data()), FIRMWARE_CIPHER_ERR_POINT);
    EXPECT_EQ(p256_check_point(Bytes(32, 0xFF).data(), Bytes(32, 0xFF).data()),
              FIRMWARE_CIPHER_ERR_POINT);
    EXPECT_EQ(p256_check_point(nullptr, kGy.data()), FIRMWARE_CIPHER_ERR_ARGUMENT);
    EXPECT_EQ(p256_check_point(kGx.data(), nullptr), FIRMWARE_CIPHER_ERR_ARGUMENT);
}

// The encryption's ephemeral point R is the public point of its random numbers, and valid.
TEST(P256EphemeralPoint, IsTheEncryptionsEphemeralPoint) {
    Bytes random(32), firmware_key(32);
    for (int i = 0; i < 32; ++i) {
        random[i] = static_cast<uint8_t>(5 * i + 1);
        firmware_key[i] = static_cast<uint8_t>(0x3A ^ (11 * i));
    }
    // The order's top byte is 0xFF, so a smaller top byte keeps each scalar below n, and a
    // non-zero one keeps it from being zero. Both are needed for the multiplications below to be
    // accepted.
    random[31] = 0x21;
    firmware_key[31] = 0x42;
    Bytes qx(32), qy(32);
    ASSERT_EQ(p256_public_point(firmware_key.data(), qx.data(), qy.data()), FIRMWARE_CIPHER_OK);
    const Bytes plain(32, 0x11);
    const Bytes header(FIRMWARE_CIPHER_HEADER_BYTES, 0x22);
    Bytes out(plain.size() + FIRMWARE_CIPHER_OUTPUT_SLACK);
    uint32_t out_length = 0;
    ASSERT_EQ(firmwareCipher_ecies(plain.data(), 32, header.data(), out.data(), &out_length,
                                   random.data(), qx.data(), qy.data(), 0x01000000),
              FIRMWARE_CIPHER_OK);
    // R is located from the end of the output, by the length the call reported, so the test needs
    // no knowledge of what comes before the trailer. x takes the trailer's first 32 bytes and y
    // the next 32.
    const uint8_t *r = out.data() + out_length - FIRMWARE_CIPHER_TRAILER_BYTES;
    Bytes rx(32), ry(32);
    // Multiplying the same random bytes again shows that the encryption uses them unchanged as its
    // scalar.
    ASSERT_EQ(p256_public_point(random.data(), rx.data(), ry.data()), FIRMWARE_CIPHER_OK);
    EXPECT_EQ(Bytes(r, r + 32), rx);
    EXPECT_EQ(Bytes(r + 32, r + 64), ry);
    EXPECT_EQ(p256_check_point(r, r + 32), FIRMWARE_CIPHER_OK);
}

}  // namespace
