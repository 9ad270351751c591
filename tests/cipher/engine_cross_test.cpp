// The engines against each other: the same shared key and the same block for the same inputs,
// the same refusals of scalars, points and keys, and signatures that each library accepts from
// the other (libcrypto's verifier used directly here, as an independent judge). Nettle, which
// only multiplies, is held to the same points and refusals.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/building_blocks.h"
#include "cipher/engine.h"
#include "cipher/firmware_cipher.h"
#include "cipher_engines.h"
#include "ecies_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using quorvex_test::from_be_hex;

constexpr firmwareCipher_engine kMbedtls = FIRMWARE_CIPHER_ENGINE_MBEDTLS;
constexpr firmwareCipher_engine kOpenssl = FIRMWARE_CIPHER_ENGINE_OPENSSL;
using quorvex_test::kPointEngineList;

const Bytes kGx = from_be_hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const Bytes kGy = from_be_hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
const Bytes kPrime =
    from_be_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");

// Scalars below the group order, from a seeded generator.
Bytes scalar(std::mt19937 &generator) {
    Bytes s(32);
    for (uint8_t &b : s) b = static_cast<uint8_t>(generator());
    s[31] &= 0x7F;
    return s;
}

TEST(EngineCross, SameSharedKeyAsTheReference) {
    std::mt19937 generator(2024);
    for (int round = 0; round < 16; ++round) {
        const Bytes k = scalar(generator);
        const Bytes device = scalar(generator);
        uint8_t px[32], py[32];
        quorvex_test::public_point(device.data(), px, py);
        uint8_t expected[16];
        quorvex_test::reference_present_key(k.data(), px, py, expected);
        for (firmwareCipher_engine engine : kPointEngineList) {
            uint8_t key[16] = {0};
            ASSERT_EQ(ecies_shared_key_on(engine, k.data(), px, py, key), FIRMWARE_CIPHER_OK);
            EXPECT_EQ(std::memcmp(key, expected, 16), 0) << "engine " << engine;
        }
    }
}

// Points that are no public point and scalars outside the group: every engine refuses them alike
// and leaves the key untouched, and every engine's own point check says the same of the points.
TEST(EngineCross, SameRefusals) {
    Bytes off_curve = kGy;
    off_curve[0] ^= 1;
    // (5, y5) is on the curve; 5 + p names the same residue, but a valid encoding needs both
    // coordinates below p.
    const Bytes y5 =
        from_be_hex("459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc");
    const Bytes five_plus_p =
        from_be_hex("ffffffff00000001000000000000000000000001000000000000000000000004");
    Bytes five(32, 0);
    five[0] = 5;
    ASSERT_EQ(p256_check_point(five.data(), y5.data()), FIRMWARE_CIPHER_OK);
    const Bytes one = [] {
        Bytes b(32, 0);
        b[0] = 1;
        return b;
    }();
    const struct {
        const char *what;
        Bytes k, x, y;
    } cases[] = {
        {"point off the curve", one, kGx, off_curve},
        {"the origin", one, Bytes(32, 0), Bytes(32, 0)},
        {"x not below p", one, five_plus_p, y5},
        {"x = p", one, kPrime, kGy},
        {"all ones", one, Bytes(32, 0xFF), Bytes(32, 0xFF)},
        {"scalar 0", Bytes(32, 0), kGx, kGy},
        {"scalar = order", quorvex_test::p256_order(), kGx, kGy},
        {"scalar all ones", Bytes(32, 0xFF), kGx, kGy},
    };
    for (const auto &c : cases) {
        for (firmwareCipher_engine engine : kPointEngineList) {
            uint8_t key[16];
            std::memset(key, 0xAA, sizeof key);
            EXPECT_EQ(ecies_shared_key_on(engine, c.k.data(), c.x.data(), c.y.data(), key),
                      FIRMWARE_CIPHER_ERR_POINT)
                << c.what << ", engine " << engine;
            EXPECT_EQ(Bytes(key, key + 16), Bytes(16, 0xAA)) << c.what << ", engine " << engine;
            const bool good_point = c.x == kGx && c.y == kGy;
            EXPECT_EQ(firmwareCipher_engine_ops_of(engine)->check_point(c.x.data(), c.y.data()),
                      good_point ? FIRMWARE_CIPHER_OK : FIRMWARE_CIPHER_ERR_POINT)
                << c.what << ", engine " << engine;
        }
    }
    uint8_t key[16];
    const auto unknown = static_cast<firmwareCipher_engine>(7);
    EXPECT_EQ(ecies_shared_key_on(unknown, one.data(), kGx.data(), kGy.data(), key),
              FIRMWARE_CIPHER_ERR_ARGUMENT);
    EXPECT_EQ(p256_public_point_on(unknown, one.data(), key, key), FIRMWARE_CIPHER_ERR_ARGUMENT);
}

