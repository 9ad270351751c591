// quorvex-verify end to end: images made by the real quorvex in fresh temporary directories,
// checked by the real quorvex-verify, through its exit codes, reports and output files.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cipher/building_blocks.h>
#include <image/image_format.h>
#include <verifier/image_check.h>

#include "firmware_kit.h"
#include "hex_text.h"
#include "verify_runs.h"

namespace {

using tool_runner::Bytes;
using verify_runs::test_data;
using verify_runs::verdict_map;
using verify_runs::verdicts_from_json;
using verify_runs::verdicts_from_text;
using verify_runs::VerifyWorkspace;

const auto &kAllChecks = verifier::check_names;

std::string sha256_hex(const Bytes &bytes) {
    Bytes digest(32);
    sha256_digest(bytes.data(), static_cast<uint32_t>(bytes.size()), digest.data());
    return hex_text::to_hex(digest);
}

// ---- Round trip: every image quorvex makes verifies, and decrypts to its input ----

struct RoundTripCase {
    size_t body_len;
    uint32_t image_addr;
    const char *base_addr;  // given to both tools; empty: the default 0x01000000
};

void PrintTo(const RoundTripCase &c, std::ostream *out) {
    *out << "body " << c.body_len << ", image_addr 0x" << std::hex << c.image_addr << std::dec
         << ", base_addr '" << c.base_addr << "'";
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, VerifiesAndReproducesThePlainFirmware) {
    const RoundTripCase &c = GetParam();
    VerifyWorkspace space(static_cast<uint32_t>(c.body_len));
    const Bytes plain = firmware_kit::seeded_firmware(c.body_len, c.image_addr, 7);
    const std::string digest = space.package(plain, "fw.sec", c.base_addr);
    ASSERT_EQ(digest.size(), 64u);

    std::vector<std::string> args = {"-m", space.file("fw.sec"),
                                     "-i", "4660",
                                     "-k", digest,
                                     "-s", test_data("test_only_rsa2048_pub.pem")};
    if (*c.base_addr != '\0') args.insert(args.end(), {"-a", c.base_addr});

    std::vector<std::string> keyed = args;
    keyed.insert(keyed.end(), {"-e", space.file("fw.key"), "-d", sha256_hex(plain), "-o",
                               space.file("plain.bin"), "-j"});
    const tool_runner::RunResult run = space.verify(keyed);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto verdicts = verdict_map(verdicts_from_json(space, run.out));
    // The firmware's digest binds the length too, where the signature leaves it open (a body
    // that does not fill its last 16 bytes).
    for (const char *name : kAllChecks) EXPECT_EQ(verdicts.at(name), "pass") << name;
    EXPECT_EQ(tool_runner::read_file(space.file("plain.bin")), plain);

    struct stat info {};
    ASSERT_EQ(stat(space.file("plain.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto names = tool_runner::entries(space.path());
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string &name) {
        return name.find(".tmp") != std::string::npos;
    }));

    // Without the key everything that needs none still passes; the signature is checked only
    // when no encrypted header byte extends the body, and an image whose signature could not
    // be checked is not accepted.
    const tool_runner::RunResult keyless = space.verify(args);
    const bool checkable = c.body_len % 4 == 0;
    ASSERT_EQ(keyless.exit_code, checkable ? 0 : 2) << keyless.out;
    const auto without = verdict_map(verdicts_from_text(keyless.out));
    EXPECT_EQ(without.at("decrypt"), "skipped");
    EXPECT_EQ(without.at("signature"), checkable ? "pass" : "skipped");
    EXPECT_NE(keyless.out.find(checkable ? "result: pass" : "result: unverified"),
              std::string::npos)
        << keyless.out;
}

INSTANTIATE_TEST_SUITE_P(
    BodyLengthsAndBaseAddresses, RoundTrip,
    ::testing::Values(RoundTripCase{1, 0x01000000, ""}, RoundTripCase{3, 0x01000010, ""},
                      RoundTripCase{4, 0x01000000, "0x01000000"},
                      RoundTripCase{15, 0x00000100, "0x00000100"},  // below the default base
                      RoundTripCase{16, 0x20000000, "20000000"}, RoundTripCase{17, 0x01000400, ""},
                      RoundTripCase{4096, 0xFFFFFFF8, "0"},  // the counter wraps in the body
                      RoundTripCase{1048448, 0x08000000, "0x08000000"}),
    [](const ::testing::TestParamInfo<RoundTripCase> &param_info) {
        return "body" + std::to_string(param_info.param.body_len) +
               (*param_info.param.base_addr != '\0' ? "_base_given" : "");
    });

// The packager takes any key whose modulus fills 256 bytes; its images verify too.
TEST(SigningKeys, ImageFromA2047BitKeyVerifies) {
    VerifyWorkspace space(5);
    const Bytes plain = firmware_kit::seeded_firmware(64, 0x01000000, 6);
    const std::string digest = space.package(plain, "fw.sec", "", "test_only_rsa2047.der");
    const tool_runner::RunResult run = space.verify({"-m", space.file("fw.sec"), "-k", digest});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("modulus         2047 bits"), std::string::npos) << run.out;
    // What was checked: the record's 256 bytes, whatever the bit length.
    EXPECT_NE(run.out.find("a 256-byte odd modulus (2047 bits)"), std::string::npos) << run.out;
}

