// The image builder as a run of many images uses it: to a device's scalar or its point, on
// either engine, image after image from one signing context, and failures returned, not logged;
// and the inputs it is built from, loaded once.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <cipher/building_blocks.h>
#include <cipher/engine.h>
#include <cipher/firmware_cipher.h>
#include <image/image_format.h>
#include <packager/image_builder.h>
#include <packager/loaded_inputs.h>

#include "ecies_reference.h"
#include "firmware_kit.h"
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

// A firmware and the signing key loaded once, as a run loads them.
struct Loaded {
    TempDir dir;
    packager::FirmwareFile firmware;
    packager::SigningKeyHolder key;
    Bytes header_start = Bytes(SECURE_HEADER_BYTES);
    Loaded() {
        // The image address at the load address: the keystream's counter starts at 0.
        tool_runner::write_file(
            dir.file("fw"),
            firmware_kit::plain_firmware(
                firmware_kit::stepped_bytes(kBody, 13, 1),
                firmware_kit::info_header(DEFAULT_LOAD_ADDR, Bytes(INFO_HEADER_BYTES, 0x5A))));
        std::string error;
        fileio::ReadResult read{};
        EXPECT_EQ(key.load(std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_pkcs1.der", {},
                           error, read),
                  packager::SigningKeyHolder::Loaded::loaded);
        EXPECT_EQ(firmware.load(dir.file("fw"), read), packager::FirmwareRefusal::none);
        packager::start_secure_header(firmware.info_header(), 7, header_start.data());
    }

    packager::PlainFirmware plain() const { return firmware.plain(DEFAULT_LOAD_ADDR); }

    std::unique_ptr<packager::ImageBuilder> builder(firmwareCipher_engine engine) const {
        testing::internal::CaptureStdout();  // the record's lines
        auto made = packager::ImageBuilder::create(key.source(),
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
        std::copy_n(loaded.header_start.begin(), SH_CIPHER_HEADER_END, header.begin());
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
// scalar and to a point alike, and its signature verifies under mbedTLS as the device checks it;
// the image decrypts, by an implementation of its own, to the body.
TEST(ImageBuilder, EveryEngineAndRecipientMakesQuorvexsImage) {
    Loaded loaded;
    const Bytes key = scalar(0x35);
    const Bytes random = scalar(0x46);
    uint8_t x[32], y[32];
    quorvex_test::public_point(key.data(), x, y);

    Bytes reference;
    {
        const auto quorvexs = loaded.builder(FIRMWARE_CIPHER_ENGINE_MBEDTLS);
        ASSERT_NE(quorvexs, nullptr);
        Image image(loaded);
        ASSERT_EQ(quorvexs
                      ->build(loaded.plain(), packager::Recipient::of_scalar(key.data()),
                              random.data(), image.output.data(), image.header.data())
                      .status,
                  packager::BuildStatus::built);
        reference = image.unsigned_part();
        const uint8_t *sh = image.header.data();
        EXPECT_EQ(
            quorvex_test::reference_decrypt(key.data(), sh + SH_EPHEMERAL_X, sh + SH_EPHEMERAL_Y, 0,
                                            image.output.data(), kBody),
            Bytes(loaded.firmware.data().begin(), loaded.firmware.data().begin() + kBody));
    }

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
                builder->build(loaded.plain(), to, random.data(), image.output.data(),
                               image.header.data(), &digest);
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
        loaded.key.source(), *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_OPENSSL), true);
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
                      ->build(loaded.plain(), packager::Recipient::of_point(x, y), random.data(),
                              image.output.data(), image.header.data())
                      .status,
                  packager::BuildStatus::built);
        const uint8_t *sh = image.header.data();
        const Bytes r(sh + SH_EPHEMERAL_X, sh + SH_ZERO);
        EXPECT_NE(r, previous_r);
        previous_r = r;
        const Bytes expected(loaded.firmware.data().begin(),
                             loaded.firmware.data().begin() + kBody);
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

// Failures come back to the caller as a status and a reason; nothing is printed, and a failed
// image carries no signature.
TEST(ImageBuilder, FailuresAreReturnedNotPrinted) {
    Loaded loaded;
    const auto builder = loaded.builder(FIRMWARE_CIPHER_ENGINE_MBEDTLS);
    ASSERT_NE(builder, nullptr);
    // The proof's own library signs nothing and cannot check itself: no builder on it.
    std::string why;
    EXPECT_EQ(packager::ImageBuilder::create(
                  loaded.key.source(), *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_NETTLE),
                  false, &why),
              nullptr);
    EXPECT_EQ(why, "the engine Nettle cannot be proven by Nettle");

