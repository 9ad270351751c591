// Public points as devices, HSMs and openssl export them, and the faults a manifest can carry.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>

#include <batch/public_key.h>
#include <cipher/engine.h>

#include "hex_text.h"

namespace {

// The point checks of a run on mbedTLS; every engine checks alike (tests/cipher).
const firmwareCipher_engine_ops &kEngine =
    *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_MBEDTLS);

// The P-256 base point (SEC 2), uncompressed.
const std::string kGenerator =
    "04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// Made with openssl (tests/data/README.md): the last 65 bytes of the public key's DER.
const std::string kOpensslPoint =
    "04"
    "8e170a1a931a03034adc266e474436528c6f7cb622cbd0fb0d0ae8da8cf9bde7"
    "3612e87614f372cdb2458cf625eb4dced8e283f726932ca20e3006ab65b04ec8";

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string with_digit(std::string text, size_t at, char digit) {
    text[at] = digit;
    return text;
}

// Little-endian bytes of the big-endian hex digits in hex[from, from + 64).
std::array<uint8_t, 32> le_of(const std::string &hex, size_t from) {
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 32; ++i) {
        out[31 - i] = static_cast<uint8_t>(std::stoi(hex.substr(from + 2 * i, 2), nullptr, 16));
    }
    return out;
}

TEST(PublicKey, ReadsSec1PointsInEitherCaseAsLittleEndianCoordinates) {
    for (const std::string &hex :
         {kGenerator, upper(kGenerator), kOpensslPoint, upper(kOpensslPoint)}) {
        std::string reason;
        const auto point = batch::parse_public_point(hex, kEngine, reason);
        ASSERT_TRUE(point) << hex << ": " << reason;
        EXPECT_EQ(point->x, le_of(hex, 2)) << hex;
        EXPECT_EQ(point->y, le_of(hex, 66)) << hex;
    }
    // Byte 0 is the least significant: the generator's x ends in ...96, y in ...f5.
    std::string reason;
    const auto g = batch::parse_public_point(kGenerator, kEngine, reason);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->x[0], 0x96);
    EXPECT_EQ(g->x[31], 0x6b);
    EXPECT_EQ(g->y[0], 0xf5);
    EXPECT_EQ(g->y[31], 0x4f);
}

// Points made by mbedTLS itself, and their coordinates as mbedTLS writes them little-endian.
TEST(PublicKey, AcceptsGeneratedPointsAndReturnsTheirCoordinates) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ecp_keypair key;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ecp_keypair_init(&key);
    ASSERT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(
            mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &key, mbedtls_ctr_drbg_random, &drbg), 0);
        unsigned char sec1[65];
        size_t length = 0;
        ASSERT_EQ(mbedtls_ecp_point_write_binary(&key.grp, &key.Q, MBEDTLS_ECP_PF_UNCOMPRESSED,
                                                 &length, sec1, sizeof sec1),
                  0);
        const std::string hex = hex_text::to_hex(sec1, sizeof sec1);
        std::array<uint8_t, 32> x{};
        std::array<uint8_t, 32> y{};
        ASSERT_EQ(mbedtls_mpi_write_binary_le(&key.Q.X, x.data(), x.size()), 0);
        ASSERT_EQ(mbedtls_mpi_write_binary_le(&key.Q.Y, y.data(), y.size()), 0);
        std::string reason;
        const auto point = batch::parse_public_point(i % 2 ? upper(hex) : hex, kEngine, reason);
        ASSERT_TRUE(point) << reason;
        EXPECT_EQ(point->x, x);
        EXPECT_EQ(point->y, y);
    }
    mbedtls_ecp_keypair_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}

TEST(PublicKey, RefusesMalformedPointsWithAReason) {
    // The field prime p: as a coordinate it is out of range although p = 0 (mod p) would
    // otherwise reduce to a point.
    const std::string p = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
    struct Case {
        std::string hex;
        std::string reason_part;
    };
    const Case cases[] = {
        {"", "0 characters long"},
        {kGenerator.substr(0, 129), "129 characters"},
        {kGenerator + "0", "131 characters"},
        {"0x" + kGenerator, "132 characters"},
        {" " + kGenerator.substr(1), "position 1"},
        {with_digit(kGenerator, 4, 'g'), "position 5"},
        {with_digit(kGenerator, 129, ' '), "position 130"},
        {with_digit(kGenerator, 1, '2'), "04"},
        {with_digit(kGenerator, 1, '3'), "04"},
        {"00" + kGenerator.substr(2), "04"},
        {with_digit(kGenerator, 129, '6'), "not a point on P-256"},  // y + 1
        {with_digit(kOpensslPoint, 2, '9'), "not a point on P-256"},
        {"04" + std::string(128, '0'), "not a point on P-256"},
        {"04" + p + kGenerator.substr(66), "not a point on P-256"},
        {"04" + kGenerator.substr(2, 64) + p, "not a point on P-256"},
        {"04" + std::string(128, 'f'), "not a point on P-256"},
    };
    for (const auto &c : cases) {
        std::string reason;
        EXPECT_FALSE(batch::parse_public_point(c.hex, kEngine, reason)) << c.hex;
        EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.hex << ": " << reason;
    }
}

}  // namespace
