// The image builder as a run of many images uses it: to a device's scalar or its point, on
// either engine, image after image from one signing context, and failures returned, not logged.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <cipher/building_blocks.h>
#include <cipher/engine.h>
#include <cipher/firmware_cipher.h>
#include <image/image_format.h>
#include <packager/firmware_key_file.h>
#include <packager/firmware_packager.h>
#include <packager/image_builder.h>

#include "ecies_reference.h"
#include "firmware_kit.h"
#include "log_capture.h"
#include "tool_runner.h"

namespace {

using tool_runner::Bytes;
using tool_runner::TempDir;

constexpr uint32_t kBody = 100;  // not a multiple of 16: the last block is padded

Bytes scalar(uint8_t last) {
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i + 1);
    key[31] = last;
    return key;
}

// A firmware and the signing key loaded into a packager, as a batch loads them once.
struct Loaded {
    TempDir dir;
    FirmwarePackager packager;
    Loaded() {
        // The image address at the load address: the keystream's counter starts at 0.
        tool_runner::write_file(
            dir.file("fw"),
            firmware_kit::plain_firmware(
                firmware_kit::stepped_bytes(kBody, 13, 1),
                firmware_kit::info_header(DEFAULT_LOAD_ADDR, Bytes(INFO_HEADER_BYTES, 0x5A))));
        EXPECT_TRUE(packager.SetProductId(7));
        EXPECT_TRUE(packager.LoadSignatureKey(std::string(QUORVEX_TEST_DATA) +
                                              "/test_only_rsa2048_pkcs1.der"));
        EXPECT_TRUE(packager.LoadFirmware(dir.file("fw")));
    }

    std::unique_ptr<packager::ImageBuilder> builder(firmwareCipher_engine engine) const {
        testing::internal::CaptureStdout();  // the record's lines
        auto made = packager::ImageBuilder::create(packager.signing_key(),
                                                   *firmwareCipher_engine_ops_of(engine), true);
        testing::internal::GetCapturedStdout();
        return made;
    }
};

// One image's buffers, its secure header started as the packager started it.
struct Image {
    Bytes output = Bytes(kBody + packager::kOutputSlack);
    Bytes header = Bytes(SECURE_HEADER_BYTES);
    explicit Image(const Loaded &loaded) {
        std::copy_n(loaded.packager.secure_header().begin(), SH_CIPHER_HEADER_END, header.begin());
    }
    // Ciphertext and secure header without the signature: what a PSS salt cannot change.
    Bytes unsigned_part() const {
        Bytes out(output.begin(), output.begin() + kBody);
        out.insert(out.end(), header.begin(), header.begin() + SH_SIGNATURE);
        return out;
    }
    bool verifies() const {
        return quorvex_test::pss_verifies(&header[SH_PUBKEY_N], &header[SH_PUBKEY_E], output.data(),
                                          112 + SH_SIGNED_BYTES, &header[SH_SIGNATURE]);
    }
};

// The batch's engine (OpenSSL) makes quorvex's image (mbedTLS) but for the signature, to a
// scalar and to a point alike, and its signature verifies under mbedTLS as the device checks it.
// The packager's own EncryptAndSign makes the same image.
TEST(ImageBuilder, EveryEngineAndRecipientMakesQuorvexsImage) {
    Loaded loaded;
    const Bytes key = scalar(0x35);
    const Bytes random = scalar(0x46);
    tool_runner::write_file(loaded.dir.file("key"), key);
    tool_runner::write_file(loaded.dir.file("rand"), random);
    uint8_t x[32], y[32];
    quorvex_test::public_point(key.data(), x, y);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(loaded.packager.LoadFirmwareKey(loaded.dir.file("key")));
    ASSERT_TRUE(loaded.packager.LoadRandNumber(loaded.dir.file("rand")));
    ASSERT_TRUE(loaded.packager.EncryptAndSign());
    testing::internal::GetCapturedStdout();
    Bytes reference(loaded.packager.output_data().begin(),
                    loaded.packager.output_data().begin() + kBody);
    reference.insert(reference.end(), loaded.packager.secure_header().begin(),
                     loaded.packager.secure_header().begin() + SH_SIGNATURE);

    Bytes record;
    for (const auto engine : {FIRMWARE_CIPHER_ENGINE_MBEDTLS, FIRMWARE_CIPHER_ENGINE_OPENSSL}) {
        const auto builder = loaded.builder(engine);
        ASSERT_NE(builder, nullptr);
        if (record.empty()) record.assign(builder->record_sha256(), builder->record_sha256() + 32);
        EXPECT_EQ(Bytes(builder->record_sha256(), builder->record_sha256() + 32), record);
        for (const bool to_point : {false, true}) {
            SCOPED_TRACE(std::string(firmwareCipher_engine_ops_of(engine)->library) +
                         (to_point ? ", to the point" : ", to the scalar"));
            Image image(loaded);
            const packager::Recipient to = to_point ? packager::Recipient::of_point(x, y)
                                                    : packager::Recipient::of_scalar(key.data());
            packager::Sha256 digest{};
            const packager::BuildResult result =
                builder->build(loaded.packager.plain_firmware(), to, random.data(),
                               image.output.data(), image.header.data(), &digest);
            ASSERT_EQ(result.status, packager::BuildStatus::built);
            EXPECT_EQ(image.unsigned_part(), reference);
            EXPECT_TRUE(image.verifies());
            // The digest taken beside the signed data's is the image file's.
            Bytes file(image.output.begin(), image.output.begin() + kBody);
            file.insert(file.end(), image.header.begin(), image.header.end());
            packager::Sha256 expected{};
            sha256_digest(file.data(), static_cast<uint32_t>(file.size()), expected.data());
            EXPECT_EQ(digest, expected);
        }
    }
}

