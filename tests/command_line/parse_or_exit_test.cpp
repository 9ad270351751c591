#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline/cmdline.h"

namespace {

using strings = std::vector<std::string>;

struct child_outcome {
    bool exited;  // ended through a normal process exit
    int status;
    std::string standard_error;
};

const int returned_status = 99;

// Runs body in a forked child with standard error captured through a pipe, so the exact bytes
// and the exit status can be compared. A body that returns ends with returned_status.
child_outcome run_in_child(const std::function<void()> &body) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {false, -1, ""};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        body();
        _exit(returned_status);
    }
    close(fds[1]);
    std::string captured;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        captured.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (!WIFEXITED(wait_status)) {
        return {false, -1, captured};
    }
    return {true, WEXITSTATUS(wait_status), captured};
}

child_outcome parse_or_exit_in_child(cmdline::parser &parser, const strings &args) {
    return run_in_child([&] {
        strings all{"prog"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<const char *> argv;
        for (const auto &arg : all) {
            argv.push_back(arg.c_str());
        }
        parser.parse_or_exit(static_cast<int>(argv.size()), argv.data());
    });
}

const char *const sample_usage =
    "usage: prog --name=string [options] ... \n"
    "options:\n"
    "  -n, --name     who (string)\n"
    "  -c, --count    how many (int [=0])\n"
    "      --help     print this message\n";

class ParseOrExit : public ::testing::Test {
  protected:
    void SetUp() override {
        parser.add_option<std::string>("name", 'n', "who", true, "");
        parser.add_option<int>("count", 'c', "how many", false, 0);
        parser.add_flag("help", 0, "print this message");
    }
    cmdline::parser parser;
};

TEST_F(ParseOrExit, EndsTheProcessWithUsageOrFirstError) {
    struct exit_case {
        strings args;
        int status;
        std::string standard_error;
    };
    const exit_case cases[] = {
        // No arguments at all shows the usage, not the missing option.
        {{}, 0, sample_usage},
        {{"--help"}, 0, sample_usage},
        {{"--bogus", "--help", "-c", "x"}, 0, sample_usage},
        {{"-n", "x", "--bogus"}, 1, std::string("undefined option: --bogus\n") + sample_usage},
        {{"--count=x", "--bogus"},
         1,
         std::string("option value is invalid: --count=x\n") + sample_usage},
        {{"-c", "1"}, 1, std::string("need option: --name\n") + sample_usage},
        {{"-n", "x", "--help=x"},
         1,
         std::string("option value is invalid: --help=x\n") + sample_usage},
        {{"-n", "x", "-c", "3"}, returned_status, ""},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &arg : c.args) {
            joined += " [" + arg + "]";
        }
        SCOPED_TRACE("args:" + joined);
        const child_outcome outcome = parse_or_exit_in_child(parser, c.args);
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.standard_error, c.standard_error);
    }
}

TEST_F(ParseOrExit, ReturnsWithTheValuesSet) {
    const char *argv[] = {"prog", "--name", "x", "-c", "-2"};
    parser.parse_or_exit(5, argv);
    EXPECT_EQ(parser.value_of<std::string>("name"), "x");
    EXPECT_EQ(parser.value_of<int>("count"), -2);
    EXPECT_FALSE(parser.is_given("help"));
}

TEST(ParseOrExitHelp, AddsAHelpFlagWithQuestionMarkWhenMissing) {
    cmdline::parser parser;
    parser.add_option<int>("count", 'c', "how many", true, 0);
    const std::string usage =
        "usage: prog --count=int [options] ... \n"
        "options:\n"
        "  -c, --count    how many (int)\n"
        "  -?, --help     print this message\n";
    const child_outcome shown = parse_or_exit_in_child(parser, {"-?"});
    EXPECT_TRUE(shown.exited);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.standard_error, usage);

    const char *argv[] = {"prog", "-c", "5"};
    parser.parse_or_exit(3, argv);
    EXPECT_EQ(parser.value_of<int>("count"), 5);
    EXPECT_EQ(parser.usage_text(), usage);
    // A second call finds the flag it added and adds no other.
    parser.parse_or_exit(3, argv);
    EXPECT_EQ(parser.usage_text(), usage);
}

TEST(ParseOrExitBare, ReturnsWhenNothingIsRequired) {
    cmdline::parser parser;
    parser.add_option<int>("count", 'c', "how many", false, 4);
    const child_outcome outcome = parse_or_exit_in_child(parser, {});
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, returned_status);
    EXPECT_EQ(outcome.standard_error, "");
}

TEST(ParseOrExitAmbiguous, UsageWithoutArgumentsElseTheError) {
    cmdline::parser parser;
    parser.add_option<std::string>("name", 'x', "who", true, "");
    parser.add_flag("extra", 'x', "more");
    const std::string usage =
        "usage: prog --name=string [options] ... \n"
        "options:\n"
        "  -x, --name     who (string)\n"
        "  -x, --extra    more\n"
        "  -?, --help     print this message\n";
    const child_outcome bare = parse_or_exit_in_child(parser, {});
    EXPECT_TRUE(bare.exited);
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.standard_error, usage);

    // Even help cannot be seen: the parse stops before looking at any argument.
    for (const strings &args : {strings{"--name=a"}, strings{"--help"}}) {
        const child_outcome refused = parse_or_exit_in_child(parser, args);
        EXPECT_TRUE(refused.exited);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.standard_error, "short option 'x' is ambiguous\n" + usage);
    }
}

}  // namespace
