// What quorvex-verify says of the firmware key it decrypted with, and what --strict makes of
// it. The format binds the key only through the 1 to 3 encrypted header bytes that complete a
// body's last word; a wrong key gets them right once in 2^(8 bytes), and a body of whole words
// binds it not at all. So a decryption is a warning with that strength, until the plain
// firmware's digest (--firmware_sha256) confirms the key; under --strict the warning fails the
// image, and no plain firmware is written.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cipher/building_blocks.h>
#include <verifier/image_check.h>

#include "firmware_kit.h"
#include "hex_text.h"
#include "verify_runs.h"

namespace {

using tool_runner::Bytes;
using verify_runs::test_data;
using verify_runs::VerifyWorkspace;

// Bodies of 4n, 4n + 1, 4n + 2 and 4n + 3 bytes: 3, 2, 1 and 0 encrypted header bytes past the
// body in the signed data. 64 fills its last 16 bytes, so only the key can make it warn.
constexpr size_t kBodies[] = {64, 61, 62, 63};

std::string sha256_hex(const Bytes &bytes) {
    Bytes digest(32);
    sha256_digest(bytes.data(), static_cast<uint32_t>(bytes.size()), digest.data());
    return hex_text::to_hex(digest);
}

std::string image_name(size_t body) { return "b" + std::to_string(body) + ".sec"; }

enum class Key {
    right,
    wrong_passing,  // another key whose signed bytes match: the signature verifies
    wrong_failing,  // another key whose signed bytes do not
};

struct ConfirmationCase {
    const char *what;
    size_t body;
    Key key;
    bool digest;  // --firmware_sha256 of the plain firmware given
    const char *decrypt;
    const char *confirmation;  // as the reason and key_confirmation say it
    int exit_code;             // without --strict; -o written exactly on 0
    int strict_exit_code;      // with it; -o written exactly on 0
};

void PrintTo(const ConfirmationCase &c, std::ostream *out) { *out << c.what; }

class KeyConfirmation : public ::testing::TestWithParam<ConfirmationCase> {
  protected:
    // One workspace: an image of each body length made with its firmware key, and for each a
    // wrong key that verifies and one that does not, found by the checker itself.
    static void SetUpTestSuite() {
        space_ = std::make_unique<VerifyWorkspace>(31);
        for (const size_t body : kBodies) {
            plain_[body] = firmware_kit::seeded_firmware(body, 0x01000000, 40 + body);
            digest_ = space_->package(plain_[body], image_name(body));
            const Bytes image = tool_runner::read_file(space_->file(image_name(body)));
            // One passing key in 256 for the one-byte tail: found in a few hundred tries. Two
            // and three bytes are out of reach here (65,536 and 2^24 tries); there a right key
            // stands for the wrong key that would pass, which the checker cannot tell from it.
            for (uint32_t seed = 1000; seed < 1000 + 8 * 256; ++seed) {
                const Bytes key = verify_runs::firmware_key(seed);
                verifier::VerifyOptions options;
                options.firmware_key = key.data();
                options.any_signer = true;
                const verifier::VerifyReport report =
                    verifier::verify_image_bytes(image.data(), image.size(), options);
                const bool verifies =
                    report.checks[static_cast<size_t>(verifier::CheckId::signature)].result ==
                    verifier::Verdict::pass;
                const std::string passing = space_->file("passing" + std::to_string(body) + ".key");
                const std::string failing = space_->file("failing" + std::to_string(body) + ".key");
                const std::string &name = verifies ? passing : failing;
                if (!std::filesystem::exists(name)) tool_runner::write_file(name, key);
                // The tables below need a passing key for whole words and for one byte, a
                // failing one wherever one can fail.
                const bool need_passing = body % 4 == 0 || body % 4 == 3;
                const bool need_failing = body % 4 != 0;
                if ((!need_passing || std::filesystem::exists(passing)) &&
                    (!need_failing || std::filesystem::exists(failing))) {
                    break;
                }
            }
        }
    }
    static void TearDownTestSuite() { space_.reset(); }

    static std::string key_file(const ConfirmationCase &c) {
        switch (c.key) {
            case Key::right:
                return space_->file("fw.key");
            case Key::wrong_passing:
                return space_->file("passing" + std::to_string(c.body) + ".key");
            case Key::wrong_failing:
                return space_->file("failing" + std::to_string(c.body) + ".key");
        }
        return "";
    }

    static std::unique_ptr<VerifyWorkspace> space_;
    static std::map<size_t, Bytes> plain_;
    static std::string digest_;  // the signer's record digest, the same for every image
};

std::unique_ptr<VerifyWorkspace> KeyConfirmation::space_;
std::map<size_t, Bytes> KeyConfirmation::plain_;
std::string KeyConfirmation::digest_;

TEST_P(KeyConfirmation, TheDecryptionSaysWhatConfirmsTheKey) {
    const ConfirmationCase &c = GetParam();
    const std::string key = key_file(c);
    ASSERT_TRUE(std::filesystem::exists(key)) << "no such key was found: " << key;
    std::vector<std::string> args = {"-m",   space_->file(image_name(c.body)), "-e", key, "-k",
                                     digest_};
    if (c.digest) args.insert(args.end(), {"-d", sha256_hex(plain_[c.body])});

    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "--strict" : "without --strict");
        const std::string output = space_->file(strict ? "strict.bin" : "plain.bin");
        std::filesystem::remove(output);
        std::vector<std::string> run_args = args;
        run_args.insert(run_args.end(), {"-o", output});
        if (strict) run_args.push_back("--strict");
        const int expected = strict ? c.strict_exit_code : c.exit_code;