// ---- One image, changed in one place at a time ----

class ChangedImage : public ::testing::Test {
  protected:
    static constexpr size_t kBody = 17;  // not a multiple of 4: the signature needs the key

    static void SetUpTestSuite() {
        space_ = std::make_unique<VerifyWorkspace>(99);
        plain_ = firmware_kit::seeded_firmware(kBody, 0x01000100, 3);
        digest_ = space_->package(plain_, "good.sec");
        image_ = tool_runner::read_file(space_->file("good.sec"));
    }
    static void TearDownTestSuite() { space_.reset(); }

    // Verifies bytes as an image with the right firmware key, product id and pinned digest, plus
    // extra arguments, which give the first three otherwise (quorvex-verify refuses an option
    // given twice); returns the run and its verdicts.
    static std::map<std::string, std::string> verify(const Bytes &bytes,
                                                     const std::vector<std::string> &extra,
                                                     tool_runner::RunResult &run) {
        tool_runner::write_file(space_->file("changed.sec"), bytes);
        std::vector<std::string> args = {"-m", space_->file("changed.sec"), "-j"};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::pair<const char *, std::string> defaults[] = {
            {"-e", space_->file("fw.key")}, {"-i", "4660"}, {"-k", digest_}};
        for (const auto &[letter, value] : defaults) {
            if (std::find(extra.begin(), extra.end(), letter) == extra.end()) {
                args.insert(args.end(), {letter, value});
            }
        }
        run = space_->verify(args);
        return run.exit_code == 2 || run.exit_code == 0
                   ? verdict_map(verdicts_from_json(*space_, run.out))
                   : std::map<std::string, std::string>{};
    }

    static std::unique_ptr<VerifyWorkspace> space_;
    static Bytes plain_;
    static std::string digest_;
    static Bytes image_;
};

std::unique_ptr<VerifyWorkspace> ChangedImage::space_;
Bytes ChangedImage::plain_;
std::string ChangedImage::digest_;
Bytes ChangedImage::image_;

TEST_F(ChangedImage, UnchangedImagePasses) {
    tool_runner::RunResult run;
    const auto verdicts = verify(image_, {}, run);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(verdicts.at("signature"), "pass");
}

TEST_F(ChangedImage, EachRegionFailsItsCheck) {
    struct Region {
        const char *what;
        size_t offset;  // in the image; the secure header starts at kBody
        const char *failing_check;
    };
    const size_t h = kBody;
    const Region regions[] = {
        {"ciphertext", 5, "signature"},
        {"information header tag", h + SH_INFO_HEADER + INFO_TAG_1, "info_tag"},
        {"information header image_addr", h + SH_INFO_HEADER + INFO_IMAGE_ADDR, "signature"},
        {"information header, first byte after the body", h + SH_INFO_HEADER + 0, "info_tag"},
        {"information header, bytes the signature extends the body with", h + SH_INFO_HEADER + 2,
         "signature"},
        {"marker", h + SH_MARKER + 2, "marker"},
        {"fixed value 8", h + SH_FIXED_VALUE, "marker"},
        {"product id", h + SH_PRODUCT_ID, "product_id"},
        {"R.x", h + SH_EPHEMERAL_X + 3, "ephemeral_point"},
        {"R.y", h + SH_EPHEMERAL_Y + 31, "ephemeral_point"},
        {"n", h + SH_PUBKEY_N + 100, "key_record"},
        {"e", h + SH_PUBKEY_E, "key_record"},
        {"e, high byte", h + SH_PUBKEY_E + 3, "key_record"},
        {"rr", h + SH_PUBKEY_RR + 7, "key_record"},
        {"n0_inv", h + SH_PUBKEY_N0_INV + 1, "key_record"},
        {"signature", h + SH_SIGNATURE + 9, "signature"},
        {"zero bytes", h + SH_ZERO + 4, "zero_bytes"},
    };
    for (const Region &r : regions) {
        SCOPED_TRACE(r.what);
        Bytes changed = image_;
        changed[r.offset] ^= 0x01;
        tool_runner::RunResult run;
        const auto verdicts = verify(changed, {"-o", space_->file("plain.bin")}, run);
        EXPECT_EQ(run.exit_code, 2) << run.out;
        EXPECT_EQ(verdicts.at(r.failing_check), "fail") << run.out;
        // A changed record no longer has the pinned digest.
        if (r.offset >= h + SH_PUBKEY && r.offset < h + SH_SIGNATURE) {
            EXPECT_EQ(verdicts.at("pubkey_hash"), "fail");
        }
        EXPECT_FALSE(std::filesystem::exists(space_->file("plain.bin")));
    }
}

