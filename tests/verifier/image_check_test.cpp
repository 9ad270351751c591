// The image checker called directly: hostile bytes of every length up to past one secure
// header, and every single-byte change of real images (made by quorvex) being caught.
#include <text/hex.h>

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <image/image_format.h>
#include <verifier/image_check.h>
#include <verifier/report_format.h>

#include "firmware_kit.h"
#include "verify_runs.h"

namespace {

using tool_runner::Bytes;
using verifier::CheckId;
using verifier::Verdict;

Verdict verdict_of(const verifier::VerifyReport &report, CheckId id) {
    for (const verifier::CheckResult &check : report.checks) {
        if (check.id == id) return check.result;
    }
    ADD_FAILURE() << "no check " << verifier::check_name(id);
    return Verdict::fail;
}

// Zeros, 0xFF and random bytes of every length from 0 to 1200, with and without a key and with
// every expectation set: never a pass, never a read out of bounds (the sanitizer build checks),
// and the length verdict exactly where a secure header starts to fit.
TEST(ImageCheck, HostileBytesOfEveryLengthFailCleanly) {
    const Bytes key = verify_runs::firmware_key(1);
    verifier::VerifyOptions keyed;
    keyed.firmware_key = key.data();
    keyed.product_id = 0;
    keyed.pubkey_hash = std::array<uint8_t, 32>{};
    keyed.key = verifier::SignerKey{Bytes(256, 0xFF), Bytes{1, 0, 1}};
    verifier::VerifyOptions bare;

    const Bytes sources[] = {Bytes(1200, 0x00), Bytes(1200, 0xFF),
                             firmware_kit::seeded_bytes(1200, 42)};
    for (const Bytes &source : sources) {
        for (size_t length = 0; length <= source.size(); ++length) {
            const Bytes bytes(source.begin(), source.begin() + length);
            for (const verifier::VerifyOptions *options : {&bare, &keyed}) {
                const verifier::VerifyReport report =
                    verifier::verify_image_bytes(bytes.data(), bytes.size(), *options);
                ASSERT_FALSE(report.passed()) << "length " << length;
                ASSERT_EQ(verdict_of(report, CheckId::length) == Verdict::pass,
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
    struct ImageCase {
        size_t body_len;
        bool keyed;
    };
    for (const ImageCase c : {ImageCase{32, false}, ImageCase{17, true}}) {
        verify_runs::VerifyWorkspace space(static_cast<uint32_t>(c.body_len));
        space.package(firmware_kit::seeded_firmware(c.body_len, 0x01000000, 2), "fw.sec");
        const Bytes image = tool_runner::read_file(space.file("fw.sec"));
        ASSERT_EQ(image.size(), c.body_len + SECURE_HEADER_BYTES);

        // No pin: what is shown here is that the checks themselves catch every byte.
        verifier::VerifyOptions options;
        options.any_signer = true;
        if (c.keyed) options.firmware_key = space.key().data();
        const verifier::VerifyReport good =
            verifier::verify_image_bytes(image.data(), image.size(), options);
        ASSERT_TRUE(good.passed());
        ASSERT_EQ(verdict_of(good, CheckId::signature), Verdict::pass);
        if (c.keyed) {
            // Without the key the signature over encrypted header bytes cannot be checked, and
            // an image whose signature was not checked is never accepted.
            verifier::VerifyOptions keyless_options;
            keyless_options.any_signer = true;
            const verifier::VerifyReport keyless =
                verifier::verify_image_bytes(image.data(), image.size(), keyless_options);
            EXPECT_EQ(keyless.result(), verifier::VerifyReport::Outcome::unverified);
        }

        Bytes changed = image;
        for (size_t offset = 0; offset < image.size(); ++offset) {
            changed[offset] ^= 0x20;
            const verifier::VerifyReport report =
                verifier::verify_image_bytes(changed.data(), changed.size(), options);
            EXPECT_FALSE(report.passed()) << "body " << c.body_len << " offset " << offset;
            changed[offset] = image[offset];
        }
    }
}

// With the key, the buffer is decrypted in place to exactly the plain firmware.
TEST(ImageCheck, DecryptsInPlaceToThePlainFirmware) {
    verify_runs::VerifyWorkspace space(3);
    // The counter runs past 0xFFFFFFFF within the body and wraps.
    const Bytes plain = firmware_kit::seeded_firmware(1001, 0xFFFFFFF0, 4);
    const std::string digest = space.package(plain, "fw.sec", "0");
    std::vector<uint8_t> image = tool_runner::read_file(space.file("fw.sec"));
    verifier::VerifyOptions options;
    options.firmware_key = space.key().data();
    options.pubkey_hash = text::parse_digest_hex(digest);
    options.base_addr = 0;
    const verifier::VerifyReport report = verifier::verify_image(image, options);
    EXPECT_TRUE(report.passed());
    ASSERT_TRUE(report.decrypted);
    EXPECT_EQ(report.fields->counter_base, 0xFFFFFFF0u);
    EXPECT_EQ(image, plain);
    // A body of 4n + 1 bytes: three encrypted header bytes in the signed data.
    EXPECT_EQ(report.key_confirmation, verifier::KeyConfirmation::one_in_2_24);
}

// The check list is the report's: every report, the refusal of a short image included, holds
// every check once and in the list's order, and the reports below give every check a verdict
// other than skipped somewhere, so a check added to the list must also be carried out. The
// text and JSON reports name each one.
TEST(ImageCheck, EveryReportCoversTheCheckList) {
    verify_runs::VerifyWorkspace space(8);
    const Bytes plain = firmware_kit::seeded_firmware(4096, 0x01000000, 9);
    const std::string digest = space.package(plain, "fw.sec");
    const Bytes image = tool_runner::read_file(space.file("fw.sec"));
    Bytes dg_plain = plain;  // ends in the information header's first bytes: warns
    dg_plain[4094] = 'D';
    dg_plain[4095] = 'G';
    space.package(dg_plain, "dg.sec");
    const Bytes dg_image = tool_runner::read_file(space.file("dg.sec"));

    verifier::VerifyOptions bare;
    verifier::VerifyOptions everything;
    everything.firmware_key = space.key().data();
    everything.product_id = 0x1234;
    everything.pubkey_hash = text::parse_digest_hex(digest);
    everything.key = verifier::SignerKey{Bytes(256, 0xFF), Bytes{1, 0, 1}};  // another key
    everything.firmware_sha256 = std::array<uint8_t, 32>{};

    struct ReportCase {
        const Bytes *bytes;
        const verifier::VerifyOptions *options;
    };
    const Bytes too_short(100, 0);
    std::set<CheckId> carried_out;
    for (const ReportCase c :
         {ReportCase{&too_short, &bare}, ReportCase{&image, &bare}, ReportCase{&image, &everything},
          ReportCase{&dg_image, &everything}}) {
        const verifier::VerifyReport report =
            verifier::verify_image_bytes(c.bytes->data(), c.bytes->size(), *c.options);
        ASSERT_EQ(report.checks.size(), verifier::check_count);
        const std::string text = verifier::format_text_report({"x", c.bytes->size()}, report);
        const std::string json = verifier::format_json_report({"x", c.bytes->size()}, report);
        for (size_t i = 0; i < verifier::check_count; ++i) {
            const verifier::CheckResult &check = report.checks[i];
            EXPECT_EQ(check.id, static_cast<CheckId>(i)) << i;
            EXPECT_FALSE(check.reason.empty()) << check.name();
            if (check.result != Verdict::skipped) carried_out.insert(check.id);
            const std::string name = check.name();
            EXPECT_NE(text.find(" " + name + " "), std::string::npos) << name << text;
            EXPECT_NE(json.find("{\"name\":\"" + name + "\","), std::string::npos) << name;
        }
    }
    for (size_t i = 0; i < verifier::check_count; ++i) {
        EXPECT_EQ(carried_out.count(static_cast<CheckId>(i)), 1u)
            << verifier::check_names[i] << " is never carried out";
    }
}

// The outcome from the verdicts: a failure wins, then an unchecked signature, then a missing
// pin (which any_signer waives), then a warning (which strict refuses).
TEST(ImageCheck, OutcomeOfTheVerdicts) {
    using Outcome = verifier::VerifyReport::Outcome;
    struct OutcomeCase {
        const char *what;
        std::vector<std::pair<CheckId, Verdict>> checks;
        bool any_signer;
        Outcome expected;
        bool strict = false;
    };
    const auto signed_by = [](Verdict pin) {
        return std::vector<std::pair<CheckId, Verdict>>{{CheckId::pubkey_hash, pin},
                                                        {CheckId::signature, Verdict::pass}};
    };
    const OutcomeCase cases[] = {
        {"pinned by digest", signed_by(Verdict::pass), false, Outcome::pass},
        {"pinned by key",
         {{CheckId::signature_key, Verdict::pass}, {CheckId::signature, Verdict::pass}},
         false,
         Outcome::pass},
        {"no pin", signed_by(Verdict::skipped), false, Outcome::unpinned},
        {"no pin, any signer", signed_by(Verdict::skipped), true, Outcome::pass},
        {"wrong pin, any signer", signed_by(Verdict::fail), true, Outcome::fail},
        {"signature not checked",
         {{CheckId::pubkey_hash, Verdict::pass}, {CheckId::signature, Verdict::skipped}},
         false,
         Outcome::unverified},
        {"unpinned and unverified",
         {{CheckId::signature, Verdict::skipped}},
         false,
         Outcome::unverified},
        {"warned",
         {{CheckId::pubkey_hash, Verdict::pass},
          {CheckId::signature, Verdict::pass},
          {CheckId::length_bound, Verdict::warn}},
         false,
         Outcome::pass_with_warnings},
        {"warned, unpinned",
         {{CheckId::signature, Verdict::pass}, {CheckId::length_bound, Verdict::warn}},
         false,
         Outcome::unpinned},
        {"warned and failed",
         {{CheckId::pubkey_hash, Verdict::pass},
          {CheckId::signature, Verdict::pass},
          {CheckId::length_bound, Verdict::warn},
          {CheckId::firmware_sha256, Verdict::fail}},
         false,
         Outcome::fail},
        {"strict, nothing warned", signed_by(Verdict::pass), false, Outcome::pass, true},
        {"strict, warned",
         {{CheckId::pubkey_hash, Verdict::pass},
          {CheckId::signature, Verdict::pass},
          {CheckId::decrypt, Verdict::warn}},
         false,
         Outcome::warned_under_strict,
         true},
        {"strict, warned and failed",
         {{CheckId::pubkey_hash, Verdict::pass},
          {CheckId::signature, Verdict::pass},
          {CheckId::decrypt, Verdict::warn},
          {CheckId::firmware_sha256, Verdict::fail}},
         false,
         Outcome::fail,
         true},
        {"strict, warned, unpinned",
         {{CheckId::signature, Verdict::pass}, {CheckId::decrypt, Verdict::warn}},
         false,
         Outcome::unpinned,
         true},
    };
    for (const OutcomeCase &c : cases) {
        verifier::VerifyReport report;
        report.any_signer = c.any_signer;
        report.strict = c.strict;
        for (const auto &[id, result] : c.checks) report.checks.push_back({id, result, "r"});
        EXPECT_EQ(report.result(), c.expected) << c.what;
        EXPECT_EQ(report.passed(),
                  c.expected == Outcome::pass || c.expected == Outcome::pass_with_warnings)
            << c.what;
    }
}

}  // namespace
