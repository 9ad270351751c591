// EncryptAndSign: what the device will find in the secure header and the signed data, checked
// with the test-side decryptor and PSS verifier.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cipher/firmware_cipher.h>
#include <quorvex/firmware_packager.h>

#include "ecies_reference.h"
#include "firmware_kit.h"
#include "log_capture.h"
#include "tool_runner.h"

namespace {

using tool_runner::Bytes;
using tool_runner::TempDir;

// The P-256 group order, FIPS 186-4 appendix D.1.2.3.
const Bytes kOrder = quorvex_test::p256_order();

// Bytes 1 to 32 in order: a valid P-256 scalar, since it is nonzero and its leading 0x01 keeps it
// far below the group order.
Bytes test_key() {
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i + 1);
    return key;
}

// Rounds up to the 16-byte block: 17 gives 32, 64 stays 64, and 0 stays 0.
uint32_t round16(uint32_t n) { return (n + 15) / 16 * 16; }

// Inputs on disk, loaded into a packager in the order of a packaging run.
struct Inputs {
    // Declared in the struct so that the input files exist for as long as the Inputs object does.
    TempDir dir;
    Bytes firmware_key = test_key();
    Bytes rand_number;  // empty: keep the drawn numbers
    std::string sign_key = "test_only_rsa2048_pkcs1.der";
    uint32_t body_length = 64;
    uint32_t image_addr = 0x01000000;
    // Null skips ParseBaseAddr, so the packager keeps its own default load address.
    const char *base_addr = nullptr;

    Bytes body() const { return firmware_kit::stepped_bytes(body_length, 7, 3); }
    // Depends only on image_addr, so a test can call it again after load() and get the same header
    // bytes that were written to the firmware file.
    Bytes info_header() const {
        return firmware_kit::info_header(image_addr, Bytes(INFO_HEADER_BYTES, 0x5A));
    }
    // The ASSERT macros only return from this function, so a caller must check HasFatalFailure()
    // before it uses the packager. Every input has to load successfully, even in the failure
    // cases, because those expect the refusal from EncryptAndSign.
    void load(FirmwarePackager &packager) {
        tool_runner::write_file(dir.file("fw"),
                                firmware_kit::plain_firmware(body(), info_header()));
        tool_runner::write_file(dir.file("key"), firmware_key);
        tool_runner::write_file(dir.file("pub"), {});
        ASSERT_TRUE(packager.SetProductId(0x1234));
        if (!rand_number.empty()) {
            tool_runner::write_file(dir.file("rand"), rand_number);
            ASSERT_TRUE(packager.LoadRandNumber(dir.file("rand")));
        }
        // The result is kept in a variable and asserted only after the capture ends. An ASSERT in
        // between would return with stdout still captured, and googletest allows just one stdout
        // capture at a time.
        testing::internal::CaptureStdout();
        const bool key_loaded = packager.LoadFirmwareKey(dir.file("key"));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(key_loaded);
        ASSERT_TRUE(packager.LoadSignatureKeyPair(std::string(QUORVEX_TEST_DATA) + "/" + sign_key,
                                                  dir.file("pub")));
        ASSERT_TRUE(packager.LoadFirmware(dir.file("fw")));
        if (base_addr != nullptr) {
            ASSERT_TRUE(packager.ParseBaseAddr(base_addr));
        }
    }
};

// Discards what the call prints and passes its result on. The capture ends before the return, so a
// failing run leaves stdout usable for the next case.
bool encrypt_and_sign_quietly(FirmwarePackager &packager) {
    testing::internal::CaptureStdout();
    const bool ok = packager.EncryptAndSign();
    testing::internal::GetCapturedStdout();
    return ok;
}

struct LayoutCase {
    uint32_t body_length;
    uint32_t image_addr;
    const char *base_addr;
    // The image address minus the load address, modulo 2^32. In the last row 0x00000100 -
    // 0xffffff00 wraps to 0x200; in the second, 0x01000040 without a base address gives 0x40, so
    // the default load address is 0x01000000.
    uint32_t counter_base;
};