        const tool_runner::RunResult text = space_->verify(run_args);
        EXPECT_EQ(text.exit_code, expected) << text.out << text.err;
        // The verdict in a column of 8, the name in one of 16.
        const std::string line = std::string(c.decrypt) + "     decrypt          body " +
                                 "decrypted; firmware key " + c.confirmation + ": ";
        EXPECT_NE(text.out.find("\n  " + line), std::string::npos) << text.out;
        // Never the old claim.
        EXPECT_EQ(text.out.find("confirms the firmware key"), std::string::npos) << text.out;
        if (expected == 0) {
            const Bytes written = tool_runner::read_file(output);
            EXPECT_EQ(written == plain_[c.body], c.key == Key::right)
                << "a wrong key decrypts to garbage";
        } else {
            EXPECT_FALSE(std::filesystem::exists(output)) << text.out;
        }
        if (strict && expected == 2 && c.exit_code == 0) {
            EXPECT_NE(text.out.find("\nresult: fail ("), std::string::npos) << text.out;
            EXPECT_NE(text.out.find("\nunder --strict a check that warns fails the image; "
                                    "warned: "),
                      std::string::npos)
                << text.out;
            EXPECT_EQ(text.err,
                      "quorvex-verify: plain firmware not written: a check warned, and --strict "
                      "wants a full pass\n");
        }

        std::filesystem::remove(output);
        run_args.push_back("--json");
        const tool_runner::RunResult json = space_->verify(run_args);
        EXPECT_EQ(json.exit_code, expected);
        const nlohmann::json report = nlohmann::json::parse(json.out);
        EXPECT_EQ(report["key_confirmation"], c.confirmation);
        EXPECT_EQ(report["passed"], expected == 0);
        for (const auto &check : report["checks"]) {
            if (check["name"] == "decrypt") {
                EXPECT_EQ(check["result"], c.decrypt);
            }
        }
        const std::vector<std::string> warnings = report["warnings"];
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "decrypt"),
                  std::string(c.decrypt) == "warn" ? 1 : 0);
        EXPECT_EQ(std::filesystem::exists(output), expected == 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BodiesAndKeys, KeyConfirmation,
    ::testing::Values(
        // A wrong key that passed before with "confirms the firmware key" and wrote garbage.
        ConfirmationCase{"whole words, a wrong key", 64, Key::wrong_passing, false, "warn",
                         "not confirmed", 0, 2},
        ConfirmationCase{"whole words, the right key", 64, Key::right, false, "warn",
                         "not confirmed", 0, 2},
        ConfirmationCase{"one byte, a wrong key that verifies", 63, Key::wrong_passing, false,
                         "warn", "confirmed to 1 in 256", 0, 2},
        ConfirmationCase{"one byte, a wrong key that does not", 63, Key::wrong_failing, false,
                         "warn", "confirmed to 1 in 256", 2, 2},
        ConfirmationCase{"two bytes, the right key", 62, Key::right, false, "warn",
                         "confirmed to 1 in 65,536", 0, 2},
        ConfirmationCase{"two bytes, a wrong key", 62, Key::wrong_failing, false, "warn",
                         "confirmed to 1 in 65,536", 2, 2},
        ConfirmationCase{"three bytes, the right key", 61, Key::right, false, "warn",
                         "confirmed to 1 in 2^24", 0, 2},
        ConfirmationCase{"three bytes, a wrong key", 61, Key::wrong_failing, false, "warn",
                         "confirmed to 1 in 2^24", 2, 2},
        // The digest confirms the key: a full pass, under --strict too.
        ConfirmationCase{"whole words, the right key and its digest", 64, Key::right, true, "pass",
                         "confirmed by --firmware_sha256", 0, 0},
        // ... and tells the wrong key that verifies.
        ConfirmationCase{"whole words, a wrong key and the digest", 64, Key::wrong_passing, true,
                         "warn", "not confirmed", 2, 2},
        ConfirmationCase{"one byte, a wrong key that verifies and the digest", 63,
                         Key::wrong_passing, true, "warn", "confirmed to 1 in 256", 2, 2},
        // The signature leaves the length open, but the digest binds it: --strict passes too
        // (it failed the image on length_bound before).
        ConfirmationCase{"one byte, the right key and its digest", 63, Key::right, true, "pass",
                         "confirmed by --firmware_sha256", 0, 0}),
    [](const ::testing::TestParamInfo<ConfirmationCase> &param_info) {
        std::string name;
        for (const char *p = param_info.param.what; *p != '\0'; ++p) {
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
            if (*p == ' ') name += '_';
        }
        return name;
    });

}  // namespace
