// Every option a tool's usage text lists is in its manual page, by letter and by name: a page
// that leaves one out (or keeps one the tool dropped) has drifted from the tool.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

struct Tool {
    const char *page;
    std::string binary;
};

// "-m, --manifest   ..." and "      --shard   ...": the letters and long names of the options
// the usage text lists.
std::set<std::string> options_in_usage(const std::string &usage) {
    std::set<std::string> options;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(' ');
        if (start == 0 || start == std::string::npos || line[start] != '-') continue;
        size_t at = start;
        if (line.compare(start, 2, "--") != 0) {  // "-m, --manifest"
            options.insert(line.substr(start, 2));
            at = line.find("--", start);
            if (at == std::string::npos) continue;
        }
        const size_t end = line.find_first_of(" \t", at);
        options.insert(line.substr(at, end - at));
    }
    return options;
}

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
        const std::set<std::string> listed = options_in_usage(help.out + help.err);
        ASSERT_GT(listed.size(), 4u) << help.out << help.err;
        const std::string page = tool_runner::read_text(std::string(QUORVEX_TEST_DATA) +
                                                        "/../../man/" + tool.page + ".1.in");
        for (const std::string &option : listed)
            EXPECT_NE(page.find(in_roff(option)), std::string::npos)
                << option << " not in the page";
    }
}

}  // namespace
