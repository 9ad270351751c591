// The packager used for many images: a public point in place of the firmware key, inputs shared
// between packagers, fresh random numbers per image, and errors collected instead of logged.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <cipher/firmware_cipher.h>
#include <image/image_format.h>
#include <packager/firmware_packager.h>

#include "ecies_reference.h"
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

// A firmware and the key files in dir, loaded into a packager as a batch loads them once.
struct Loaded {
    TempDir dir;
    FirmwarePackager packager;
    Loaded() {
        Bytes firmware(kBody + INFO_HEADER_BYTES, 0x5A);
        for (uint32_t i = 0; i < kBody; ++i) firmware[i] = static_cast<uint8_t>(i * 13 + 1);
        firmware[kBody] = 'D';
        firmware[kBody + 1] = 'G';
        // The image address at the load address: the keystream's counter starts at 0.
        for (int i = 0; i < 4; ++i)
            firmware[kBody + INFO_IMAGE_ADDR + i] =
                static_cast<uint8_t>(DEFAULT_LOAD_ADDR >> (8 * i));
        tool_runner::write_file(dir.file("fw"), firmware);
        EXPECT_TRUE(packager.SetProductId(7));
        EXPECT_TRUE(packager.LoadSignatureKey(std::string(QUORVEX_TEST_DATA) +
                                              "/test_only_rsa2048_pkcs1.der"));
        EXPECT_TRUE(packager.LoadFirmware(dir.file("fw")));
    }
};

// Ciphertext and secure header without the signature: what a PSS salt cannot change.
Bytes unsigned_part(const FirmwarePackager &packager) {
    Bytes out(kBody + SH_SIGNATURE);
    std::copy_n(packager.output_data().data(), kBody, out.data());
    std::copy_n(packager.secure_header().data(), SH_SIGNATURE, out.data() + kBody);
    return out;
}

bool quiet_encrypt(FirmwarePackager &packager) {
    testing::internal::CaptureStdout();
    const bool ok = packager.EncryptAndSign();
    testing::internal::GetCapturedStdout();
    return ok;
}

TEST(ManyImages, APublicPointGivesTheImageOfItsScalar) {
    Loaded loaded;
    const Bytes key = scalar(0x33);
    const Bytes random = scalar(0x44);
    tool_runner::write_file(loaded.dir.file("key"), key);
    tool_runner::write_file(loaded.dir.file("rand"), random);

    FirmwarePackager by_key;
    by_key.ShareInputsOf(loaded.packager);
    ASSERT_TRUE(by_key.LoadRandNumber(loaded.dir.file("rand")));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(by_key.LoadFirmwareKey(loaded.dir.file("key")));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(quiet_encrypt(by_key));

    FirmwarePackager by_point;
    by_point.ShareInputsOf(loaded.packager);
    ASSERT_TRUE(by_point.LoadRandNumber(loaded.dir.file("rand")));
    uint8_t x[32], y[32];
    quorvex_test::public_point(key.data(), x, y);
    by_point.SetFirmwarePublicPoint(x, y);
    EXPECT_EQ(by_point.firmware_key(), FirmwarePackager::Scalar{});
    ASSERT_TRUE(quiet_encrypt(by_point));

    EXPECT_EQ(unsigned_part(by_point), unsigned_part(by_key));
    ASSERT_NE(by_point.record_sha256(), nullptr);
    EXPECT_EQ(Bytes(by_point.record_sha256(), by_point.record_sha256() + 32),
              Bytes(by_key.record_sha256(), by_key.record_sha256() + 32));
}

// The batch's engine (OpenSSL) makes quorvex's image (mbedTLS) but for the signature, to a
// scalar and to a point alike, and its signature verifies under mbedTLS as the device checks it.
TEST(ManyImages, BothEnginesMakeTheSameImage) {
    Loaded loaded;
    const Bytes key = scalar(0x35);
    tool_runner::write_file(loaded.dir.file("key"), key);
    tool_runner::write_file(loaded.dir.file("rand"), scalar(0x46));
    uint8_t x[32], y[32];
    quorvex_test::public_point(key.data(), x, y);

    Bytes reference;
    for (const auto engine :
         {FirmwarePackager::Engine::mbedtls, FirmwarePackager::Engine::openssl}) {
        for (const bool to_point : {false, true}) {
            SCOPED_TRACE(
                std::string(engine == FirmwarePackager::Engine::openssl ? "openssl" : "mbedtls") +
                (to_point ? ", to the point" : ", to the scalar"));
            FirmwarePackager packager;
            packager.ShareInputsOf(loaded.packager);
            packager.UseEngine(engine);
            ASSERT_TRUE(packager.LoadRandNumber(loaded.dir.file("rand")));
            if (to_point) {
                packager.SetFirmwarePublicPoint(x, y);
            } else {
                testing::internal::CaptureStdout();
                ASSERT_TRUE(packager.LoadFirmwareKey(loaded.dir.file("key")));
                testing::internal::GetCapturedStdout();
            }
            ASSERT_TRUE(quiet_encrypt(packager));
            if (reference.empty()) reference = unsigned_part(packager);
            EXPECT_EQ(unsigned_part(packager), reference);
            const auto &sh = packager.secure_header();
            EXPECT_TRUE(quorvex_test::pss_verifies(&sh[SH_PUBKEY_N], &sh[SH_PUBKEY_E],
                                                   packager.output_data().data(),
                                                   112 + SH_SIGNED_BYTES, &sh[SH_SIGNATURE]));
        }
    }
}

