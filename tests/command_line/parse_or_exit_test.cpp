#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line/cmdline.h"

namespace {

using strings = std::vector<std::string>;

struct child_outcome {
    bool exited;  // ended through a normal process exit
    int status;
    std::string standard_error;
    std::string standard_output;
};

const int returned_status = 99;

std::string read_all(int fd) {
    std::string captured;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        captured.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return captured;
}

// Runs body in a forked child with standard error and standard output captured through pipes,
// so the exact bytes and the exit status can be compared. A body that returns ends with
// returned_status. What the bodies print fits in a pipe, so the two are read one after the
// other.
child_outcome run_in_child(const std::function<void()> &body) {
    int err_fds[2];
    int out_fds[2];
    if (pipe(err_fds) != 0 || pipe(out_fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {false, -1, "", ""};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(err_fds[0]);
        close(out_fds[0]);
        dup2(err_fds[1], STDERR_FILENO);
        dup2(out_fds[1], STDOUT_FILENO);
        close(err_fds[1]);
        close(out_fds[1]);
        body();
        _exit(returned_status);
    }
    close(err_fds[1]);
    close(out_fds[1]);
    const std::string captured = read_all(err_fds[0]);
    const std::string output = read_all(out_fds[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (!WIFEXITED(wait_status)) {
        return {false, -1, captured, output};
    }
    return {true, WEXITSTATUS(wait_status), captured, output};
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
        // By default nothing goes to standard output, the usage asked for included.
        EXPECT_EQ(outcome.standard_output, "");
    }
}

// Both opt-ins: the usage asked for goes to standard output; errors (a repeat among them, first
// when it comes first) and the usage of a bare call stay on standard error.
TEST_F(ParseOrExit, OptInsSendHelpToStandardOutputAndRefuseRepeats) {
    parser.refuse_repeated_options();
    parser.help_to_stdout();
    struct exit_case {
        strings args;
        int status;
        std::string standard_error;
        std::string standard_output;
    };
    const exit_case cases[] = {
        {{}, 0, sample_usage, ""},
        {{"--help"}, 0, "", sample_usage},
        {{"--bogus", "--help", "-c", "x"}, 0, "", sample_usage},
        {{"--help", "--help"}, 0, "", sample_usage},
        {{"-n", "x", "-n", "y"},
         1,
         std::string("option given more than once: --name\n") + sample_usage,
         ""},
        {{"-c", "1", "--count=2", "--bogus"},
         1,
         std::string("option given more than once: --count\n") + sample_usage,
         ""},
        {{"-n", "x", "--bogus", "-c", "1", "-c", "1"},
         1,
         std::string("undefined option: --bogus\n") + sample_usage,
         ""},
        {{"-n", "x", "-c", "3"}, returned_status, "", ""},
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
        EXPECT_EQ(outcome.standard_output, c.standard_output);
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
