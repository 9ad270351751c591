// Two-step signing of a release: --prepare makes every image but its signature and a signing
// request per device, a signer elsewhere signs the digests (here libcrypto in the test, or the
// openssl command line as the README's recipe does), --finish checks each signature against the
// record and the unsigned image and names the image. Wrong signatures fail their rows saying
// which mistake; a file of another signer or unsigned images of another release are refused
// whole; stops and kills during either step leave a release that a second run completes; and no
// secret is in the new files.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "batch_kills.h"
#include "engine_faults.h"
#include "fleet.h"
#include "fleet_images.h"

namespace {

using fleet::Bytes;
using fleet::Fleet;

const std::string kPublicKey = std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_pub.pem";
const std::string kOtherKey = std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_other.der";

bool half_by_file(size_t i) { return i % 2 == 0; }

EVP_PKEY *read_key(const std::string &path) {
    const Bytes der = tool_runner::read_file(path);
    const unsigned char *at = der.data();
    return d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size()));
}

// How the signer signs: RSA-PSS as asked, or each mistake a signer makes.
enum class Signing { pss, pkcs1_v15, salt_20, other_key };

// One signature line per request line, as a signing service returns them (big-endian hex).
std::string sign_requests(const std::string &requests, Signing how,
                          const std::string &key_path = fleet::kSignKey) {
    EVP_PKEY *key = read_key(how == Signing::other_key ? kOtherKey : key_path);
    EXPECT_NE(key, nullptr);
    std::istringstream lines(requests);
    std::string signatures;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json request = nlohmann::json::parse(line);
        EXPECT_EQ(request["algorithm"], "rsa-pss-sha256");
        EXPECT_EQ(request["salt_length"], 32);
        const std::string hex = request["digest"];
        Bytes digest(32);
        for (size_t i = 0; i < 32; ++i) digest[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, nullptr);
        Bytes signature(256);
        size_t length = signature.size();
        const bool pss = how != Signing::pkcs1_v15;
        EXPECT_TRUE(EVP_PKEY_sign_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(
                        context, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
                    (!pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(
                                 context, how == Signing::salt_20 ? 20 : 32) == 1) &&
                    EVP_PKEY_sign(context, signature.data(), &length, digest.data(), 32) == 1);
        EVP_PKEY_CTX_free(context);
        // Other fields a service adds are ignored.
        signatures += nlohmann::json{{"device", request["device"]},
                                     {"signature", fleet::to_hex(signature.data(), length)},
                                     {"key_version", 3}}
                          .dump() +
                      "\n";
    }
    EVP_PKEY_free(key);
    return signatures;
}

struct TwoStep : testing::Test {
    Fleet fleet{6, 258};  // not a multiple of 4: the signature covers bytes the image lacks
    void SetUp() override { fleet.manifest("manifest.csv", half_by_file); }
    tool_runner::RunResult prepare(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"--prepare", "requests.jsonl", "-s", kPublicKey};
        args.insert(args.end(), extra.begin(), extra.end());
        return fleet.run(args);
    }
    tool_runner::RunResult finish(const std::string &signatures,
                                  const std::vector<std::string> &extra = {}) {
        fleet.write_text("signatures.jsonl", signatures);
        std::vector<std::string> args = {"--finish", "signatures.jsonl", "-s", kPublicKey};
        args.insert(args.end(), extra.begin(), extra.end());
        return fleet.run(args);
    }
    std::string requests() const { return tool_runner::read_text(fleet.file("requests.jsonl")); }
};

// Every device's image decrypts with its key and verifies as the loader checks it, no unsigned
// file is left, and the audit, pinned to the signer, agrees.
void expect_release_complete(const Fleet &fleet) {
    for (const fleet::Device &device : fleet.devices) {
        SCOPED_TRACE(device.name);
        EXPECT_TRUE(fleet::verify_device_image(fleet, device).passed());
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out/" + device.name + ".bin.unsigned")));
    }
    const auto audit = fleet.run({"--audit", "-s", kPublicKey});
    EXPECT_EQ(audit.exit_code, 0) << audit.out;
}

TEST_F(TwoStep, PreparedImagesSignedElsewhereAreTheReleasesImages) {
    const auto prepared = prepare();
    ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
    const std::string made = requests();
    EXPECT_EQ(std::count(made.begin(), made.end(), '\n'), 6);
    for (const fleet::Device &device : fleet.devices)
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out/" + device.name + ".bin")));
    const auto finished = finish(sign_requests(requests(), Signing::pss));
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    expect_release_complete(fleet);
    // Finishing again changes nothing: every device is done.
    const auto again = finish(sign_requests(requests(), Signing::pss));
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_NE(again.err.find("6/6 done, 0 failed, 6 already done"), std::string::npos) << again.err;
}

