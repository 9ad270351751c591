// The README's "Signing with an HSM" commands, run as a user would in a folder of their own, so
// that the README cannot drift from the tool.
#include <string>

#include <gtest/gtest.h>

#include "packaging_inputs.h"
#include "readme_blocks.h"
#include "tool_runner.h"

namespace {

TEST(ReadmeHsm, CommandsRunAsWritten) {
    const std::string example = readme_blocks::block("hsm-example");
    ASSERT_FALSE(example.empty()) << "no shell block between the README's hsm-example markers";

    // Only the plain firmware is the user's; the block makes every key it uses.
    packaging_inputs::PackagingWorkspace work;  // key.bin and fw.bin
    tool_runner::fs::remove(work.file("key.bin"));
    tool_runner::write_text(work.file("example.sh"), example);

    tool_runner::RunOptions options;
    options.working_dir = work.path();
    const std::string tools = tool_runner::fs::path(QUORVEX_BINARY).parent_path().string();
    const char *path = std::getenv("PATH");
    options.set_env = {{"PATH", tools + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    options.unset_env = {"SOFTHSM2_CONF"};
    const auto result =
        tool_runner::run("/bin/bash", {"-euo", "pipefail", "-x", "example.sh"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

    // Every image was made, and from the keys the README says.
    for (const char *image : {"out/secure.bin", "out/secure2.bin", "out/secure3.bin"})
        EXPECT_TRUE(tool_runner::fs::is_regular_file(work.file(image))) << image;
    EXPECT_NE(result.out.find("signature_key    the key record holds the given key's n and e"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("result: fail"), std::string::npos) << result.out;
    // The secrets it made are the user's alone.
    for (const char *secret : {"signer.pem", "fwkey.bin", "pin.txt"}) {
        EXPECT_EQ(tool_runner::fs::status(work.file(secret)).permissions() &
                      (tool_runner::fs::perms::group_all | tool_runner::fs::perms::others_all),
                  tool_runner::fs::perms::none)
            << secret;
    }
}

}  // namespace
