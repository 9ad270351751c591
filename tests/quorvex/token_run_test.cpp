// Packaging runs that sign with a key on a SoftHSM2 token: the image is the one a key file gives
// (same record, same console lines) and verifies with quorvex-verify and openssl; every way the
// token can fail ends the load step (-2) or the signing step (-1) with its own message and no
// image.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cipher/firmware_cipher.h>

#include "packaging_inputs.h"
#include "softhsm_token.h"
#include "tool_runner.h"

namespace {

using packaging_inputs::PackagingWorkspace;
using softhsm_token::kPin;
using tool_runner::Bytes;

constexpr int kLoadFailed = 254;  // -2
constexpr int kRefused = 255;     // -1

// The token is shared by the whole suite, since setting it up with seven keys is the same for
// every test, while googletest builds a new fixture object, and so a new work_, for each test.
class TokenRun : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        token_ = new softhsm_token::Token("quorvex-run");
        token_->import("test_only_rsa2048_pkcs1.der", "signer", "01");
        // Two keys carry the label twin, so object=twin alone is ambiguous and a URI has to add
        // id=%02 or id=%03 to pick one.
        token_->import("test_only_rsa2048_other.der", "twin", "02");
        token_->import("test_only_rsa2047.der", "twin", "03");
        token_->import("test_only_ec_p256.der", "ec", "04");
        token_->import("test_only_rsa3072.der", "big", "05");
        token_->import("test_only_rsa2048_e16777217.der", "wide", "06");
        // The key material is the signer's own, limited to the RSA-PKCS mechanism. Loading it
        // therefore succeeds, and the refusal comes only when a PSS signature is asked for, which
        // is how the failure table reaches the signing step.
        token_->write_limited_key("test_only_rsa2048_pkcs1.der", "pkcs1-only", "07", "RSA-PKCS");
    }
    static void TearDownTestSuite() { delete token_; }

    // Joins the parts as they stand, with no percent-encoding, so callers write id=%01 themselves.
    // An empty query leaves out the question mark too.
    static std::string uri(const std::string &path, const std::string &query) {
        return "pkcs11:" + path + (query.empty() ? "" : "?" + query);
    }

    // Every run gets the token's environment setting, also the ones that sign with a key file, so
    // the two kinds of run differ in their arguments alone.
    tool_runner::RunResult run(const std::vector<std::string> &arguments) const {
        tool_runner::RunOptions options;
        options.set_env = {token_->env()};
        return work_.run(arguments, options);
    }

    tool_runner::RunResult run_with_key(const std::string &key) const {
        return run(PackagingWorkspace::args_with("--signature_key", key));
    }

    // Set in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid only inside the tests
    // of this suite.
    static softhsm_token::Token *token_;
    PackagingWorkspace work_;
};

softhsm_token::Token *TokenRun::token_ = nullptr;

const std::string kModulePath = "module-path=" + softhsm_token::kModule;
const std::string kPinValue = "pin-value=" + kPin;

// Cuts the public key record out of the secure header, which is taken to be the last
// SECURE_HEADER_BYTES of the image. The image must be at least that long, because the subtraction
// is unsigned and would wrap.
Bytes record_of(const Bytes &image) {
    const size_t header = image.size() - SECURE_HEADER_BYTES;
    return Bytes(image.begin() + header + SH_PUBKEY,
                 image.begin() + header + SH_PUBKEY + RSA_DEVICE_PUBKEY_BYTES);
}

// openssl's verdict on the image's signature. With a body of a multiple of 16 bytes the signed
// data is the image less its last 256 bytes, the signature (stored least significant byte first).
bool openssl_verifies(const PackagingWorkspace &work, const Bytes &image) {
    const size_t signed_length = image.size() - SIGNATURE_BYTES;
    tool_runner::write_file(work.file("signed.bin"),
                            Bytes(image.begin(), image.begin() + signed_length));
    // Reverse iterators do two things at once: they select the last SIGNATURE_BYTES of the image
    // and turn them most significant byte first, the order openssl expects.
    tool_runner::write_file(work.file("signature.bin"),
                            Bytes(image.rbegin(), image.rbegin() + SIGNATURE_BYTES));
    // The padding options have to match the signer's: PSS with SHA-256 for both the digest and
    // MGF1, and a 32-byte salt. openssl dgst exits with 0 only when the signature verifies, so the
    // exit code is the whole verdict.
    const auto result = tool_runner::run(
        softhsm_token::kOpenssl,
        {"dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
         "-sigopt", "rsa_mgf1_md:sha256", "-verify", packaging_inputs::kSignPubKey, "-signature",
         work.file("signature.bin"), work.file("signed.bin")});
    return result.exit_code == 0;
}