const LayoutCase layout_cases[] = {
    {64, 0x01000000, nullptr, 0},          // multiple of 16: no extension
    {17, 0x01000040, nullptr, 0x40},       // L = 32: 3 header bytes encrypted, then zeros
    {1, 0x08000000, "0x08000000", 0},      // L = 16
    {100, 0x00000100, "ffffff00", 0x200},  // image_addr below load_addr: wraps around
};

TEST(EncryptAndSign, BuildsTheSignedDataAndTheSecureHeader) {
    for (const LayoutCase &c : layout_cases) {
        SCOPED_TRACE("body " + std::to_string(c.body_length));
        Inputs inputs;
        inputs.body_length = c.body_length;
        inputs.image_addr = c.image_addr;
        inputs.base_addr = c.base_addr;
        FirmwarePackager packager;
        inputs.load(packager);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        // Created after load(), so that only messages from EncryptAndSign are collected.
        LogCapture log;
        ASSERT_TRUE(encrypt_and_sign_quietly(packager));
        EXPECT_TRUE(log.messages(google::GLOG_ERROR).empty());

        const uint32_t L = round16(c.body_length);
        const uint8_t *out = packager.output_data().data();
        const auto &sh = packager.secure_header();
        // The reported length is the body alone, although the buffer goes on with padding and the
        // header copy that are signed with it.
        EXPECT_EQ(packager.output_len(), c.body_length);

        // R is the public point of the random numbers, followed by 8 zero bytes.
        uint8_t rx[32], ry[32];
        quorvex_test::public_point(packager.rand_number().data(), rx, ry);
        EXPECT_EQ(Bytes(sh.begin() + SH_EPHEMERAL_X, sh.begin() + SH_EPHEMERAL_Y),
                  Bytes(rx, rx + 32));
        EXPECT_EQ(Bytes(sh.begin() + SH_EPHEMERAL_Y, sh.begin() + SH_ZERO), Bytes(ry, ry + 32));
        EXPECT_EQ(Bytes(sh.begin() + SH_ZERO, sh.begin() + SH_PUBKEY), Bytes(8, 0));

        // The device decrypts with firmware key * R; the last word carries header bytes.
        const uint32_t words_bytes = (c.body_length + 3) / 4 * 4;
        Bytes expected = inputs.body();
        const Bytes header = inputs.info_header();
        expected.insert(expected.end(), header.begin(),
                        header.begin() + (words_bytes - c.body_length));
        EXPECT_EQ(quorvex_test::reference_decrypt(inputs.firmware_key.data(), rx, ry,
                                                  c.counter_base, out, words_bytes),
                  expected);
        // The rest of the extension stays plain zeros: bytes 20 to 31 for the 17-byte body, 100 to
        // 111 for the 100-byte one. With 64 bytes the range is empty and the check passes
        // trivially.
        EXPECT_TRUE(std::all_of(out + words_bytes, out + L, [](uint8_t b) { return b == 0; }));

        // Signed data: extended ciphertext, then the secure header's first 648 bytes.
        EXPECT_EQ(Bytes(out + L, out + L + SH_SIGNED_BYTES),
                  Bytes(sh.begin(), sh.begin() + SH_SIGNED_BYTES));
        // The modulus and exponent come from the secure header itself, so this also shows that the
        // key record there matches the key that signed.
        EXPECT_TRUE(quorvex_test::pss_verifies(&sh[SH_PUBKEY_N], &sh[SH_PUBKEY_E], out,
                                               L + SH_SIGNED_BYTES, &sh[SH_SIGNATURE]));
        // Flipping one product ID bit must break the signature. This proves that the field is
        // covered and that the verifier does not accept just anything.
        Bytes tampered(out, out + L + SH_SIGNED_BYTES);
        tampered[L + SH_PRODUCT_ID] ^= 1;
        EXPECT_FALSE(quorvex_test::pss_verifies(&sh[SH_PUBKEY_N], &sh[SH_PUBKEY_E], tampered.data(),
                                                tampered.size(), &sh[SH_SIGNATURE]));
    }
}

