// No secret reaches anything a run leaves behind besides the image and the random-number file:
// standard output, standard error and every log file are searched for the firmware key, the
// random numbers, the shared point, the derived PRESENT key, the RSA key's private exponent
// and primes and a token's PIN, raw and in hexadecimal (either case), in either byte order, whole
// and in 8-byte pieces.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "ecies_reference.h"
#include "firmware_kit.h"
#include "hex_text.h"
#include "softhsm_token.h"
#include "tool_runner.h"
#include "workspace.h"

namespace {

namespace fs = std::filesystem;
using tool_runner::Bytes;

const std::string kData = QUORVEX_TEST_DATA;
constexpr size_t kPiece = 8;

struct Secret {
    std::string name;
    Bytes bytes;
};

struct Needle {
    std::string label;
    std::string bytes;
};

// Every form a secret could take in text or binary output.
std::vector<Needle> needles_of(const std::vector<Secret> &secrets) {
    std::vector<Needle> needles;
    for (const Secret &secret : secrets) {
        for (bool reversed : {false, true}) {
            Bytes ordered = secret.bytes;
            if (reversed) std::reverse(ordered.begin(), ordered.end());
            const std::string order = reversed ? " reversed" : "";
            for (size_t at = 0; at < ordered.size(); at += kPiece) {
                const Bytes piece(ordered.begin() + at,
                                  ordered.begin() + std::min(at + kPiece, ordered.size()));
                const std::string label =
                    secret.name + order + " bytes " + std::to_string(at) + "+";
                needles.push_back({label + " raw", std::string(piece.begin(), piece.end())});
                needles.push_back({label + " hex", hex_text::to_hex(piece, false)});
                needles.push_back({label + " HEX", hex_text::to_hex(piece, true)});
            }
        }
    }
    return needles;
}

// The label of the first needle found in the haystack, or the empty text.
std::string find_any(const std::string &haystack, const std::vector<Needle> &needles) {
    for (const Needle &needle : needles) {
        if (haystack.find(needle.bytes) != std::string::npos) return needle.label;
    }
    return "";
}

Bytes mpi_bytes(const mbedtls_mpi &value) {
    Bytes bytes(mbedtls_mpi_size(&value));
    EXPECT_EQ(mbedtls_mpi_write_binary(&value, bytes.data(), bytes.size()), 0);
    return bytes;
}

// d, p and q of the signing key, big-endian.
std::vector<Secret> rsa_secrets() {
    const Bytes der = quorvex_test::read_test_data("test_only_rsa2048_pkcs1.der");
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    std::vector<Secret> secrets;
    if (mbedtls_pk_parse_key(&pk, der.data(), der.size(), nullptr, 0) == 0) {
        mbedtls_mpi p, q, d;
        mbedtls_mpi_init(&p);
        mbedtls_mpi_init(&q);
        mbedtls_mpi_init(&d);
        if (mbedtls_rsa_export(mbedtls_pk_rsa(pk), nullptr, &p, &q, &d, nullptr) == 0) {
            secrets = {{"RSA d", mpi_bytes(d)}, {"RSA p", mpi_bytes(p)}, {"RSA q", mpi_bytes(q)}};
        }
        mbedtls_mpi_free(&p);
        mbedtls_mpi_free(&q);
        mbedtls_mpi_free(&d);
    }
    mbedtls_pk_free(&pk);
    return secrets;
}

// Everything the run produced that is not meant to carry a secret: both streams and every
// file in the working directory but the inputs, the image and the random-number file.
std::string run_output(const tool_runner::RunResult &result, const fs::path &dir,
                       const std::vector<std::string> &excluded) {
    std::string all = result.out + result.err;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || entry.is_symlink() ||
            std::find(excluded.begin(), excluded.end(), name) != excluded.end())
            continue;
        all += tool_runner::read_text(entry.path());
    }
    return all;
}

class SecretLeakTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (size_t i = 0; i < firmware_key_.size(); ++i)
            firmware_key_[i] = static_cast<uint8_t>(0xA0 ^ (7 * i + 3));
        work_.write("fk.bin", firmware_key_);
        work_.write("fw.bin", firmware_kit::filled_firmware(4096, 0x5C, 0x01000000));
        rsa_ = rsa_secrets();
        ASSERT_EQ(rsa_.size(), 3u) << "the test key did not parse";
    }

    tool_runner::RunResult run(std::vector<std::string> extra,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> args{"--firmware_key=" + work_.file("fk.bin"),
                                      "--signature_key=" + kData + "/test_only_rsa2048_pkcs1.der",
                                      "--signature_pub_key=" + kData + "/test_only_rsa2048_pub.pem",
                                      "--ori_firmware=" + work_.file("fw.bin"),
                                      "--output=" + work_.file("out.bin"),
                                      "--product_id=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        tool_runner::RunOptions options;
        // Every log line, verbose ones included, also on standard error.
        options.set_env = {{"GLOG_v", "9"}, {"GLOG_alsologtostderr", "1"}};
        options.set_env.insert(options.set_env.end(), env.begin(), env.end());
        return work_.run(QUORVEX_BINARY, args, options);
    }

    // The secrets of one run with random numbers r: the key, r, S = r * Q and its PRESENT key.
    std::vector<Secret> secrets_for(const Bytes &random) const {
        uint8_t qx[32], qy[32], rx[32], ry[32], sx[32], sy[32], present_key[16];
        quorvex_test::public_point(firmware_key_.data(), qx, qy);
        quorvex_test::public_point(random.data(), rx, ry);
        quorvex_test::detail::p256_mul(random.data(), qx, qy, sx, sy);
        quorvex_test::reference_present_key(firmware_key_.data(), rx, ry, present_key);
        std::vector<Secret> secrets = rsa_;
        secrets.push_back({"firmware key", firmware_key_});
        secrets.push_back({"random numbers", random});
        secrets.push_back({"shared point x", Bytes(sx, sx + 32)});
        secrets.push_back({"shared point y", Bytes(sy, sy + 32)});
        secrets.push_back({"PRESENT key", Bytes(present_key, present_key + 16)});
        return secrets;
    }

    workspace::Workspace work_;
    Bytes firmware_key_ = Bytes(32);
    std::vector<Secret> rsa_;
};