// One packager, image after image: each has its own random numbers and decrypts with its own
// device's scalar only; the signing context is built once (its lines printed once).
TEST(ManyImages, OnePackagerMakesImageAfterImage) {
    Loaded loaded;
    std::string errors;
    FirmwarePackager worker;
    worker.CollectMessages(&errors);
    worker.ShareInputsOf(loaded.packager);
    Bytes previous_r;
    testing::internal::CaptureStdout();  // the signing context's lines
    for (uint8_t device = 1; device <= 3; ++device) {
        SCOPED_TRACE(device);
        const Bytes key = scalar(device);
        uint8_t x[32], y[32];
        quorvex_test::public_point(key.data(), x, y);
        ASSERT_TRUE(worker.DrawRandNumber());
        worker.SetFirmwarePublicPoint(x, y);
        ASSERT_TRUE(worker.EncryptAndSign()) << errors;
        const auto &sh = worker.secure_header();
        const Bytes r(sh.begin() + SH_EPHEMERAL_X, sh.begin() + SH_ZERO);
        EXPECT_NE(r, previous_r);
        previous_r = r;
        const Bytes expected(loaded.packager.firmware_data().begin(),
                             loaded.packager.firmware_data().begin() + kBody);
        const uint8_t *ciphertext = worker.output_data().data();
        Bytes decrypted = quorvex_test::reference_decrypt(
            key.data(), &sh[SH_EPHEMERAL_X], &sh[SH_EPHEMERAL_Y], 0, ciphertext, kBody);
        EXPECT_EQ(decrypted, expected);
        const Bytes other = scalar(device + 100);
        decrypted = quorvex_test::reference_decrypt(other.data(), &sh[SH_EPHEMERAL_X],
                                                    &sh[SH_EPHEMERAL_Y], 0, ciphertext, kBody);
        EXPECT_NE(decrypted, expected);
        EXPECT_TRUE(quorvex_test::pss_verifies(&sh[SH_PUBKEY_N], &sh[SH_PUBKEY_E], ciphertext,
                                               112 + SH_SIGNED_BYTES, &sh[SH_SIGNATURE]));
        worker.WipeImageSecrets();
        EXPECT_EQ(worker.rand_number(), FirmwarePackager::Scalar{});
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("hash:"), printed.rfind("hash:")) << printed;
    EXPECT_TRUE(errors.empty()) << errors;
}

// Collected errors are the caller's to report: none reaches the log, the last one is kept, and
// the firmware key loader prints no progress digits.
TEST(ManyImages, CollectedErrorsAreNotLogged) {
    Loaded loaded;
    std::string errors;
    FirmwarePackager worker;
    worker.CollectMessages(&errors);
    worker.ShareInputsOf(loaded.packager);
    tool_runner::write_file(loaded.dir.file("zero"), Bytes(32, 0));
    tool_runner::write_file(loaded.dir.file("short"), Bytes(31, 1));

    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(worker.LoadFirmwareKey(loaded.dir.file("short")));
    EXPECT_EQ(errors, "invalid fwkey size!");
    EXPECT_FALSE(worker.LoadFirmwareKey(loaded.dir.file("missing")));
    EXPECT_EQ(errors, "open firmware key file failed!");
    ASSERT_TRUE(worker.LoadFirmwareKey(loaded.dir.file("zero")));
    EXPECT_FALSE(worker.EncryptAndSign());
    EXPECT_EQ(errors.rfind("firmware key is invalid", 0), 0u) << errors;
    EXPECT_FALSE(worker.SaveSecureFirmwareAs(loaded.dir.file("no/such/dir/image.bin")));
    EXPECT_EQ(errors.rfind("failed to open file: ", 0), 0u) << errors;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.messages(google::GLOG_ERROR).empty());
}

}  // namespace