TEST(EncryptAndSign, RepeatsEverythingButTheSignatureForTheSameInputs) {
    Bytes first_header;
    Bytes first_signature;
    for (int run = 0; run < 2; ++run) {
        Inputs inputs;
        inputs.rand_number = test_key();
        // Replaces the last byte, 0x20, so that the random numbers differ from the firmware key,
        // which is also test_key().
        inputs.rand_number[31] = 0x42;
        FirmwarePackager packager;
        inputs.load(packager);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        ASSERT_TRUE(encrypt_and_sign_quietly(packager));
        const auto &sh = packager.secure_header();
        Bytes header(sh.begin(), sh.begin() + SH_SIGNATURE);
        // Puts the encrypted body in front of the header fields, so one comparison covers
        // everything that must repeat.
        header.insert(header.begin(), packager.output_data().begin(),
                      packager.output_data().begin() + inputs.body_length);
        Bytes signature(sh.begin() + SH_SIGNATURE, sh.end());
        if (run == 0) {
            first_header = header;
            first_signature = signature;
        } else {
            EXPECT_EQ(header, first_header);
            // PSS draws a fresh salt for each signature, so equal inputs still give different
            // signature bytes.
            EXPECT_NE(signature, first_signature);
        }
    }
}

TEST(EncryptAndSign, ReportsEachFailingStep) {
    // 32 zero bytes are not the same as an empty value: load() writes these to a file, while an
    // empty rand_number keeps the drawn numbers.
    Bytes zero_random(32, 0);
    // The three firmware key rows cover both ends of the valid range: zero, the group order itself
    // as the smallest value that is too large, and all 0xFF. Rows with a null info leave INFO
    // lines unchecked.
    struct Case {
        const char *name;
        Bytes firmware_key;
        Bytes rand_number;
        const char *sign_key;
        uint32_t body_length;
        const char *error;
        const char *info;  // expected INFO line, or nullptr
    } cases[] = {
        {"zero firmware key",
         Bytes(32, 0),
         {},
         "test_only_rsa2048_pkcs1.der",
         64,
         "firmware key is invalid: not a P-256 private scalar (0 or not below the group order)",
         nullptr},
        {"firmware key 0xFF..FF",
         Bytes(32, 0xFF),
         {},
         "test_only_rsa2048_pkcs1.der",
         64,
         "firmware key is invalid: not a P-256 private scalar (0 or not below the group order)",
         nullptr},
        {"firmware key = order",
         kOrder,
         {},
         "test_only_rsa2048_pkcs1.der",
         64,
         "firmware key is invalid: not a P-256 private scalar (0 or not below the group order)",
         nullptr},
        {"PEM without zero byte",
         test_key(),
         {},
         "test_only_rsa2048_pkcs1.pem",
         64,
         "firmwareCipher_init failed!",
         nullptr},
        {"empty body",
         test_key(),
         {},
         "test_only_rsa2048_pkcs1.der",
         0,
         "firmwareCipher_ecies failed!",
         "error code: -1"},
        {"zero random numbers", test_key(), zero_random, "test_only_rsa2048_pkcs1.der", 64,
         "firmwareCipher_ecies failed!", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inputs inputs;
        inputs.firmware_key = c.firmware_key;
        inputs.rand_number = c.rand_number;
        inputs.sign_key = c.sign_key;
        inputs.body_length = c.body_length;
        FirmwarePackager packager;
        inputs.load(packager);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        LogCapture log;
        EXPECT_FALSE(encrypt_and_sign_quietly(packager));
        // Compares the whole list, so a second error line fails the test just as a missing one
        // does.
        EXPECT_EQ(log.messages(google::GLOG_ERROR), std::vector<std::string>{c.error});
        if (c.info != nullptr) {
            EXPECT_EQ(log.messages(google::GLOG_INFO), std::vector<std::string>{c.info});
        }
        for (const auto &line : log.lines) {
            EXPECT_EQ(line.file, "quorvex.cpp");
        }
    }
}

}  // namespace