    testing::internal::CaptureStdout();
    const Bytes zero(32, 0);
    const Bytes random = scalar(0x44);
    Image image(loaded);
    const packager::BuildResult result =
        builder->build(loaded.plain(), packager::Recipient::of_scalar(zero.data()), random.data(),
                       image.output.data(), image.header.data());
    EXPECT_EQ(result.status, packager::BuildStatus::firmware_key_invalid);
    EXPECT_EQ(Bytes(image.header.begin() + SH_SIGNATURE, image.header.end()),
              Bytes(SIGNATURE_BYTES, 0))
        << "no signature on a failed image";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A refused signing key says why: the cipher library's reason, never the key's bytes.
TEST(ImageBuilder, RefusedKeysSayWhy) {
    const std::string data = QUORVEX_TEST_DATA;
    const struct {
        const char *file;
        const char *why;
    } cases[] = {
        {"test_only_rsa1024.der",
         "the key is not RSA-2048 with a public exponent below 2^24 (its modulus has 1024 bits)"},
        {"test_only_rsa2048_e16777217.der",
         "the key is not RSA-2048 with a public exponent below 2^24 (its modulus has 2048 bits)"},
        {"test_only_ec_p256.der", "the key is not an RSA key"},
        {"test_only_rsa2048_encrypted_nul.pem", "PK - Private key password can't be empty"},
        {"README.md", "PK - Invalid key tag or value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        packager::SigningKeyHolder key;
        std::string error;
        fileio::ReadResult read{};
        ASSERT_EQ(key.load(data + "/" + c.file, {}, error, read),
                  packager::SigningKeyHolder::Loaded::loaded);
        std::string why;
        EXPECT_EQ(packager::ImageBuilder::create(
                      key.source(), *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_MBEDTLS),
                      false, &why),
                  nullptr);
        EXPECT_EQ(why, c.why);
    }
}

// What a run loads once: a refused firmware or key file says why, and leaves what was loaded
// before as it was.
TEST(LoadedInputs, RefusalsSayWhyAndKeepWhatWasLoaded) {
    Loaded loaded;
    const Bytes good = loaded.firmware.data();
    Bytes wrong_tag = good;
    wrong_tag[kBody + INFO_TAG_1] = 'X';
    tool_runner::write_file(loaded.dir.file("short"), Bytes(INFO_HEADER_BYTES - 1, 0x44));
    tool_runner::write_file(loaded.dir.file("tag"), wrong_tag);
    std::filesystem::create_directory(loaded.dir.file("folder"));
    const struct {
        const char *name;
        packager::FirmwareRefusal refusal;
        std::string cause;  // of the read, when it failed
    } cases[] = {
        {"missing", packager::FirmwareRefusal::open_failed, "No such file or directory"},
        {"folder", packager::FirmwareRefusal::open_failed, "not a regular file"},
        {"short", packager::FirmwareRefusal::too_short, ""},
        {"tag", packager::FirmwareRefusal::wrong_tag, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fileio::ReadResult read{};
        EXPECT_EQ(loaded.firmware.load(loaded.dir.file(c.name), read), c.refusal);
        EXPECT_EQ(read.status == fileio::ReadStatus::read ? "" : fileio::read_failure_cause(read),
                  c.cause);
        EXPECT_EQ(loaded.firmware.data(), good);
        EXPECT_EQ(loaded.firmware.body_len(), kBody);
    }

    const Bytes key_file = loaded.key.key_file();
    ASSERT_FALSE(key_file.empty());
    for (const char *name : {"missing", "folder"}) {
        SCOPED_TRACE(name);
        std::string error;
        fileio::ReadResult read{};
        EXPECT_EQ(loaded.key.load(loaded.dir.file(name), {}, error, read),
                  packager::SigningKeyHolder::Loaded::file_unreadable);
        EXPECT_EQ(fileio::read_failure_cause(read), std::string(name) == "missing"
                                                        ? "No such file or directory"
                                                        : "not a regular file");
        EXPECT_EQ(loaded.key.key_file(), key_file);
    }
}

}  // namespace