TEST_F(ChangedImage, WrongExpectationsFailTheirCheck) {
    tool_runner::write_file(space_->file("other.key"), verify_runs::firmware_key(12345));
    std::string other_digest = digest_;
    other_digest[0] = other_digest[0] == '0' ? '1' : '0';
    struct Expectation {
        const char *what;
        std::vector<std::string> args;
        const char *failing_check;
    };
    const Expectation cases[] = {
        {"another firmware key", {"-e", space_->file("other.key")}, "signature"},
        {"another pinned digest", {"-k", other_digest}, "pubkey_hash"},
        {"another signing key", {"-s", test_data("test_only_rsa2048_other.der")}, "signature_key"},
        {"another product", {"-i", "4661"}, "product_id"},
    };
    for (const Expectation &c : cases) {
        SCOPED_TRACE(c.what);
        tool_runner::RunResult run;
        const auto verdicts = verify(image_, c.args, run);
        EXPECT_EQ(run.exit_code, 2) << run.out;
        EXPECT_EQ(verdicts.at(c.failing_check), "fail") << run.out;
    }
    // The signing key itself, in each form it may come in, matches.
    for (const char *key : {"test_only_rsa2048_pkcs1.der", "test_only_rsa2048_pkcs8.pem",
                            "test_only_rsa2048_pkcs1_nul.pem", "test_only_rsa2048_pub.pem"}) {
        tool_runner::RunResult run;
        const auto verdicts = verify(image_, {"-s", test_data(key)}, run);
        EXPECT_EQ(run.exit_code, 0) << key << run.out;
    }
}

TEST_F(ChangedImage, TruncatedImagesFailCleanly) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{SECURE_HEADER_BYTES}, image_.size() - 1,
                          image_.size() - SECURE_HEADER_BYTES}) {
        SCOPED_TRACE(length);
        tool_runner::RunResult run;
        const auto verdicts = verify(Bytes(image_.begin(), image_.begin() + length), {}, run);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exit_code, 2) << run.out;
        if (length <= SECURE_HEADER_BYTES) {
            EXPECT_EQ(verdicts.at("length"), "fail");
        }
    }
}

// The secrets never reach either stream: not the firmware key, not the PRESENT key derived from
// it, not the plain body.
TEST_F(ChangedImage, ReportsHoldNoSecret) {
    uint8_t present_key[16];
    const uint8_t *header = image_.data() + kBody;
    ASSERT_EQ(ecies_shared_key(space_->key().data(), header + SH_EPHEMERAL_X,
                               header + SH_EPHEMERAL_Y, present_key),
              0);
    const Bytes derived(present_key, present_key + 16);
    Bytes key_reversed(space_->key().rbegin(), space_->key().rend());
    const Bytes body(plain_.begin(), plain_.begin() + kBody);
    Bytes changed = image_;
    changed[kBody + SH_SIGNATURE] ^= 0x01;
    tool_runner::write_file(space_->file("changed.sec"), changed);
    struct RunCase {
        const char *image;
        bool json;
        int exit_code;
    };
    for (const RunCase &c : {RunCase{"good.sec", false, 0}, RunCase{"good.sec", true, 0},
                             RunCase{"changed.sec", false, 2}}) {
        std::vector<std::string> args = {
            "-m", space_->file(c.image),     "-e", space_->file("fw.key"),
            "-o", space_->file("plain.bin"), "-k", digest_};
        if (c.json) args.push_back("-j");
        const tool_runner::RunResult run = space_->verify(args);
        ASSERT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        for (const Bytes &secret : {space_->key(), key_reversed, derived, body}) {
            EXPECT_EQ((run.out + run.err).find(hex_text::to_hex(secret)), std::string::npos)
                << c.image;
        }
    }
}

