// The README's openssl-only conversion of a P-256 key to a firmware key and back, run as
// written: the firmware key's point (as quorvex-keys shows it) is openssl's, and so is the point
// of the key made back from it.
#include <string>

#include <gtest/gtest.h>

#include "readme_blocks.h"
#include "tool_runner.h"

namespace {

// openssl's SEC1 public point of an EC key file, in hex.
std::string openssl_point(const tool_runner::TempDir &dir, const std::string &key) {
    tool_runner::RunOptions options;
    options.working_dir = dir.path();
    const auto point =
        tool_runner::run("/bin/sh",
                         {"-c", "openssl ec -in " + key +
                                    " -pubout -outform DER 2>/dev/null | tail -c 65 | "
                                    "xxd -p -c 65"},
                         options);
    EXPECT_EQ(point.exit_code, 0) << point.err;
    return point.out;
}

TEST(ReadmeEcKey, OpensslKeyToFirmwareKeyAndBack) {
    const std::string block = readme_blocks::block("ec-key");
    ASSERT_FALSE(block.empty()) << "no block between the README's ec-key markers";
    tool_runner::TempDir dir;
    tool_runner::RunOptions options;
    options.working_dir = dir.path();
    // The block makes its own device.pem, as openssl makes a device key.
    tool_runner::write_text(dir.file("block.sh"), block);
    const auto result = tool_runner::run("/bin/bash", {"-euo", "pipefail", "block.sh"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    ASSERT_EQ(tool_runner::read_file(dir.file("device.key")).size(), 32u);
    const auto shown = tool_runner::run(QUORVEX_KEYS_BINARY, {"public", "device.key"}, options);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::string point = openssl_point(dir, "device.pem");
    ASSERT_EQ(point.size(), 131u) << point;
    EXPECT_EQ(shown.out, point);
    EXPECT_EQ(openssl_point(dir, "device_back.pem"), point);
    for (const char *secret : {"device.pem", "device.key", "device_back.pem"}) {
        EXPECT_EQ(tool_runner::fs::status(dir.file(secret)).permissions() &
                      (tool_runner::fs::perms::group_all | tool_runner::fs::perms::others_all),
                  tool_runner::fs::perms::none)
            << secret;
    }
}

}  // namespace