// The whole block, to a point and to a scalar, bit for bit the same on both engines.
TEST(EngineCross, SameBlocks) {
    std::mt19937 generator(77);
    const Bytes d = scalar(generator);
    const Bytes device = scalar(generator);
    uint8_t qx[32], qy[32];
    quorvex_test::public_point(device.data(), qx, qy);
    const Bytes header(FIRMWARE_CIPHER_HEADER_BYTES, 0x3C);
    for (uint32_t length : {1u, 17u, 4096u}) {
        Bytes plain((length + 3) / 4 * 4);
        for (uint8_t &b : plain) b = static_cast<uint8_t>(generator());
        Bytes blocks[2][2];
        for (firmwareCipher_engine engine : {kMbedtls, kOpenssl}) {
            for (int to_scalar = 0; to_scalar < 2; ++to_scalar) {
                Bytes &out = blocks[engine][to_scalar];
                out.assign(length + FIRMWARE_CIPHER_OUTPUT_SLACK, 0);
                uint32_t out_length = 0;
                const int32_t status =
                    to_scalar
                        ? firmwareCipher_ecies_for_key_on(engine, plain.data(), length,
                                                          header.data(), out.data(), &out_length,
                                                          d.data(), device.data(), 0x100)
                        : firmwareCipher_ecies_on(engine, plain.data(), length, header.data(),
                                                  out.data(), &out_length, d.data(), qx, qy, 0x100);
                ASSERT_EQ(status, FIRMWARE_CIPHER_OK) << "engine " << engine;
                out.resize(out_length);
            }
        }
        SCOPED_TRACE("length " + std::to_string(length));
        EXPECT_EQ(blocks[kMbedtls][0], blocks[kMbedtls][1]);
        EXPECT_EQ(blocks[kOpenssl][0], blocks[kMbedtls][0]);
        EXPECT_EQ(blocks[kOpenssl][1], blocks[kMbedtls][0]);
    }
}