// One builder, image after image: each decrypts with its own device's scalar only, and the
// signing context's lines are printed once, when it is made.
TEST(ImageBuilder, OneBuilderMakesImageAfterImage) {
    Loaded loaded;
    testing::internal::CaptureStdout();
    const auto builder = packager::ImageBuilder::create(
        loaded.packager.signing_key(),
        *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_OPENSSL), true);
    ASSERT_NE(builder, nullptr);
    Bytes previous_r;
    for (uint8_t device = 1; device <= 3; ++device) {
        SCOPED_TRACE(device);
        const Bytes key = scalar(device);
        uint8_t x[32], y[32];
        quorvex_test::public_point(key.data(), x, y);
        Image image(loaded);
        const Bytes random = scalar(static_cast<uint8_t>(device + 50));
        ASSERT_EQ(builder
                      ->build(loaded.packager.plain_firmware(), packager::Recipient::of_point(x, y),
                              random.data(), image.output.data(), image.header.data())
                      .status,
                  packager::BuildStatus::built);
        const uint8_t *sh = image.header.data();
        const Bytes r(sh + SH_EPHEMERAL_X, sh + SH_ZERO);
        EXPECT_NE(r, previous_r);
        previous_r = r;
        const Bytes expected(loaded.packager.firmware_data().begin(),
                             loaded.packager.firmware_data().begin() + kBody);
        Bytes decrypted = quorvex_test::reference_decrypt(
            key.data(), sh + SH_EPHEMERAL_X, sh + SH_EPHEMERAL_Y, 0, image.output.data(), kBody);
        EXPECT_EQ(decrypted, expected);
        const Bytes other = scalar(static_cast<uint8_t>(device + 100));
        decrypted = quorvex_test::reference_decrypt(
            other.data(), sh + SH_EPHEMERAL_X, sh + SH_EPHEMERAL_Y, 0, image.output.data(), kBody);
        EXPECT_NE(decrypted, expected);
        EXPECT_TRUE(image.verifies());
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("hash:"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("hash:"), printed.rfind("hash:")) << printed;
}

// Failures come back to the caller in quorvex's words; nothing is logged or printed, and a key
// file is read without progress digits unless the caller asks for them.
TEST(ImageBuilder, FailuresAreReturnedNotLogged) {
    Loaded loaded;
    tool_runner::write_file(loaded.dir.file("short"), Bytes(31, 1));
    const auto builder = loaded.builder(FIRMWARE_CIPHER_ENGINE_MBEDTLS);
    // The proof's own library signs nothing and cannot check itself: no builder on it.
    EXPECT_EQ(loaded.builder(FIRMWARE_CIPHER_ENGINE_NETTLE), nullptr);
    ASSERT_NE(builder, nullptr);

    LogCapture log;
    testing::internal::CaptureStdout();
    packager::Scalar key{};
    std::string error;
    EXPECT_FALSE(packager::read_firmware_key(loaded.dir.file("short"), key, error));
    EXPECT_EQ(error, "invalid fwkey size!");
    EXPECT_FALSE(packager::read_firmware_key(loaded.dir.file("missing"), key, error));
    EXPECT_EQ(error, "open firmware key file failed!");

    const Bytes zero(32, 0);
    const Bytes random = scalar(0x44);
    Image image(loaded);
    const packager::BuildResult result = builder->build(
        loaded.packager.plain_firmware(), packager::Recipient::of_scalar(zero.data()),
        random.data(), image.output.data(), image.header.data());
    EXPECT_EQ(result.status, packager::BuildStatus::firmware_key_invalid);
    EXPECT_EQ(packager::build_failure_text(result).rfind("firmware key is invalid", 0), 0u);
    EXPECT_EQ(Bytes(image.header.begin() + SH_SIGNATURE, image.header.end()),
              Bytes(SIGNATURE_BYTES, 0))
        << "no signature on a failed image";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.messages(google::GLOG_INFO).empty());
}

TEST(ImageBuilder, FailureTextsAreQuorvexs) {
    const struct {
        packager::BuildResult result;
        const char *text;
    } cases[] = {
        {{packager::BuildStatus::built, 0}, ""},
        {{packager::BuildStatus::encryption_failed, -6}, "firmwareCipher_ecies failed!"},
        {{packager::BuildStatus::signing_failed, -17024}, "RSA signed failed error code -17024"},
        {{packager::BuildStatus::signature_check_failed, -1},
         "signature check failed: the image would not verify"},
    };
    for (const auto &c : cases) EXPECT_EQ(packager::build_failure_text(c.result), c.text);
}

}  // namespace