TEST_F(SecretLeakTest, SuccessfulRunShowsNoSecret) {
    const auto result = run({"--random_output=" + work_.file("random.bin")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Bytes random = work_.read("random.bin");
    ASSERT_EQ(random.size(), 32u);
    const std::string output =
        run_output(result, work_.path(), {"fk.bin", "fw.bin", "out.bin", "random.bin"});
    ASSERT_NE(output.find("succeed LoadSignatureKeyPair"), std::string::npos)
        << "the log was not searched";
    const auto needles = needles_of(secrets_for(random));
    EXPECT_EQ(find_any(output, needles), "");

    // The search finds each form of a secret planted among the same output.
    for (const size_t pick :
         {size_t{0}, needles.size() / 3, needles.size() / 2 + 1, needles.size() - 1}) {
        const std::string planted = output.substr(0, output.size() / 2) + needles[pick].bytes +
                                    output.substr(output.size() / 2);
        EXPECT_EQ(find_any(planted, needles), needles[pick].label);
    }
}

// Failures have their own messages; none of them may quote what it refused.
TEST_F(SecretLeakTest, FailingRunsShowNoSecret) {
    Bytes random(32);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(0x91 + 5 * i);
    work_.write("rand.bin", random);
    Bytes random_too_long = random;
    random_too_long.push_back(0);
    work_.write("rand33.bin", random_too_long);
    Bytes invalid_key(32, 0xFF);  // not below the group order
    work_.write("bad_fk.bin", invalid_key);

    const struct {
        const char *name;
        std::vector<std::string> args;
    } runs[] = {
        {"random file of 33 bytes", {"--rand_number=" + work_.file("rand33.bin")}},
        {"firmware key out of range",
         {"--rand_number=" + work_.file("rand.bin"), "--firmware_key=" + work_.file("bad_fk.bin")}},
        {"body too large to encrypt",
         {"--rand_number=" + work_.file("rand.bin"), "--ori_firmware=" + work_.file("huge.bin")}},
    };
    work_.write("huge.bin", firmware_kit::filled_firmware(1048449, 0x5C, 0x01000000));
    std::vector<Secret> secrets = secrets_for(random);
    secrets.push_back({"invalid firmware key", invalid_key});
    const auto needles = needles_of(secrets);
    for (const auto &r : runs) {
        SCOPED_TRACE(r.name);
        const auto result = run(r.args);
        EXPECT_NE(result.exit_code, 0);
        const std::string output =
            run_output(result, work_.path(),
                       {"fk.bin", "fw.bin", "rand.bin", "rand33.bin", "bad_fk.bin", "huge.bin"});
        EXPECT_NE(output.find("failed"), std::string::npos) << "no failure was logged";
        EXPECT_EQ(find_any(output, needles), "");
        EXPECT_FALSE(fs::exists(work_.file("out.bin")));
    }
}

// Signing on a token: the PIN, given in the URI or in a file, right or wrong, is never shown.
TEST_F(SecretLeakTest, TokenRunsShowNoPin) {
    softhsm_token::Token token("leak-test");
    token.import("test_only_rsa2048_pkcs1.der", "signer", "01");
    const std::string wrong_pin = "5550-wrong";
    tool_runner::write_text(work_.file("pin.txt"), softhsm_token::kPin + "\n");
    const std::string key = "--signature_key=pkcs11:token=leak-test;object=";
    const struct {
        const char *name;
        std::string key;
        int code;
    } runs[] = {
        {"PIN in the URI", key + "signer?pin-value=" + softhsm_token::kPin, 0},
        {"PIN from a file", key + "signer?pin-source=file:" + work_.file("pin.txt"), 0},
        {"wrong PIN", key + "signer?pin-value=" + wrong_pin, 254},
        {"no such key", key + "nobody?pin-value=" + softhsm_token::kPin, 254},
        {"URI refused", key + "signer;colour=red?pin-value=" + softhsm_token::kPin, 254},
    };
    // Whole PINs only: a PIN's short last piece would be found in any text.
    std::vector<Needle> needles;
    for (const std::string &pin : {softhsm_token::kPin, wrong_pin}) {
        const Bytes bytes(pin.begin(), pin.end());
        needles.push_back({"PIN " + pin, pin});
        needles.push_back({"PIN " + pin + " hex", hex_text::to_hex(bytes, false)});
        needles.push_back({"PIN " + pin + " HEX", hex_text::to_hex(bytes, true)});
    }
    for (const auto &r : runs) {
        SCOPED_TRACE(r.name);
        std::error_code ignored;
        fs::remove(work_.file("out.bin"), ignored);
        fs::remove_all(work_.path() / "log_quorvex", ignored);
        const auto result = run({r.key}, {token.env()});
        EXPECT_EQ(result.exit_code, r.code) << result.err;
        const std::string output =
            run_output(result, work_.path(), {"fk.bin", "fw.bin", "out.bin", "pin.txt"});
        ASSERT_NE(output.find("sign_key_path: pkcs11:token=leak-test"), std::string::npos)
            << "the log was not searched";
        EXPECT_EQ(find_any(output, needles), "");
        EXPECT_EQ(fs::exists(work_.file("out.bin")), r.code == 0);
    }
}

}  // namespace
