// The image checker called directly: hostile bytes of every length up to past one secure
// header, and every single-byte change of real images (made by quorvex) being caught.
#include <gtest/gtest.h>
#include <image/image_format.h>
#include <verifier/image_check.h>

#include <memory>
#include <string>

#include "verify_runs.h"

namespace {

using tool_runner::Bytes;
using verifier::verdict;

verdict verdict_of(const verifier::verify_report &report, const std::string &name) {
    for (const verifier::check_result &check : report.checks) {
        if (check.name == name) return check.result;
    }
    ADD_FAILURE() << "no check " << name;
    return verdict::fail;
}

// Zeros, 0xFF and random bytes of every length from 0 to 1200, with and without a key and with
// every expectation set: never a pass, never a read out of bounds (the sanitizer build checks),
// and the length verdict exactly where a secure header starts to fit.
TEST(ImageCheck, HostileBytesOfEveryLengthFailCleanly) {
    const Bytes key = verify_runs::firmware_key(1);
    verifier::verify_options keyed;
    keyed.firmware_key = key.data();
    keyed.product_id = 0;
    keyed.pubkey_hash = std::array<uint8_t, 32>{};
    keyed.key = verifier::signer_key{Bytes(256, 0xFF), Bytes{1, 0, 1}};
    verifier::verify_options bare;

    const Bytes sources[] = {Bytes(1200, 0x00), Bytes(1200, 0xFF),
                             verify_runs::random_bytes(1200, 42)};
    for (const Bytes &source : sources) {
        for (size_t length = 0; length <= source.size(); ++length) {
            const Bytes bytes(source.begin(), source.begin() + length);
            for (const verifier::verify_options *options : {&bare, &keyed}) {
                const verifier::verify_report report =
                    verifier::verify_image_bytes(bytes.data(), bytes.size(), *options);
                ASSERT_FALSE(report.passed()) << "length " << length;
                ASSERT_EQ(verdict_of(report, "length") == verdict::pass,
                          length > SECURE_HEADER_BYTES)
                    << length;
                ASSERT_EQ(report.fields.has_value(), length > SECURE_HEADER_BYTES);
            }
        }
    }
}

// Every byte of an image is either checked directly or covered by the signature, so flipping
// any one of them fails the image: without a key when the body is a whole number of words, and
// with the key when the signature also covers encrypted header bytes.
TEST(ImageCheck, EveryChangedByteFails) {
    struct image_case {
        size_t body_len;
        bool keyed;
    };
    for (const image_case c : {image_case{32, false}, image_case{17, true}}) {
        verify_runs::workspace space(static_cast<uint32_t>(c.body_len));
        space.package(verify_runs::plain_firmware(c.body_len, 0x01000000, 2), "fw.sec");
        const Bytes image = tool_runner::read_file(space.file("fw.sec"));
        ASSERT_EQ(image.size(), c.body_len + SECURE_HEADER_BYTES);

        verifier::verify_options options;
        if (c.keyed) options.firmware_key = space.key().data();
        const verifier::verify_report good =
            verifier::verify_image_bytes(image.data(), image.size(), options);
        ASSERT_TRUE(good.passed());
        ASSERT_EQ(verdict_of(good, "signature"), verdict::pass);
        if (c.keyed) {
            // Without the key the signature over encrypted header bytes cannot be checked, and
            // an image whose signature was not checked is never accepted.
            const verifier::verify_report keyless = verifier::verify_image_bytes(
                image.data(), image.size(), verifier::verify_options{});
            EXPECT_EQ(keyless.result(), verifier::verify_report::outcome::unverified);
        }

        Bytes changed = image;
        for (size_t offset = 0; offset < image.size(); ++offset) {
            changed[offset] ^= 0x20;
            const verifier::verify_report report =
                verifier::verify_image_bytes(changed.data(), changed.size(), options);
            EXPECT_FALSE(report.passed()) << "body " << c.body_len << " offset " << offset;
            changed[offset] = image[offset];
        }
    }
}

// With the key, the buffer is decrypted in place to exactly the plain firmware.
TEST(ImageCheck, DecryptsInPlaceToThePlainFirmware) {
    verify_runs::workspace space(3);
    const Bytes plain = verify_runs::plain_firmware(1001, 0x00FFFFF0, 4);
    space.package(plain, "fw.sec", "0x01000000");
    std::vector<uint8_t> image = tool_runner::read_file(space.file("fw.sec"));
    verifier::verify_options options;
    options.firmware_key = space.key().data();
    const verifier::verify_report report = verifier::verify_image(image, options);
    EXPECT_TRUE(report.passed());
    ASSERT_TRUE(report.decrypted);
    EXPECT_EQ(report.fields->counter_base, 0xFFFFFFF0u);
    EXPECT_EQ(image, plain);
}

}  // namespace