// Each mistake of a signer fails the rows it touched, naming it; the other rows finish.
TEST_F(TwoStep, WrongSignaturesFailTheirRowsSayingWhich) {
    ASSERT_EQ(prepare().exit_code, 0);
    const std::string good = sign_requests(requests(), Signing::pss);
    std::vector<std::string> lines;
    std::istringstream split(good);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    const auto line_of = [&lines](const std::string &device) {
        for (const std::string &line : lines)
            if (nlohmann::json::parse(line)["device"] == device) return line;
        return std::string();
    };
    const auto signed_by = [&](Signing how, const std::string &device) {
        std::istringstream requests_in(requests());
        for (std::string request; std::getline(requests_in, request);)
            if (nlohmann::json::parse(request)["device"] == device)
                return sign_requests(request + "\n", how);
        return std::string();
    };
    // dev-1 gets dev-2's signature; dev-3 a PKCS#1 v1.5 one; dev-4 a salt of 20; dev-5 another
    // key's; dev-0 none at all; dev-2 its own.
    nlohmann::json swapped = nlohmann::json::parse(line_of("dev-2"));
    swapped["device"] = "dev-1";
    const std::string mixed =
        swapped.dump() + "\n" + line_of("dev-2") + "\n" + signed_by(Signing::pkcs1_v15, "dev-3") +
        signed_by(Signing::salt_20, "dev-4") + signed_by(Signing::other_key, "dev-5");
    const auto finished = finish(mixed);
    EXPECT_EQ(finished.exit_code, 2) << finished.err;
    std::map<std::string, std::string> errors;
    for (const fleet::Line &line : fleet.report())
        if (line.status == "failed") errors[line.device] = line.error;
    EXPECT_EQ(errors.size(), 5u);
    const std::map<std::string, std::string> expected = {
        {"dev-0", "the signatures have no line for it"},
        {"dev-1", "an RSASSA-PSS signature of this signer over another digest"},
        {"dev-3", "a PKCS#1 v1.5 signature, not RSASSA-PSS"},
        {"dev-4", "with a salt that is not 32 bytes"},
        {"dev-5", "not a signature of this release's signer"}};
    for (const auto &[device, words] : expected)
        EXPECT_NE(errors[device].find(words), std::string::npos)
            << device << ": " << errors[device];
    EXPECT_TRUE(tool_runner::fs::exists(fleet.file("out/dev-2.bin")));
    EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out/dev-2.bin.unsigned")));
    for (const char *device : {"dev-0", "dev-1", "dev-3", "dev-4", "dev-5"}) {
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file(std::string("out/") + device + ".bin")));
        EXPECT_TRUE(
            tool_runner::fs::exists(fleet.file(std::string("out/") + device + ".bin.unsigned")));
    }
    // The right signatures then finish the rest.
    ASSERT_EQ(finish(good).exit_code, 0);
    expect_release_complete(fleet);
}

// A signature file of another signer, or unsigned images made for another release, is refused
// before any image is named.
TEST_F(TwoStep, AFileOfAnotherSignerOrReleaseIsRefusedWhole) {
    ASSERT_EQ(prepare().exit_code, 0);
    const auto other_signer = finish(sign_requests(requests(), Signing::other_key));
    EXPECT_EQ(other_signer.exit_code, 3);
    EXPECT_NE(other_signer.err.find("none of the first 6 signatures verifies under this "
                                    "release's signer record"),
              std::string::npos)
        << other_signer.err;
    const auto other_release = finish(sign_requests(requests(), Signing::pss), {"-i", "8"});
    EXPECT_EQ(other_release.exit_code, 3);
    EXPECT_NE(other_release.err.find("were prepared for another release"), std::string::npos)
        << other_release.err;
    for (const fleet::Device &device : fleet.devices)
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out/" + device.name + ".bin")));
    EXPECT_TRUE(fleet.report().empty());
}