TEST_F(TokenRun, ImageSignedOnTheTokenIsTheImageOfTheKeyFile) {
    // The same random numbers in every run: then only the signature may differ.
    Bytes random(32);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i + 1);
    tool_runner::write_file(work_.file("rand.bin"), random);
    const std::vector<std::string> arguments =
        PackagingWorkspace::args({"--rand_number", "rand.bin"});
    const auto from_file = run(arguments);
    ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
    const Bytes file_image = tool_runner::read_file(work_.file("out.bin"));
    ASSERT_EQ((file_image.size() - SECURE_HEADER_BYTES) % 16, 0u)
        << "openssl_verifies needs a body of whole blocks";
    // The check is tried on the key file's image first, so that a later failure in the loop points
    // at the token and not at the openssl call.
    ASSERT_TRUE(openssl_verifies(work_, file_image)) << "the openssl check itself is wrong";

    const std::string pin_file = work_.file("pin.txt");
    // The file ends in a newline, as an editor would leave it. The pin-source run can log in only
    // if that newline is not taken as part of the PIN.
    tool_runner::write_text(pin_file, kPin + "\n");
    const std::string uris[] = {
        uri("token=quorvex-run;object=signer", kModulePath + "&" + kPinValue),
        uri("token=quorvex-run;object=signer", kPinValue),  // the p11-kit proxy
        uri("object=signer;id=%01;type=private",
            "module-name=softhsm2&pin-source=file:" + pin_file),
        // The scheme in any case is a URI, not a file name to look for (and log).
        "PKCS11:token=quorvex-run;object=signer?" + kModulePath + "&" + kPinValue,
        "Pkcs11:object=signer?" + kPinValue,
    };
    for (const std::string &key : uris) {
        SCOPED_TRACE(key);
        std::error_code ignored;
        // Without this, a run that exits with 0 but writes nothing would be judged on the image of
        // the run before. The first pass removes the key file's image, which is already held in
        // file_image.
        tool_runner::fs::remove(work_.file("out.bin"), ignored);
        const auto result = run(PackagingWorkspace::with(arguments, "--signature_key", key));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The const n and hash lines and the progress digits: the same key, the same record.
        EXPECT_EQ(result.out, from_file.out);
        const Bytes image = tool_runner::read_file(work_.file("out.bin"));
        // This has to be an ASSERT: the std::equal calls below take no end for file_image and
        // would read past it if it were the shorter one.
        ASSERT_EQ(image.size(), file_image.size());
        EXPECT_EQ(record_of(image), record_of(file_image));
        EXPECT_TRUE(openssl_verifies(work_, image));
        // The rest of the run is unchanged too: only the signature differs (fresh PSS salt).
        EXPECT_TRUE(std::equal(image.begin(), image.end() - SIGNATURE_BYTES, file_image.begin()));
        EXPECT_FALSE(std::equal(image.end() - SIGNATURE_BYTES, image.end(),
                                file_image.end() - SIGNATURE_BYTES));

        const auto logged = packaging_inputs::logged(work_.path(), "INFO");
        // The whole log text is searched, not single entries. Several of these URIs carry
        // pin-value, so logging the argument word for word would show the PIN.
        EXPECT_EQ(tool_runner::read_log(work_.path(), "INFO").find(kPin), std::string::npos)
            << "the PIN is in the log";
        EXPECT_NE(
            std::find(logged.begin(), logged.end(), "quorvex.cpp] succeed LoadSignatureKeyPair"),
            logged.end());

#ifdef QUORVEX_VERIFY_BINARY
        tool_runner::RunOptions options;
        options.set_env = {token_->env()};
        // None of these signers holds a PIN: checking a signature needs only the public key. They
        // are the PEM file, a bare URI without a query, and a URI that asks for the public object
        // through an explicit module path.
        for (const std::string &signer :
             {packaging_inputs::kSignPubKey, std::string("pkcs11:token=quorvex-run;object=signer"),
              uri("object=signer;type=public", kModulePath)}) {
            const auto verified =
                tool_runner::run(QUORVEX_VERIFY_BINARY,
                                 {"--image", work_.file("out.bin"), "--firmware_key",
                                  work_.file("key.bin"), "--signature_key", signer},
                                 options);
            EXPECT_EQ(verified.exit_code, 0) << signer << "\n" << verified.out << verified.err;
            EXPECT_NE(verified.out.find("pass     signature_key"), std::string::npos);
        }
#endif
    }
}

#ifdef QUORVEX_VERIFY_BINARY
// The image is signed with the default key file, the same key as the token's signer. The verifier
// must keep two results apart: a key that is found but does not match exits with 2 and a fail
// line, and a key that cannot be found exits with 3 and an error.
TEST_F(TokenRun, VerifierTellsAnotherKeyOnTheTokenApart) {
    ASSERT_EQ(run(PackagingWorkspace::args()).exit_code, 0);
    tool_runner::RunOptions options;
    options.set_env = {token_->env()};
    const auto other = tool_runner::run(
        QUORVEX_VERIFY_BINARY,
        {"--image", work_.file("out.bin"), "--signature_key", "pkcs11:object=twin;id=%02"},
        options);
    EXPECT_EQ(other.exit_code, 2) << other.out << other.err;
    EXPECT_NE(other.out.find("fail     signature_key"), std::string::npos) << other.out;
    const auto absent = tool_runner::run(
        QUORVEX_VERIFY_BINARY,
        {"--image", work_.file("out.bin"), "--signature_key", "pkcs11:object=nobody"}, options);
    EXPECT_EQ(absent.exit_code, 3);
    EXPECT_NE(absent.err.find("no key on token \"quorvex-run\" matches the URI"), std::string::npos)
        << absent.err;
}
#endif