// The JSON report is valid JSON for Python, even for a file name with a quote and a byte that
// is not UTF-8, and says exactly what the text report says.
TEST_F(ChangedImage, JsonAndTextReportsAgree) {
    Bytes marker_changed = image_;
    marker_changed[kBody + SH_MARKER] ^= 0xFF;
    const std::string name = space_->file("od\"d\xff name.sec");
    for (const Bytes &bytes : {image_, marker_changed, Bytes(image_.begin(), image_.begin() + 9)}) {
        tool_runner::write_file(name, bytes);
        for (const bool keyed : {false, true}) {
            std::vector<std::string> args = {"-m", name};
            if (keyed) args.insert(args.end(), {"-e", space_->file("fw.key")});
            const tool_runner::RunResult text = space_->verify(args);
            args.push_back("--json");
            const tool_runner::RunResult json = space_->verify(args);
            EXPECT_EQ(text.exit_code, json.exit_code);
            const auto from_json = verdicts_from_json(*space_, json.out);
            EXPECT_EQ(from_json.size(), 1 + verifier::check_count);
            EXPECT_EQ(verdicts_from_text(text.out), from_json) << text.out << json.out;
        }
    }
}

// ---- The release gate: the signer and the firmware pinned, the length the signature leaves ----

// Two 4096-byte bodies packaged with the same keys: one ends in D G, the information header's
// first bytes, so that the image cut by those 2 bytes has the same signed data; the other
// does not.
class ReleaseGate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        space_ = std::make_unique<VerifyWorkspace>(21);
        plain_ = firmware_kit::seeded_firmware(4096, 0x01000000, 22);
        plain_[4095] = 'x';
        dg_plain_ = plain_;
        dg_plain_[4094] = 'D';
        dg_plain_[4095] = 'G';
        const std::string signer = "test_only_rsa2048_pkcs1.der";
        digest_ = space_->package(plain_, "plain.sec", "", signer, &plain_err_);
        space_->package(dg_plain_, "dg.sec", "", signer, &dg_err_);
        const Bytes dg = tool_runner::read_file(space_->file("dg.sec"));
        Bytes cut(dg.begin(), dg.begin() + 4094);
        cut.insert(cut.end(), dg.begin() + 4096, dg.end());
        tool_runner::write_file(space_->file("cut.sec"), cut);
        tool_runner::write_file(space_->file("other.key"), verify_runs::firmware_key(12345));
    }
    static void TearDownTestSuite() { space_.reset(); }

    static std::unique_ptr<VerifyWorkspace> space_;
    static Bytes plain_, dg_plain_;
    static std::string digest_, plain_err_, dg_err_;
};

std::unique_ptr<VerifyWorkspace> ReleaseGate::space_;
Bytes ReleaseGate::plain_, ReleaseGate::dg_plain_;
std::string ReleaseGate::digest_, ReleaseGate::plain_err_, ReleaseGate::dg_err_;

// quorvex says so while packaging, under its own module name, naming the body's other length
// and the header bytes to avoid; for the other body it says nothing.
TEST_F(ReleaseGate, QuorvexWarnsOfABodyWhoseLengthTheSignatureLeavesOpen) {
    // glog's prefix: the severity letter and the date, then time and thread, then the module.
    const size_t at = dg_err_.find(" quorvex.cpp:");
    ASSERT_NE(at, std::string::npos) << dg_err_;
    const size_t line_start = dg_err_.rfind('\n', at) + 1;  // 0 when it is the first line
    const size_t severity = dg_err_.find_first_of("IWEF", line_start);  // past any colour code
    ASSERT_LT(severity, at);
    EXPECT_EQ(dg_err_[severity], 'W') << dg_err_;
    EXPECT_NE(dg_err_.find("] the signature does not bind", at), std::string::npos) << dg_err_;
    EXPECT_NE(dg_err_.find("an image with a body of 4094 bytes has the same signed data"),
              std::string::npos)
        << dg_err_;
    EXPECT_NE(dg_err_.find("(44 47 "), std::string::npos) << dg_err_;
    EXPECT_EQ(plain_err_, "");
}