// A signatures file that cannot be read refuses the step, the file named once with the cause;
// a FIFO in its place is refused without waiting for a writer.
TEST_F(TwoStep, ASignaturesFileItCannotReadIsRefusedWithItsCause) {
    ASSERT_EQ(prepare().exit_code, 0);
    fleet.write_text("folder/.keep", "");
    ASSERT_EQ(mkfifo(fleet.file("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"none.jsonl", "cannot read the signatures \"none.jsonl\": No such file or directory"},
        {"folder", "cannot read the signatures \"folder\": not a regular file"},
        {"fifo", "cannot read the signatures \"fifo\": not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = fleet.run({"--finish", c.path, "-s", kPublicKey});
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find(c.message + "\n"), std::string::npos) << result.err;
    }
    EXPECT_TRUE(fleet.report().empty());
}

// The requests are never the report, on a run and on --check alike: refused before anything is
// written, the report as it was.
TEST_F(TwoStep, RequestsThatAreTheReportAreRefused) {
    ASSERT_EQ(prepare().exit_code, 0);
    const std::string report = tool_runner::read_text(fleet.file("out/report.jsonl"));
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--check"},
          std::vector<std::string>{"--resume"}}) {
        std::vector<std::string> args = {"--prepare", "out/report.jsonl", "-s", kPublicKey};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = fleet.run(args);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find("the signing requests \"out/report.jsonl\" is the report, "
                                  "refusing to write to it"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(tool_runner::read_text(fleet.file("out/report.jsonl")), report);
    }
    // Where neither is made yet, --check tells it as the run would.
    const auto check = fleet.run(
        {"--prepare", "fresh/./report.jsonl", "-s", kPublicKey, "-o", "fresh", "--check"});
    EXPECT_EQ(check.exit_code, 3) << check.err;
    EXPECT_NE(check.err.find("the signing requests \"fresh/./report.jsonl\" is the report"),
              std::string::npos)
        << check.err;
    EXPECT_FALSE(tool_runner::fs::exists(fleet.file("fresh")));
}

// Stops and kills at random moments of both steps, each step run again with --resume until it
// ends: the release is complete, with no failed line, and the ephemeral scalars the tool drew
// and the device keys are in none of the files it wrote.
TEST_F(TwoStep, StopsAndKillsInEitherStepAndNoSecretInItsFiles) {
    Fleet big(300, 258);
    big.manifest("manifest.csv", half_by_file);
    tool_runner::RunOptions options = engine_faults::with_fault("none:1");
    options.set_env.push_back({"QUORVEX_TEST_RANDOM_LOG", big.file("drawn.txt")});
    options.working_dir = big.path();
    const std::vector<std::string> prepare_args =
        big.arguments({"--prepare", "requests.jsonl", "-s", kPublicKey, "--resume", "-j", "2"});
    const batch_kills::Kills prepare_kills =
        batch_kills::kill_at_random(prepare_args, options, 6, 150);
    ASSERT_EQ(tool_runner::run(QUORVEX_BATCH_BINARY, prepare_args, options).exit_code, 0);
    big.write_text("signatures.jsonl",
                   sign_requests(tool_runner::read_text(big.file("requests.jsonl")), Signing::pss));
    const std::vector<std::string> finish_args =
        big.arguments({"--finish", "signatures.jsonl", "-s", kPublicKey, "-j", "2"});
    const batch_kills::Kills finish_kills =
        batch_kills::kill_at_random(finish_args, options, 6, 150);
    const auto finished = tool_runner::run(QUORVEX_BATCH_BINARY, finish_args, options);
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_GT(prepare_kills.signalled + finish_kills.signalled, 0);
    batch_kills::expect_whole_ok_lines(big.file("out/report.jsonl"));
    const auto audit = big.run({"--audit", "-s", kPublicKey});
    EXPECT_EQ(audit.exit_code, 0) << audit.out;

    std::string written =
        batch_kills::everything_written(big) + tool_runner::read_text(big.file("requests.jsonl"));
    for (const auto &entry : tool_runner::fs::directory_iterator(big.file("out")))
        written += tool_runner::read_text(entry.path().string());
    std::vector<std::string> drawn;
    std::istringstream lines(tool_runner::read_text(big.file("drawn.txt")));
    for (std::string line; std::getline(lines, line);) {
        drawn.push_back(line);
        Bytes raw(32);
        for (size_t i = 0; i < 32; ++i) raw[i] = std::stoi(line.substr(2 * i, 2), nullptr, 16);
        drawn.emplace_back(raw.begin(), raw.end());
    }
    EXPECT_GE(drawn.size(), 600u);
    batch_kills::expect_no_secret(big, written, drawn);
}

}  // namespace
