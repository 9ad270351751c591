// Every option a tool's usage text lists is in its manual page, by letter and by name: a page
// that leaves one out (or keeps one the tool dropped) has drifted from the tool.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "usage_options.h"

namespace {

struct Tool {
    const char *page;
    std::string binary;
};

// As roff writes it: every '-' as "\-".
std::string in_roff(const std::string &option) {
    std::string text;
    for (char c : option) text += c == '-' ? std::string("\\-") : std::string(1, c);
    return text;
}

TEST(ManPages, EveryOptionOfTheUsageIsInThePage) {
    const Tool tools[] = {{"quorvex", QUORVEX_BINARY},
                          {"quorvex-verify", QUORVEX_VERIFY_BINARY},
                          {"quorvex-batch", QUORVEX_BATCH_BINARY}};
    for (const Tool &tool : tools) {
        SCOPED_TRACE(tool.page);
        tool_runner::TempDir dir;
        tool_runner::RunOptions options;
        options.working_dir = dir.path();
        const auto help = tool_runner::run(tool.binary, {"--help"}, options);
        EXPECT_EQ(help.exit_code, 0);
        const std::map<std::string, bool> listed =
            usage_options::options_in_usage(help.out + help.err);
        ASSERT_GT(listed.size(), 4u) << help.out << help.err;
        const std::string page = tool_runner::read_text(std::string(QUORVEX_TEST_DATA) +
                                                        "/../../man/" + tool.page + ".1.in");
        for (const auto &[option, takes_value] : listed)
            EXPECT_NE(page.find(in_roff(option)), std::string::npos)
                << option << " not in the page";
    }
}

}  // namespace