// Each result in text and in JSON, which agree check by check and on the overall result.
TEST_F(ReleaseGate, ResultsInTextAndJson) {
    const std::string key = space_->file("fw.key");
    const std::string signer = test_data("test_only_rsa2048_pub.pem");
    std::string other_digest = digest_;
    other_digest[0] = other_digest[0] == '0' ? '1' : '0';
    struct GateCase {
        const char *what;
        const char *image;
        std::vector<std::string> args;
        int exit_code;
        const char *result;
        std::map<std::string, std::string> verdicts;
        const char *text;  // in the text report
    };
    const GateCase cases[] = {
        {"no pin",
         "plain.sec",
         {},
         2,
         "unpinned",
         {{"signature", "pass"}, {"pubkey_hash", "skipped"}, {"signature_key", "skipped"}},
         "give --any_signer to inspect"},
        {"no pin, inspecting",
         "plain.sec",
         {"--any_signer"},
         0,
         "pass",
         {{"signature", "pass"}},
         ""},
        {"a pin given with --any_signer still counts",
         "plain.sec",
         {"--any_signer", "-k", other_digest},
         2,
         "fail",
         {{"pubkey_hash", "fail"}},
         ""},
        {"pinned digest, no key: the length cannot be told",
         "plain.sec",
         {"-k", digest_},
         0,
         "pass",
         {{"pubkey_hash", "pass"}, {"length_bound", "skipped"}},
         "a body of 4093, 4094, 4095 bytes"},
        {"pinned key and firmware",
         "plain.sec",
         {"-s", signer, "-e", key, "-d", sha256_hex(plain_)},
         0,
         "pass",
         {{"signature_key", "pass"}, {"length_bound", "pass"}, {"firmware_sha256", "pass"}},
         ""},
        {"body ending in D G",
         "dg.sec",
         {"-s", signer, "-e", key},
         0,
         "pass with warnings",
         {{"signature", "pass"}, {"length_bound", "warn"}},
         "body has 4094 bytes (this one without its last 2 bytes: 44 47 \"DG\")"},
        {"that image cut by 2 bytes",
         "cut.sec",
         {"-s", signer, "-e", key},
         0,
         "pass with warnings",
         {{"signature", "pass"}, {"length_bound", "warn"}},
         "body has 4096 bytes (this one followed by 44 47 \"DG\")"},
        {"the cut image against the firmware's digest",
         "cut.sec",
         {"-s", signer, "-e", key, "-d", sha256_hex(dg_plain_)},
         2,
         "fail",
         {{"signature", "pass"}, {"firmware_sha256", "fail"}},
         "(body and information header, "
         "4142 bytes) does not have"},
        // The digest binds the length the signature leaves open: a release gate passes it.
        // Before, length_bound warned here, and --strict failed the image.
        {"the whole image against the firmware's digest",
         "dg.sec",
         {"-s", signer, "-e", key, "-d", sha256_hex(dg_plain_)},
         0,
         "pass",
         {{"length_bound", "pass"}, {"firmware_sha256", "pass"}},
         "pass     length_bound     the pinned firmware digest binds the length, which the "
         "signature does not: an image whose body has 4094 bytes (this one without its last 2 "
         "bytes: 44 47 \"DG\") has the same signed data, but not the plain firmware's SHA-256\n"},
        {"the same under --strict",
         "dg.sec",
         {"-s", signer, "-e", key, "-d", sha256_hex(dg_plain_), "--strict"},
         0,
         "pass",
         {{"decrypt", "pass"}, {"length_bound", "pass"}, {"firmware_sha256", "pass"}},
         "\nresult: pass (12 passed, 2 skipped)\n"},
        {"under --strict without the digest",
         "dg.sec",
         {"-s", signer, "-e", key, "--strict"},
         2,
         "fail",
         {{"decrypt", "warn"}, {"length_bound", "warn"}},
         "warned: decrypt, length_bound\n"},
        {"the cut image against the whole one's digest under --strict",
         "cut.sec",
         {"-s", signer, "-e", key, "-d", sha256_hex(dg_plain_), "--strict"},
         2,
         "fail",
         {{"length_bound", "warn"}, {"firmware_sha256", "fail"}},
         "only --firmware_sha256 tells them apart"},
        {"another firmware's digest",
         "plain.sec",
         {"-s", signer, "-e", key, "-d", sha256_hex(dg_plain_)},
         2,
         "fail",
         {{"signature", "pass"}, {"firmware_sha256", "fail"}},
         ""},
        // A body of whole words: the signature covers no byte made with the firmware key, so
        // only the digest of the plain firmware shows a wrong key or a wrong base address at or
        // below image_addr.
        {"another firmware key",
         "plain.sec",
         {"-s", signer, "-e", space_->file("other.key"), "-d", sha256_hex(plain_)},
         2,
         "fail",
         {{"decrypt", "warn"}, {"signature", "pass"}, {"firmware_sha256", "fail"}},
         "warn     decrypt          body decrypted; firmware key not confirmed: "},
        {"another base address below image_addr",
         "plain.sec",
         {"-s", signer, "-e", key, "-a", "0x00F00000", "-d", sha256_hex(plain_)},
         2,
         "fail",
         {{"counter_base", "pass"}, {"signature", "pass"}, {"firmware_sha256", "fail"}},
         "pass     counter_base     image_addr 0x01000000 is at or above the base address "
         "0x00F00000\n"},
        // One above it is no image for that device, key or no key. Before, this passed (exit 0):
        // without the key nothing looked at the counter base, and with it but without -d the
        // garbage it decrypted to passed with warnings.
        {"a base address above image_addr",
         "plain.sec",
         {"-s", signer, "-a", "0x01000001"},
         2,
         "fail",
         {{"counter_base", "fail"}, {"signature", "pass"}},
         "fail     counter_base     the base address 0x01000001 is above image_addr 0x01000000, "
         "so the counter base (image_addr - base address) would wrap around to 0xFFFFFFFF\n"},
        {"a base address equal to image_addr",
         "plain.sec",
         {"-s", signer, "-e", key, "-a", "01000000", "-d", sha256_hex(plain_), "--strict"},
         0,
         "pass",
         {{"counter_base", "pass"}, {"firmware_sha256", "pass"}},
         "  counter base    0x00000000 (image_addr - base address 0x01000000)\n"},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-m", space_->file(c.image)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tool_runner::RunResult text = space_->verify(args);
        args.push_back("-j");
        const tool_runner::RunResult json = space_->verify(args);
        EXPECT_EQ(text.exit_code, c.exit_code) << text.out << text.err;
        EXPECT_EQ(json.exit_code, c.exit_code) << json.out << json.err;
        const std::vector<std::string> from_json = verdicts_from_json(*space_, json.out);
        EXPECT_EQ(verdicts_from_text(text.out), from_json) << text.out;
        ASSERT_FALSE(from_json.empty());
        EXPECT_EQ(from_json[0], c.result) << text.out;
        const auto verdicts = verdict_map(from_json);
        for (const auto &[name, verdict] : c.verdicts)
            EXPECT_EQ(verdicts.at(name), verdict) << name;
        EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    }
}

