// RSA-PSS signing over a message and the device record behind it: verification with mbedTLS and
// with the openssl command line, fresh salt per signature, tampering anywhere detected.

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include "cipher/firmware_cipher.h"
#include "ecies_reference.h"
#include "tool_runner.h"
#include "workspace.h"

namespace {

using quorvex_test::pss_verifies;
using Bytes = std::vector<uint8_t>;

class RsaPss : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const Bytes key = quorvex_test::read_test_data("test_only_rsa2048_pkcs1.der");
        testing::internal::CaptureStdout();
        context_ = firmwareCipher_init(key.data(), key.size());
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() {
        firmwareCipher_free(context_);
        context_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(context_, nullptr); }

    // length message bytes followed by the record, as the pipeline lays them out.
    static Bytes message(uint32_t length) {
        std::mt19937 rng(length);
        Bytes data(length);
        for (uint8_t &b : data) b = static_cast<uint8_t>(rng());
        const uint8_t *record = reinterpret_cast<const uint8_t *>(&context_->pubkey);
        data.insert(data.end(), record, record + RSA_DEVICE_PUBKEY_BYTES);
        return data;
    }

    static Bytes sign(const Bytes &data, uint32_t length) {
        Bytes signature(256, 0);
        size_t signature_length = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(rsa_sign_pss(context_, data.data(), length, signature.data(), &signature_length),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(signature_length, 256u);
        return signature;
    }

    static bool verifies(const Bytes &data, const Bytes &signature) {
        return pss_verifies(context_->pubkey.n, context_->pubkey.e, data.data(), data.size(),
                            signature.data());
    }

    static firmwareCipher_context *context_;
};

firmwareCipher_context *RsaPss::context_ = nullptr;

TEST_F(RsaPss, SignsTheMessageAndTheRecordBehindIt) {
    for (uint32_t length : {0u, 1u, 16u, 4099u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const Bytes data = message(length);
        const Bytes signature = sign(data, length);
        EXPECT_TRUE(verifies(data, signature));
        // The record is covered: without its last byte the message no longer verifies.
        EXPECT_FALSE(verifies(Bytes(data.begin(), data.end() - 1), signature));
    }
}

TEST_F(RsaPss, FreshSaltEverySignature) {
    const Bytes data = message(64);
    const Bytes first = sign(data, 64);
    const Bytes second = sign(data, 64);
    EXPECT_NE(first, second);
    EXPECT_TRUE(verifies(data, first));
    EXPECT_TRUE(verifies(data, second));
}

TEST_F(RsaPss, AnyFlippedByteFailsVerification) {
    const uint32_t length = 100;
    const Bytes data = message(length);
    const Bytes signature = sign(data, length);
    // First, middle and last byte of the message, then of the record.
    for (size_t position :
         {size_t{0}, size_t{50}, size_t{99}, size_t{100}, size_t{360}, size_t{619}}) {
        Bytes tampered = data;
        tampered[position] ^= 0x01;
        EXPECT_FALSE(verifies(tampered, signature)) << "message byte " << position;
    }
    for (size_t position : {size_t{0}, size_t{128}, size_t{255}}) {
        Bytes tampered = signature;
        tampered[position] ^= 0x80;
        EXPECT_FALSE(verifies(data, tampered)) << "signature byte " << position;
    }
}

// The openssl command line as a second, unrelated verifier, on the byte-reversed signature.
TEST_F(RsaPss, OpensslAcceptsTheReversedSignature) {
    if (!tool_runner::fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl";
    const workspace::Workspace work;
    const uint32_t length = 300;
    const Bytes data = message(length);
    const Bytes signature = sign(data, length);

    auto openssl_verifies = [&](const Bytes &message_bytes, const Bytes &signature_le) {
        work.write("msg.bin", message_bytes);
        work.write("sig.bin", Bytes(signature_le.rbegin(), signature_le.rend()));
        const tool_runner::RunResult run =
            work.run("/usr/bin/openssl", {"dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss",
                                          "-sigopt", "rsa_pss_saltlen:32", "-verify",
                                          QUORVEX_TEST_DATA "/test_only_rsa2048_pub.pem",
                                          "-signature", "sig.bin", "msg.bin"});
        return run.exit_code == 0;
    };
    EXPECT_TRUE(openssl_verifies(data, signature));
    Bytes tampered = data;
    tampered[length + 7] ^= 0x10;
    EXPECT_FALSE(openssl_verifies(tampered, signature));
}

TEST_F(RsaPss, MissingArgumentsWriteNothing) {
    const Bytes data = message(8);
    Bytes signature(256, 0xEE);
    size_t signature_length = 77;
    EXPECT_NE(rsa_sign_pss(nullptr, data.data(), 8, signature.data(), &signature_length), 0);
    EXPECT_NE(rsa_sign_pss(context_, nullptr, 8, signature.data(), &signature_length), 0);
    EXPECT_NE(rsa_sign_pss(context_, data.data(), 8, signature.data(), nullptr), 0);
    EXPECT_EQ(signature_length, 77u);
    EXPECT_TRUE(
        std::all_of(signature.begin(), signature.end(), [](uint8_t b) { return b == 0xEE; }));
}

// The library's own check, as the packager and the image checker use it.
TEST_F(RsaPss, RecordVerificationTellsValidForgedAndUnusable) {
    const Bytes data = message(48);
    Bytes signature = sign(data, 48);
    uint8_t hash[32];
    mbedtls_sha256_ret(data.data(), data.size(), hash, 0);

    EXPECT_EQ(rsa_verify_pss(&context_->pubkey, hash, signature.data()), RSA_PSS_VALID);
    signature[0] ^= 1;
    EXPECT_EQ(rsa_verify_pss(&context_->pubkey, hash, signature.data()), RSA_PSS_INVALID);
    signature[0] ^= 1;
    hash[31] ^= 0x80;
    EXPECT_EQ(rsa_verify_pss(&context_->pubkey, hash, signature.data()), RSA_PSS_INVALID);
    hash[31] ^= 0x80;

    rsa_device_pubkey broken = context_->pubkey;
    std::memset(broken.n, 0, sizeof broken.n);
    EXPECT_EQ(rsa_verify_pss(&broken, hash, signature.data()), RSA_PSS_UNUSABLE_KEY);
    broken = context_->pubkey;
    broken.n[255] = 0;  // a 2040-bit modulus is no device key
    EXPECT_EQ(rsa_verify_pss(&broken, hash, signature.data()), RSA_PSS_UNUSABLE_KEY);
    // A thread keeps its last key ready: an unusable record, and then another key, must not
    // leave the last one's answer behind.
    EXPECT_EQ(rsa_verify_pss(&context_->pubkey, hash, signature.data()), RSA_PSS_VALID);
}

TEST_F(RsaPss, RecordVerificationFollowsEachCallsKey) {
    const Bytes key = quorvex_test::read_test_data("test_only_rsa2048_other.der");
    testing::internal::CaptureStdout();
    firmwareCipher_context *other = firmwareCipher_init(key.data(), key.size());
    testing::internal::GetCapturedStdout();
    ASSERT_NE(other, nullptr);
    const Bytes data = message(48);
    const Bytes signature = sign(data, 48);
    uint8_t hash[32];
    mbedtls_sha256_ret(data.data(), data.size(), hash, 0);
    Bytes other_signature(256, 0);
    size_t length = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(rsa_sign_pss(other, data.data(), 48, other_signature.data(), &length), 0);
    testing::internal::GetCapturedStdout();

    // Each key in turn, and back: a check under one key never answers with the one before.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(rsa_verify_pss(&context_->pubkey, hash, signature.data()), RSA_PSS_VALID);
        EXPECT_EQ(rsa_verify_pss(&other->pubkey, hash, signature.data()), RSA_PSS_INVALID);
        EXPECT_EQ(rsa_verify_pss(&other->pubkey, hash, other_signature.data()), RSA_PSS_VALID);
        EXPECT_EQ(rsa_verify_pss(&context_->pubkey, hash, other_signature.data()), RSA_PSS_INVALID);
    }
    // The same n with another e is another key.
    rsa_device_pubkey other_e = context_->pubkey;
    other_e.e[0] = 0x03;
    other_e.e[1] = 0x00;
    other_e.e[2] = 0x00;
    EXPECT_NE(rsa_verify_pss(&other_e, hash, signature.data()), RSA_PSS_VALID);
    firmwareCipher_free(other);
}

}  // namespace
