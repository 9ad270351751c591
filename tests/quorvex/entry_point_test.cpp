// The entry point end to end: logging comes first, then the command line decides between the
// usage text (0), a refusal (1) and a packaging run.
#include <command_line/cmdline.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quorvex/option_table.h>

#include "packaging_inputs.h"

namespace {

using packaging_inputs::PackagingWorkspace;

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    int exit_code;
    std::string stderr_first_line;  // "usage": the usage text alone
};

// The usage text of the tool's own option table, under the binary's path as program name.
std::string tool_usage() {
    cmdline::parser parser;
    register_tool_options(parser);
    const char *argv[] = {QUORVEX_BINARY};
    parser.parse_args(1, argv);
    return parser.usage_text();
}

TEST(EntryPoint, TheCommandLineDecidesBeforeAnythingIsRead) {
    const std::string usage = tool_usage();
    std::vector<std::string> help_and_more =
        PackagingWorkspace::args_with("--firmware_key", "none.bin");
    help_and_more.push_back("--help");
    help_and_more.push_back("--bogus");
    const CommandLineCase cases[] = {
        {"no arguments", {}, 0, "usage"},
        {"--help with other options", help_and_more, 0, "usage"},
        {"-h alone", {"-h"}, 1, "option needs value: --hex"},
        {"product_id 65536", PackagingWorkspace::args_with("--product_id", "65536"), 1,
         "option value is invalid: --product_id=65536"},
        {"product_id -1", PackagingWorkspace::args_with("--product_id", "-1"), 1,
         "option value is invalid: --product_id=-1"},
        {"output missing",
         {"-e", "key.bin", "-s", "s", "-p", "p", "-f", "fw.bin", "-i", "1"},
         1,
         "need option: --output"},
    };
    for (const CommandLineCase &c : cases) {
        SCOPED_TRACE(c.name);
        PackagingWorkspace w;
        const tool_runner::RunResult result = w.run(c.args);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, "") << "an input was read";
        if (c.stderr_first_line == "usage") {
            EXPECT_EQ(result.err, usage);
        } else {
            EXPECT_EQ(result.err, c.stderr_first_line + "\n" + usage);
        }
        // Logging was set up first, and nothing was logged: no packager ran.
        struct stat st;
        ASSERT_EQ(stat(w.file("log_quorvex").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(tool_runner::read_log(w.path(), "INFO"), "");
        EXPECT_NE(stat(w.file("out.bin").c_str(), &st), 0);
    }
}

}  // namespace