// An unpinned image is not accepted, so its plain firmware is not written either.
TEST_F(ReleaseGate, NoPlainFirmwareFromAnUnpinnedImage) {
    const tool_runner::RunResult run =
        space_->verify({"-m", space_->file("plain.sec"), "-e", space_->file("fw.key"), "-o",
                        space_->file("out.bin")});
    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_NE(run.err.find("plain firmware not written: the signer is not pinned"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(space_->file("out.bin")));
}

// ---- Inputs that cannot be read, outputs that cannot be written: exit 3 ----

TEST(VerifierInputs, UnreadableInputsAndUnwritableOutputExitWithThree) {
    VerifyWorkspace space(5);
    const std::string digest =
        space.package(firmware_kit::seeded_firmware(20, 0x01000000, 1), "fw.sec");
    tool_runner::write_file(space.file("short.key"), Bytes(31, 1));
    std::filesystem::create_directory(space.file("a_directory"));
    struct InputCase {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    };
    const InputCase cases[] = {
        {"missing image",
         {"-m", space.file("missing.sec")},
         "cannot read the image \"" + space.file("missing.sec") + "\": No such file or directory"},
        {"image is a directory", {"-m", space.file("a_directory")}, "not a regular file"},
        {"missing firmware key",
         {"-m", space.file("fw.sec"), "-e", space.file("none.key")},
         "cannot read"},
        {"short firmware key",
         {"-m", space.file("fw.sec"), "-e", space.file("short.key")},
         "has 31 bytes, not 32"},
        {"signature key not RSA",
         {"-m", space.file("fw.sec"), "-s", test_data("test_only_ec_p256.der")},
         "not an RSA key"},
        {"encrypted signature key",
         {"-m", space.file("fw.sec"), "-s", test_data("test_only_rsa2048_encrypted.pem")},
         "no unencrypted RSA key"},
        {"plain output into a missing directory",
         {"-m", space.file("fw.sec"), "-e", space.file("fw.key"), "-k", digest, "-o",
          space.file("no/such/dir/plain.bin")},
         "failed to open file: "},
    };
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.what);
        const tool_runner::RunResult run = space.verify(c.args);
        EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// ---- The command line: the parser's own behaviour, and what it cannot express ----

TEST(VerifierCommandLine, RefusedCommandLinesExitWithOne) {
    VerifyWorkspace space;
    const std::string image = space.file("any.sec");
    struct Refused {
        std::vector<std::string> args;
        const char *message;
    };
    const Refused cases[] = {
        {{"-e", space.file("fw.key")}, "need option: --image"},
        {{"-m", image, "--base_addr=100000000"}, "option value is invalid: --base_addr="},
        {{"-m", image, "--pubkey_hash=abc"}, "option value is invalid: --pubkey_hash=abc"},
        {{"-m", image, "--product_id=65536"}, "option value is invalid: --product_id=65536"},
        {{"-m", image, "--bogus"}, "undefined option: --bogus"},
        {{"-m", image, "-o", space.file("plain.bin")}, "--plain_output needs --firmware_key"},
        {{"-m", image, "-d", std::string(64, 'a')}, "--firmware_sha256 needs --firmware_key"},
        {{"-m", image, "-e", space.file("fw.key"), "-d", std::string(63, 'a')},
         "option value is invalid: --firmware_sha256"},
    };
    for (const Refused &c : cases) {
        const tool_runner::RunResult run = space.verify(c.args);
        EXPECT_EQ(run.exit_code, 1) << c.message;
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        EXPECT_NE(run.err.find("usage: "), std::string::npos);
    }
}

// --base_addr takes only a whole hexadecimal number, with an optional 0x: the rest is refused on
// the command line, before any file is read. Before, each was read with strtoul's rules and the
// image checked against that address ("0x1O000000" as 0x00000001, "zz", "" and "0x" as 0, " 0x10",
// "0x10 " and "+0x10" as 0x10, "-1" as 0xFFFFFFFF), and a body of whole words passed (exit 0)
// under any of them.
TEST(VerifierCommandLine, BaseAddressIsAWholeHexadecimalNumber) {
    VerifyWorkspace space;
    const std::string digest =
        space.package(firmware_kit::seeded_firmware(64, 0x01000000, 2), "fw.sec");
    struct Case {
        std::string base_addr;
        const char *counter_base;  // the report's line; nullptr: refused
    } cases[] = {
        {"0x01000000", "0x00000000 (image_addr - base address 0x01000000)"},
        {"01000000", "0x00000000 (image_addr - base address 0x01000000)"},
        {"0X00f00000", "0x00100000 (image_addr - base address 0x00F00000)"},
        {"0x1O000000", nullptr},
        {"zz", nullptr},
        {"", nullptr},
        {"0x", nullptr},
        {"0x100000000", nullptr},
        {" 0x10", nullptr},
        {"0x10 ", nullptr},
        {"+0x10", nullptr},
        {"-1", nullptr},
        {"1\x1b[31m", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("--base_addr \"" + c.base_addr + "\"");
        const tool_runner::RunResult run =
            space.verify({"-m", space.file("fw.sec"), "-k", digest, "--base_addr", c.base_addr});
        if (c.counter_base == nullptr) {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.out, "");
            // One line that says what is wrong with the text, then the usage.
            const std::string first =
                "option value is invalid: --base_addr=" +
                (c.base_addr == "1\x1b[31m" ? std::string("1\\x1b[31m") : c.base_addr) + ": ";
            EXPECT_EQ(run.err.substr(0, first.size()), first) << run.err;
            const size_t line_end = run.err.find('\n');
            EXPECT_EQ(run.err.find("usage: "), line_end + 1) << run.err;
            EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
            continue;
        }
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("\n  counter base    " + std::string(c.counter_base) + "\n"),
                  std::string::npos)
            << run.out;
    }
}