TEST_F(TokenRun, EveryTokenFailureHasItsMessageAndCode) {
    const std::string with_pin = kModulePath + "&" + kPinValue;
    // Each row breaks one thing and leaves the rest of the URI usable, so its message can come
    // from that cause alone. In the wide row, for example, the modulus has the right 2048 bits and
    // only the exponent, 16777217 or 2^24 + 1, is over the limit.
    const struct {
        const char *name;
        std::string key;
        std::string message;  // logged by quorvex.cpp
        int code;
    } failures[] = {
        {"module path wrong",
         uri("object=signer", "module-path=/usr/lib/no-such-module.so&" + kPinValue),
         "signature key on the token: cannot read the module \"/usr/lib/no-such-module.so\": No "
         "such file or directory",
         kLoadFailed},
        {"module not in the registry", uri("object=signer", "module-name=no-such&" + kPinValue),
         "signature key on the token: no module named \"no-such\" in p11-kit's module registry",
         kLoadFailed},
        {"token label wrong", uri("token=other-token;object=signer", with_pin),
         "signature key on the token: no token matches the URI (token=\"other-token\")",
         kLoadFailed},
        {"object wrong", uri("token=quorvex-run;object=nobody", with_pin),
         "signature key on the token: no private key on token \"quorvex-run\" matches the URI",
         kLoadFailed},
        {"two keys matching", uri("object=twin", with_pin),
         "signature key on the token: more than one private key on token \"quorvex-run\" "
         "matches the URI: add id= or object=",
         kLoadFailed},
        {"wrong PIN", uri("object=signer", kModulePath + "&pin-value=0000-wrong"),
         "signature key on the token: token \"quorvex-run\" refused the PIN: the token reports few "
         "PIN tries left before it locks the PIN",
         kLoadFailed},
        {"no PIN", uri("object=signer", kModulePath),
         "signature key on the token: token \"quorvex-run\" needs a PIN: add pin-source (or "
         "pin-value) to the URI",
         kLoadFailed},
        {"EC key", uri("object=ec", with_pin),
         "signature key on the token: the key on token \"quorvex-run\" is not an RSA key",
         kLoadFailed},
        {"RSA-3072 key", uri("object=big", with_pin),
         "signature key on the token: the key on the token is not RSA-2048 with a public "
         "exponent below 2^24 (its modulus has 3072 bits)",
         kLoadFailed},
        {"exponent 2^24 + 1", uri("object=wide", with_pin),
         "signature key on the token: the key on the token is not RSA-2048 with a public "
         "exponent below 2^24 (its modulus has 2048 bits)",
         kLoadFailed},
        {"unknown attribute", uri("object=signer;colour=blue", with_pin),
         "signature key on the token: unknown attribute \"colour\" in the pkcs11 URI", kLoadFailed},
        {"token refuses to sign", uri("object=pkcs1-only", with_pin),
         "RSA signed failed error code", kRefused},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        const auto result = run_with_key(f.key);
        EXPECT_EQ(result.exit_code, f.code) << result.err;
        const auto errors = packaging_inputs::logged(work_.path(), "ERROR");
        // Exactly two entries are expected: the cause from quorvex.cpp, then the step that failed
        // from main.cpp. The size is asserted because both are indexed below.
        ASSERT_EQ(errors.size(), 2u) << result.err;
        // rfind with position 0 matches only at the start, so this is a prefix test. Text after
        // the message, such as the value behind "error code", may vary.
        EXPECT_EQ(errors[0].rfind("quorvex.cpp] " + f.message, 0), 0u) << errors[0];
        EXPECT_EQ(errors[1], f.code == kLoadFailed ? "main.cpp] LoadSignatureKeyPair failed!"
                                                   : "main.cpp] EncryptAndSign failed!");
        EXPECT_EQ(result.err.find(kPin), std::string::npos) << "the PIN reached the console";
        EXPECT_FALSE(tool_runner::fs::exists(work_.file("out.bin")));
        std::error_code ignored;
        // All rows share one workspace. If the log stayed, the next row would count this row's two
        // errors as its own.
        tool_runner::fs::remove_all(work_.path() / "log_quorvex", ignored);
    }
}

// A key on the token does not lift the need for the public key file. The only error is main.cpp's
// and the code is -1, not the -2 of a failed load, so the run ends before the load step reports
// anything.
TEST_F(TokenRun, PublicKeyFileMustStillExist) {
    auto arguments =
        PackagingWorkspace::args_with("--signature_key", uri("object=signer", kPinValue));
    arguments =
        PackagingWorkspace::with(arguments, "--signature_pub_key", work_.file("absent.pem"));
    const auto result = run(arguments);
    EXPECT_EQ(result.exit_code, kRefused);
    const auto errors = packaging_inputs::logged(work_.path(), "ERROR");
    EXPECT_EQ(errors, std::vector<std::string>{"main.cpp] signature_key file not exist!"});
}

}  // namespace