// RSASSA-PSS (SHA-256, MGF1-SHA-256, salt 32) under the record's n and e, by libcrypto.
bool libcrypto_verifies(const rsa_device_pubkey &record, const Bytes &data,
                        const uint8_t signature_le[256]) {
    Bytes n(record.n, record.n + 256), e(record.e, record.e + 4);
    OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
    BIGNUM *bn_n = BN_lebin2bn(n.data(), 256, nullptr);
    BIGNUM *bn_e = BN_lebin2bn(e.data(), 4, nullptr);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX *maker = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    bool valid = EVP_PKEY_fromdata_init(maker) == 1 &&
                 EVP_PKEY_fromdata(maker, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    uint8_t hash[32];
    sha256_digest(data.data(), static_cast<uint32_t>(data.size()), hash);
    uint8_t signature_be[256];
    for (int i = 0; i < 256; ++i) signature_be[i] = signature_le[255 - i];
    EVP_PKEY_CTX *verifier = valid ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    valid = verifier != nullptr && EVP_PKEY_verify_init(verifier) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(verifier, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(verifier, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(verifier, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(verifier, 32) == 1 &&
            EVP_PKEY_verify(verifier, signature_be, 256, hash, 32) == 1;
    EVP_PKEY_CTX_free(verifier);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(maker);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(bn_e);
    BN_free(bn_n);
    return valid;
}

bool mbedtls_verifies(const rsa_device_pubkey &record, const Bytes &data,
                      const uint8_t signature[256]) {
    uint8_t hash[32];
    sha256_digest(data.data(), static_cast<uint32_t>(data.size()), hash);
    return rsa_verify_pss(&record, hash, signature) == RSA_PSS_VALID;
}

class EngineSignature : public testing::TestWithParam<firmwareCipher_engine> {};

// A signature of either engine verifies under both libraries, with a fresh salt each time, and
// a flipped byte of data or signature fails under both.
TEST_P(EngineSignature, EachLibraryAcceptsTheOthersSignature) {
    const Bytes key = quorvex_test::read_test_data("test_only_rsa2048_pkcs1.der");
    firmwareCipher_context *context = firmwareCipher_init_on(GetParam(), key.data(), key.size(), 0);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->engine, GetParam());
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const uint8_t *record = reinterpret_cast<const uint8_t *>(&context->pubkey);
    data.insert(data.end(), record, record + RSA_DEVICE_PUBKEY_BYTES);

    uint8_t first[256], second[256];
    size_t length = 0;
    ASSERT_EQ(rsa_sign_pss(context, data.data(), 300, first, &length), 0);
    EXPECT_EQ(length, 256u);
    ASSERT_EQ(rsa_sign_pss(context, data.data(), 300, second, &length), 0);
    EXPECT_NE(std::memcmp(first, second, 256), 0);
    for (const uint8_t *signature : {first, second}) {
        EXPECT_TRUE(mbedtls_verifies(context->pubkey, data, signature));
        EXPECT_TRUE(libcrypto_verifies(context->pubkey, data, signature));
    }
    // Every table's own check agrees: Nettle's is a third library's.
    uint8_t hash[32];
    sha256_digest(data.data(), static_cast<uint32_t>(data.size()), hash);
    for (firmwareCipher_engine judge : kPointEngineList) {
        const firmwareCipher_engine_ops *ops = firmwareCipher_engine_ops_of(judge);
        EXPECT_EQ(ops->verify_digest(&context->pubkey, hash, first), RSA_PSS_VALID) << judge;
        hash[7] ^= 0x10;
        EXPECT_EQ(ops->verify_digest(&context->pubkey, hash, first), RSA_PSS_INVALID) << judge;
        hash[7] ^= 0x10;
    }
    Bytes tampered = data;
    tampered[150] ^= 0x01;
    EXPECT_FALSE(mbedtls_verifies(context->pubkey, tampered, first));
    EXPECT_FALSE(libcrypto_verifies(context->pubkey, tampered, first));
    first[0] ^= 0x80;
    EXPECT_FALSE(mbedtls_verifies(context->pubkey, data, first));
    EXPECT_FALSE(libcrypto_verifies(context->pubkey, data, first));
    firmwareCipher_free(context);
}

// The key is parsed and refused by the same code on both engines: the same keys accepted with
// the same console lines and record, the same ones refused with nothing printed.
TEST_P(EngineSignature, SameKeysAcceptedWithTheSameLines) {
    const struct {
        const char *file;
        bool accepted;
    } keys[] = {{"test_only_rsa2048_pkcs1.der", true},
                {"test_only_rsa2048_pkcs8.der", true},
                {"test_only_rsa2048_pkcs1_nul.pem", true},
                {"test_only_rsa1024.der", false},
                {"test_only_rsa2047.der", true},
                {"test_only_rsa3072.der", false},
                {"test_only_rsa2048_e16777217.der", false},
                {"test_only_ec_p256.der", false},
                {"test_only_rsa2048_encrypted.pem", false}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.file);
        const Bytes key = quorvex_test::read_test_data(k.file);
        testing::internal::CaptureStdout();
        firmwareCipher_context *reference = firmwareCipher_init(key.data(), key.size());
        const std::string reference_lines = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        firmwareCipher_context *context =
            firmwareCipher_init_on(GetParam(), key.data(), key.size(), 1);
        const std::string lines = testing::internal::GetCapturedStdout();
        EXPECT_EQ(context != nullptr, k.accepted);
        EXPECT_EQ(reference != nullptr, k.accepted);
        EXPECT_EQ(lines, reference_lines);
        if (context != nullptr && reference != nullptr) {
            EXPECT_EQ(std::memcmp(&context->pubkey, &reference->pubkey, RSA_DEVICE_PUBKEY_BYTES),
                      0);
        }
        firmwareCipher_free(context);
        firmwareCipher_free(reference);
    }
    const Bytes key = quorvex_test::read_test_data("test_only_rsa2048_pkcs1.der");
    EXPECT_EQ(
        firmwareCipher_init_on(static_cast<firmwareCipher_engine>(7), key.data(), key.size(), 0),
        nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineSignature, quorvex_test::kBothEngines,
                         quorvex_test::engine_name);

}  // namespace

namespace {

// The shared libraries a built tool names (readelf's NEEDED entries).
std::string needed_libraries(const std::string &binary) {
    std::string out;
    FILE *pipe = popen(("readelf -d '" + binary + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        if (std::strstr(line, "(NEEDED)") != nullptr) out += line;
    }
    pclose(pipe);
    return out;
}

// quorvex keeps mbedTLS alone and never loads libcrypto; the batch links it shared, so that
// Debian's updates of it reach the batch. Both load Nettle's, the library that checks every
// image's points.
TEST(EngineLinking, OnlyTheBatchLoadsLibcrypto) {
    const std::string quorvex = needed_libraries(QUORVEX_BINARY);
    const std::string batch = needed_libraries(QUORVEX_BATCH_BINARY);
    ASSERT_NE(quorvex.find("libmbedcrypto"), std::string::npos) << "no readelf?";
    EXPECT_EQ(quorvex.find("libcrypto.so"), std::string::npos) << quorvex;
    EXPECT_NE(batch.find("libcrypto.so.3"), std::string::npos) << batch;
    for (const std::string &tool : {quorvex, batch})
        EXPECT_NE(tool.find("libhogweed.so"), std::string::npos) << tool;
}

}  // namespace