// An option given twice is refused before anything is read: which of two pins, keys or images
// was meant cannot be told, and the last one used to win silently (a -k typed over a pinned
// digest in a script replaced it). Letters, long names and a mix of both count alike.
TEST(VerifierCommandLine, RepeatedOptionsAreRefused) {
    VerifyWorkspace space;
    const std::string digest =
        space.package(firmware_kit::seeded_firmware(64, 0x01000000, 2), "fw.sec");
    std::string wrong = digest;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const std::string image = space.file("fw.sec");
    struct Repeated {
        const char *what;
        std::vector<std::string> args;
        const char *message;
    };
    const Repeated cases[] = {
        {"a letter twice", {"-m", image, "-k", wrong, "-k", digest}, "--pubkey_hash"},
        {"a flag twice", {"-m", image, "-k", digest, "--json", "--json"}, "--json"},
        {"a letter and its long name",
         {"-m", image, "-k", digest, "-i", "4660", "--product_id=4661"},
         "--product_id"},
        {"the image twice", {"-m", space.file("other.sec"), "--image", image}, "--image"},
        {"three times, one error",
         {"-m", image, "--any_signer", "--any_signer", "--any_signer"},
         "--any_signer"},
    };
    for (const Repeated &c : cases) {
        SCOPED_TRACE(c.what);
        const tool_runner::RunResult run = space.verify(c.args);
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        const std::string first_line = run.err.substr(0, run.err.find('\n'));
        EXPECT_EQ(first_line, std::string("option given more than once: ") + c.message);
        EXPECT_EQ(run.err.find("option given more than once", first_line.size()), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("\nusage: "), std::string::npos) << run.err;
    }
    // Each once, the same options pass.
    const tool_runner::RunResult once = space.verify({"-m", image, "-k", digest, "-i", "4660"});
    EXPECT_EQ(once.exit_code, 0) << once.out << once.err;
}

