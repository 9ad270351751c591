// The README's two-step signing recipe, run as written in a folder that holds a plain firmware,
// with openssl as the signer elsewhere: every device's image named and the audit content.
#include <string>

#include <gtest/gtest.h>

#include "fleet.h"
#include "readme_blocks.h"

namespace {

TEST(ReadmeTwoStep, RecipeRunsAsWritten) {
    const std::string recipe = readme_blocks::block("two-step");
    ASSERT_FALSE(recipe.empty()) << "no shell block between the README's two-step markers";
    fleet::Fleet fleet(0);  // fw.bin only
    fleet.write_text("recipe.sh", recipe);
    tool_runner::RunOptions options = fleet.options();
    const std::string tools = tool_runner::fs::path(QUORVEX_BATCH_BINARY).parent_path().string();
    const char *path = std::getenv("PATH");
    options.set_env = {{"PATH", tools + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    const auto result = tool_runner::run("/bin/bash", {"-euo", "pipefail", "recipe.sh"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("audit: 20 of 20 complete"), std::string::npos) << result.out;
    for (int i = 1; i <= 20; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "two-step-images/unit-%05d.bin", i);
        EXPECT_TRUE(tool_runner::fs::is_regular_file(fleet.file(name))) << name;
    }
}

}  // namespace
