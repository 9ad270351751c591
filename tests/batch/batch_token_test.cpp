// quorvex-batch signing on a SoftHSM2 token with several workers: one login, signatures made on a
// pool of the token's sessions at once, every image verifying under the token key's record.
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <verifier/image_check.h>

#include "batch_kills.h"
#include "file_snapshot.h"
#include "fleet.h"
#include "hex_text.h"
#include "softhsm_token.h"

namespace {

using fleet::Bytes;
using fleet::Fleet;

TEST(BatchToken, SignsOnATokenWithSeveralWorkers) {
    softhsm_token::Token token("quorvex-batch");
    token.import("test_only_rsa2048_pkcs1.der", "signer", "01");
    Fleet fleet(16);
    fleet.manifest("manifest.csv");
    // The same key as a file, for the record digest the token's images must carry.
    ASSERT_EQ(fleet.run({"-j", "1", "-o", "by_file"}).exit_code, 0);
    const std::string file_record = fleet.report("by_file/report.jsonl").at(0).record_sha256;

    const std::string uri =
        "pkcs11:token=quorvex-batch;object=signer?module-path=" + softhsm_token::kModule +
        "&pin-value=" + softhsm_token::kPin;
    tool_runner::RunOptions options = fleet.options();
    options.set_env = {token.env()};
    // --jobs follows the sessions asked for.
    const std::vector<std::string> args = fleet.arguments({"--token-sessions", "4", "-s", uri});
    const auto result = tool_runner::run(QUORVEX_BATCH_BINARY, args, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const auto lines = fleet.report();
    ASSERT_EQ(lines.size(), fleet.devices.size());
    std::set<std::string> devices;
    for (const fleet::Line &line : lines) {
        SCOPED_TRACE(line.device);
        EXPECT_EQ(line.status, "ok") << line.error;
        EXPECT_EQ(line.record_sha256, file_record);
        devices.insert(line.device);
        const size_t index = std::stoul(line.device.substr(4));
        const Bytes image = tool_runner::read_file(fleet.file("out/" + line.device + ".bin"));
        verifier::VerifyOptions verify;
        verify.firmware_key = fleet.devices.at(index).scalar.data();
        verify.product_id = fleet::kProductId;
        const Bytes record = hex_text::from_hex(file_record);
        std::array<uint8_t, 32> pin{};
        std::copy_n(record.begin(), std::min(record.size(), pin.size()), pin.begin());
        verify.pubkey_hash = pin;
        EXPECT_TRUE(verifier::verify_image_bytes(image.data(), image.size(), verify).passed());
    }
    EXPECT_EQ(devices.size(), fleet.devices.size());
    EXPECT_NE(tool_runner::read_log(fleet.path(), "INFO")
                  .find("signing on 4 sessions of the token, 4 workers"),
              std::string::npos);
    // A key file has no sessions to ask for.
    EXPECT_EQ(fleet.run({"--token-sessions", "2", "-o", "by_file"}).exit_code, 1);
    // The PIN went to the token only.
    for (const std::string &text :
         {result.out, result.err, tool_runner::read_text(fleet.file("out/report.jsonl")),
          tool_runner::read_log(fleet.path(), "INFO")})
        EXPECT_EQ(text.find(softhsm_token::kPin), std::string::npos);
}

// Stops around the token's login (SIGINT, SIGTERM: SIGKILL cannot be held, and SoftHSM2 rewrites
// its token file at every login), then --resume: the token still works, and the batch completes
// with one ok line per device and no failed line. The scheme in capitals is a URI all the same,
// never a file name logged whole with its PIN.
TEST(BatchToken, StopsAroundTheLoginLeaveTheTokenUsable) {
    softhsm_token::Token token("quorvex-batch");
    token.import("test_only_rsa2048_pkcs1.der", "signer", "01");
    Fleet fleet(12);
    fleet.manifest("manifest.csv");
    const std::string uri =
        "PKCS11:token=quorvex-batch;object=signer?module-path=" + softhsm_token::kModule +
        "&pin-value=" + softhsm_token::kPin;
    tool_runner::RunOptions options = fleet.options();
    options.set_env = {token.env()};
    const std::vector<std::string> args = fleet.arguments({"-j", "2", "--resume", "-s", uri});
    const batch_kills::Kills kills =
        batch_kills::kill_at_random(args, options, 40, 40, {SIGINT, SIGTERM});
    EXPECT_GT(kills.signalled, 0);
    const auto finished = tool_runner::run(QUORVEX_BATCH_BINARY, args, options);
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    batch_kills::expect_whole_ok_lines(fleet.file("out/report.jsonl"));
    std::set<std::string> devices;
    for (const fleet::Line &line : fleet.report()) EXPECT_TRUE(devices.insert(line.device).second);
    EXPECT_EQ(devices.size(), fleet.devices.size());
    // Neither the PIN nor a device scalar in what the stopped runs and the last one left.
    batch_kills::expect_no_secret(
        fleet, finished.out + finished.err + batch_kills::everything_written(fleet),
        {"pin-value=" + softhsm_token::kPin});
}

}  // namespace

namespace {

// --check of a run on a token: the key's public half and the PIN file read, no login (after which
// SoftHSM2 rewrites its token file), the token's files byte for byte as they were.
TEST(BatchToken, CheckLeavesTheTokenAsItWas) {
    softhsm_token::Token token("quorvex-batch");
    token.import("test_only_rsa2048_pkcs1.der", "signer", "01");
    Fleet fleet(4);
    fleet.manifest("manifest.csv");
    fleet.write_text("pin.txt", softhsm_token::kPin + "\n");
    tool_runner::RunOptions options = fleet.options();
    options.set_env = {token.env()};
    const auto with_pin = [&fleet](const std::string &pin) {
        return fleet.arguments({"--check", "-s",
                                "pkcs11:token=quorvex-batch;object=signer?module-path=" +
                                    softhsm_token::kModule + "&" + pin});
    };
    const auto with_key = [&with_pin](const std::string &pin_file) {
        return with_pin("pin-source=file:" + pin_file);
    };
    const auto tokens = file_snapshot::snapshot(token.file("tokens"));
    const auto folder = file_snapshot::snapshot(fleet.path());
    const auto checked = tool_runner::run(QUORVEX_BATCH_BINARY, with_key("pin.txt"), options);
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_NE(checked.err.find("check: 4/4 checked, 0 would fail"), std::string::npos)
        << checked.err;
    const auto no_pin = tool_runner::run(QUORVEX_BATCH_BINARY, with_key("nopin.txt"), options);
    EXPECT_EQ(no_pin.exit_code, 3) << no_pin.err;
    EXPECT_NE(
        no_pin.err.find("cannot read the token's pin-source file \"nopin.txt\": No such file"),
        std::string::npos)
        << no_pin.err;
    // A PIN with a raw '&' runs into the next attribute: the token's reading of the URI knows
    // that what follows may be the PIN's rest, and no piece of it is shown.
    const auto split_pin =
        tool_runner::run(QUORVEX_BATCH_BINARY, with_pin("pin-value=se&cr=et"), options);
    EXPECT_EQ(split_pin.exit_code, 3) << split_pin.err;
    EXPECT_NE(split_pin.err.find("an attribute after pin-value in the pkcs11 URI is unknown"),
              std::string::npos)
        << split_pin.err;
    EXPECT_EQ(split_pin.err.find("cr"), std::string::npos) << split_pin.err;
    EXPECT_EQ(file_snapshot::snapshot(token.file("tokens")), tokens);
    EXPECT_EQ(file_snapshot::snapshot(fleet.path()), folder);
}

}  // namespace