// quorvex keeps its rule: the last of a repeated option wins, and nothing is said.
TEST(VerifierCommandLine, QuorvexStillTakesTheLastOfARepeatedOption) {
    VerifyWorkspace space;
    tool_runner::write_file(space.file("fw.bin"), firmware_kit::seeded_firmware(64, 0x01000000, 2));
    const tool_runner::RunResult made = space.run(
        QUORVEX_BINARY,
        {"-e", space.file("fw.key"), "-s", test_data("test_only_rsa2048_pkcs1.der"), "-p",
         test_data("test_only_rsa2048_pub.pem"), "-f", space.file("fw.bin"), "-o",
         space.file("first.sec"), "-o", space.file("fw.sec"), "-i", "1", "--product_id=4660"});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    EXPECT_EQ(made.err.find("more than once"), std::string::npos) << made.err;
    EXPECT_FALSE(std::filesystem::exists(space.file("first.sec")));
    const tool_runner::RunResult checked =
        space.verify({"-m", space.file("fw.sec"), "-i", "4660", "--any_signer"});
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
}

// The usage asked for is the tool's output: quorvex-verify prints it on standard output (so
// "quorvex-verify --help | less" works); quorvex keeps it on standard error. Both exit 0, and a
// call without arguments shows the usage on standard error.
TEST(VerifierCommandLine, HelpGoesToStandardOutputForTheVerifierOnly) {
    VerifyWorkspace space;
    struct HelpCase {
        const char *binary;
        std::vector<std::string> args;
        bool on_stdout;
    };
    const HelpCase cases[] = {
        {QUORVEX_VERIFY_BINARY, {"--help"}, true},
        {QUORVEX_VERIFY_BINARY, {"-?"}, true},
        // Help asked for shows the usage whatever else is wrong, a repeat included.
        {QUORVEX_VERIFY_BINARY, {"-m", "any.sec", "--help", "--bogus"}, true},
        {QUORVEX_VERIFY_BINARY, {"--help", "-?"}, true},
        {QUORVEX_VERIFY_BINARY, {}, false},
        {QUORVEX_BINARY, {"--help"}, false},
        {QUORVEX_BINARY, {}, false},
    };
    for (const HelpCase &c : cases) {
        SCOPED_TRACE(std::string(c.binary) + (c.args.empty() ? "" : " " + c.args[0]));
        const tool_runner::RunResult run = space.run(c.binary, c.args);
        EXPECT_EQ(run.exit_code, 0);
        const std::string &usage = c.on_stdout ? run.out : run.err;
        const std::string &other = c.on_stdout ? run.err : run.out;
        EXPECT_EQ(usage.rfind("usage: ", 0), 0u) << usage;
        EXPECT_NE(usage.find("--help"), std::string::npos);
        EXPECT_EQ(other, "");
    }
    // Its own options are in it, --strict among them.
    const tool_runner::RunResult help = space.verify({"--help"});
    EXPECT_NE(help.out.find("      --strict "), std::string::npos) << help.out;
}

}  // namespace
