// The entry point end to end: logging comes first, then the command line decides between the
// usage text (0), a refusal (1) and a packaging run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "packaging_inputs.h"

namespace {

using packaging_inputs::Workspace;

// Text without a newline comes back whole, since find then gives npos and substr takes everything.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    int exit_code;
    std::string stderr_first_line;  // "usage": the usage text alone
};

TEST(EntryPoint, TheCommandLineDecidesBeforeAnythingIsRead) {
    const std::string usage = std::string("usage: ") + QUORVEX_BINARY + " ";
    // Otherwise complete arguments, then --help, then an unknown option: the usage text and exit
    // code 0 must win over the --bogus that follows.
    std::vector<std::string> help_and_more = Workspace::args_with("--firmware_key", "none.bin");
    help_and_more.push_back("--help");
    help_and_more.push_back("--bogus");
    // 65536 is the first value that no longer fits in 16 bits, and -1 lies just below the range.
    // The -h row shows that it is read as --hex lacking its value, not as a call for help.
    const CommandLineCase cases[] = {
        {"no arguments", {}, 0, "usage"},
        {"--help with other options", help_and_more, 0, "usage"},
        {"-h alone", {"-h"}, 1, "option needs value: --hex"},
        {"product_id 65536", Workspace::args_with("--product_id", "65536"), 1,
         "option value is invalid: --product_id=65536"},
        {"product_id -1", Workspace::args_with("--product_id", "-1"), 1,
         "option value is invalid: --product_id=-1"},
        {"output missing",
         {"-e", "key.bin", "-s", "s", "-p", "p", "-f", "fw.bin", "-i", "1"},
         1,
         "need option: --output"},
    };
    for (const CommandLineCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that no run starts in a Workspace an earlier one has used.
        Workspace w;
        const tool_runner::RunResult result = w.run(c.args);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, "") << "an input was read";
        if (c.stderr_first_line == "usage") {
            // Searching backwards from position 0 can match only at the very start, so nothing may
            // come before the usage text.
            EXPECT_EQ(result.err.rfind(usage, 0), 0u) << result.err;
        } else {
            EXPECT_EQ(first_line(result.err), c.stderr_first_line);
            // After a refusal the usage text must still follow, starting on a line of its own
            // below the reason.
            EXPECT_NE(result.err.find("\n" + usage), std::string::npos);
        }
        // Logging was set up first, and nothing was logged: no packager ran.
        struct stat st;
        // An ASSERT, because st holds nothing to examine if stat fails.
        ASSERT_EQ(stat(w.file("log_quorvex").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(tool_runner::read_log(w.path(), "INFO"), "");
        // Here stat has to fail: a refused or help-only run leaves no output file.
        EXPECT_NE(stat(w.file("out.bin").c_str(), &st), 0);
    }
}

}  // namespace
