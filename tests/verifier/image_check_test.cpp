// The image checker called directly: hostile bytes of every length up to past one secure
// header, and every single-byte change of real images (made by quorvex) being caught.
#include <gtest/gtest.h>
#include <image/image_format.h>
#include <verifier/image_check.h>
#include <verifier/report_format.h>
#include <image/text_codec.h>

#include <memory>
#include <set>
#include <string>

#include "verify_runs.h"

namespace {

using tool_runner::Bytes;
using verifier::check_id;
using verifier::verdict;

verdict verdict_of(const verifier::verify_report &report, check_id id) {
    for (const verifier::check_result &check : report.checks) {
        if (check.id == id) return check.result;
    }
    ADD_FAILURE() << "no check " << verifier::check_name(id);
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
                ASSERT_EQ(verdict_of(report, check_id::length) == verdict::pass,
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

        // No pin: what is shown here is that the checks themselves catch every byte.
        verifier::verify_options options;
        options.any_signer = true;
        if (c.keyed) options.firmware_key = space.key().data();
        const verifier::verify_report good =
            verifier::verify_image_bytes(image.data(), image.size(), options);
        ASSERT_TRUE(good.passed());
        ASSERT_EQ(verdict_of(good, check_id::signature), verdict::pass);
        if (c.keyed) {
            // Without the key the signature over encrypted header bytes cannot be checked, and
            // an image whose signature was not checked is never accepted.
            verifier::verify_options keyless_options;
            keyless_options.any_signer = true;
            const verifier::verify_report keyless =
                verifier::verify_image_bytes(image.data(), image.size(), keyless_options);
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
    const std::string digest = space.package(plain, "fw.sec", "0x01000000");
    std::vector<uint8_t> image = tool_runner::read_file(space.file("fw.sec"));
    verifier::verify_options options;
    options.firmware_key = space.key().data();
    options.pubkey_hash = image_text::parse_digest_hex(digest);
    const verifier::verify_report report = verifier::verify_image(image, options);
    EXPECT_TRUE(report.passed());
    ASSERT_TRUE(report.decrypted);
    EXPECT_EQ(report.fields->counter_base, 0xFFFFFFF0u);
    EXPECT_EQ(image, plain);
}

// The check list is the report's: every report, the refusal of a short image included, holds
// every check once and in the list's order, and the reports below give every check a verdict
// other than skipped somewhere, so a check added to the list must also be carried out. The
// text and JSON reports name each one.
TEST(ImageCheck, EveryReportCoversTheCheckList) {
    verify_runs::workspace space(8);
    const Bytes plain = verify_runs::plain_firmware(4096, 0x01000000, 9);
    const std::string digest = space.package(plain, "fw.sec");
    const Bytes image = tool_runner::read_file(space.file("fw.sec"));
    Bytes dg_plain = plain;  // ends in the information header's first bytes: warns
    dg_plain[4094] = 'D';
    dg_plain[4095] = 'G';
    space.package(dg_plain, "dg.sec");
    const Bytes dg_image = tool_runner::read_file(space.file("dg.sec"));

    verifier::verify_options bare;
    verifier::verify_options everything;
    everything.firmware_key = space.key().data();
    everything.product_id = 0x1234;
    everything.pubkey_hash = image_text::parse_digest_hex(digest);
    everything.key = verifier::signer_key{Bytes(256, 0xFF), Bytes{1, 0, 1}};  // another key
    everything.firmware_sha256 = std::array<uint8_t, 32>{};

    struct report_case {
        const Bytes *bytes;
        const verifier::verify_options *options;
    };
    const Bytes too_short(100, 0);
    std::set<check_id> carried_out;
    for (const report_case c :
         {report_case{&too_short, &bare}, report_case{&image, &bare},
          report_case{&image, &everything}, report_case{&dg_image, &everything}}) {
        const verifier::verify_report report =
            verifier::verify_image_bytes(c.bytes->data(), c.bytes->size(), *c.options);
        ASSERT_EQ(report.checks.size(), verifier::check_count);
        const std::string text = verifier::format_text_report({"x", c.bytes->size()}, report);
        const std::string json = verifier::format_json_report({"x", c.bytes->size()}, report);
        for (size_t i = 0; i < verifier::check_count; ++i) {
            const verifier::check_result &check = report.checks[i];
            EXPECT_EQ(check.id, static_cast<check_id>(i)) << i;
            EXPECT_FALSE(check.reason.empty()) << check.name();
            if (check.result != verdict::skipped) carried_out.insert(check.id);
            const std::string name = check.name();
            EXPECT_NE(text.find(" " + name + " "), std::string::npos) << name << text;
            EXPECT_NE(json.find("{\"name\":\"" + name + "\","), std::string::npos) << name;
        }
    }
    for (size_t i = 0; i < verifier::check_count; ++i) {
        EXPECT_EQ(carried_out.count(static_cast<check_id>(i)), 1u)
            << verifier::check_names[i] << " is never carried out";
    }
}

// The outcome from the verdicts: a failure wins, then an unchecked signature, then a missing
// pin (which any_signer waives), then a warning.
TEST(ImageCheck, OutcomeOfTheVerdicts) {
    using outcome = verifier::verify_report::outcome;
    struct outcome_case {
        const char *what;
        std::vector<std::pair<check_id, verdict>> checks;
        bool any_signer;
        outcome expected;
    };
    const auto signed_by = [](verdict pin) {
        return std::vector<std::pair<check_id, verdict>>{{check_id::pubkey_hash, pin},
                                                         {check_id::signature, verdict::pass}};
    };
    const outcome_case cases[] = {
        {"pinned by digest", signed_by(verdict::pass), false, outcome::pass},
        {"pinned by key",
         {{check_id::signature_key, verdict::pass}, {check_id::signature, verdict::pass}},
         false,
         outcome::pass},
        {"no pin", signed_by(verdict::skipped), false, outcome::unpinned},
        {"no pin, any signer", signed_by(verdict::skipped), true, outcome::pass},
        {"wrong pin, any signer", signed_by(verdict::fail), true, outcome::fail},
        {"signature not checked",
         {{check_id::pubkey_hash, verdict::pass}, {check_id::signature, verdict::skipped}},
         false,
         outcome::unverified},
        {"unpinned and unverified",
         {{check_id::signature, verdict::skipped}},
         false,
         outcome::unverified},
        {"warned",
         {{check_id::pubkey_hash, verdict::pass},
          {check_id::signature, verdict::pass},
          {check_id::length_bound, verdict::warn}},
         false,
         outcome::pass_with_warnings},
        {"warned, unpinned",
         {{check_id::signature, verdict::pass}, {check_id::length_bound, verdict::warn}},
         false,
         outcome::unpinned},
        {"warned and failed",
         {{check_id::pubkey_hash, verdict::pass},
          {check_id::signature, verdict::pass},
          {check_id::length_bound, verdict::warn},
          {check_id::firmware_sha256, verdict::fail}},
         false,
         outcome::fail},
    };
    for (const outcome_case &c : cases) {
        verifier::verify_report report;
        report.any_signer = c.any_signer;
        for (const auto &[id, result] : c.checks) report.checks.push_back({id, result, "r"});
        EXPECT_EQ(report.result(), c.expected) << c.what;
        EXPECT_EQ(report.passed(),
                  c.expected == outcome::pass || c.expected == outcome::pass_with_warnings)
            << c.what;
    }
}

}  // namespace
