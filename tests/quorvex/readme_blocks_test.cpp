// Every shell block of the README, run in the order it stands in one bash session
// (set -euo pipefail), as a user who pastes them one after the other: what a block makes is there
// for the blocks after it. The session starts in a fresh folder laid out as the checkout that the
// README's relative paths name (copies of scripts/ and tests/data/, and build/ with links to the
// built tools, first on PATH), with a home, a temporary folder and a SoftHSM2 configuration of
// its own.
//
// A shell block that cannot run here says why, on a "<!-- not run by tests: REASON -->" line
// right before it. Output the README shows is compared with the session's: a transcript (a
// block whose first line starts with "$ ", its commands run in a subshell where it stands) and a
// text block right after a shell block that runs (that block's output), "..." standing for any
// lines. Output that cannot be compared says why on a "<!-- output not compared by tests:
// REASON -->" line.
#include "readme_blocks.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

namespace fs = tool_runner::fs;

const std::string kNotRun = "<!-- not run by tests:";
const std::string kNotCompared = "<!-- output not compared by tests:";

struct Step {
    int line = 0;                       // the README line of the block's opening fence
    bool transcript = false;            // its commands run in a subshell, their status unchecked
    std::string commands;               // shell text
    bool compared = false;              // expected is what the step prints
    std::vector<std::string> expected;  // "..." is any lines
};

struct Plan {
    std::vector<Step> steps;
    int not_run = 0;
    std::vector<std::string> errors;  // each names the README line
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The REASON of a "PREFIX REASON -->" line, trimmed; false when the line is not one.
bool marker_reason(const std::string &comment, const std::string &prefix, std::string &reason) {
    const std::string close = "-->";
    if (comment.rfind(prefix, 0) != 0 || comment.size() < prefix.size() + close.size() ||
        comment.compare(comment.size() - close.size(), close.size(), close) != 0)
        return false;
    reason = comment.substr(prefix.size(), comment.size() - prefix.size() - close.size());
    reason.erase(0, reason.find_first_not_of(' '));
    reason.erase(reason.find_last_not_of(' ') + 1);
    return true;
}

Plan plan_of(const std::string &readme) {
    Plan plan;
    const std::vector<readme_blocks::Fence> fences = readme_blocks::fences(readme);
    bool previous_runs = false;  // the fence before is a shell block that runs
    for (const readme_blocks::Fence &fence : fences) {
        const std::string where = "README line " + std::to_string(fence.line) + ": ";
        bool not_run = false, not_compared = false;
        for (const std::string &comment : fence.comments) {
            std::string reason;
            if (marker_reason(comment, kNotRun, reason)) {
                not_run = true;
            } else if (marker_reason(comment, kNotCompared, reason)) {
                not_compared = true;
            } else if (comment.find("not run") != std::string::npos ||
                       comment.find("not compared") != std::string::npos) {
                plan.errors.push_back(where + "a marker not of the form \"" + kNotRun +
                                      " REASON -->\" or \"" + kNotCompared +
                                      " REASON -->\": " + comment);
                continue;
            } else {
                continue;
            }
            if (reason.empty()) plan.errors.push_back(where + "a marker without its reason");
        }
        const bool shell = fence.info == "sh";
        const bool transcript =
            (fence.info.empty() || fence.info == "console" || fence.info == "text") &&
            fence.text.rfind("$ ", 0) == 0;
        const bool output_of_previous = (fence.info == "console" || fence.info == "text") &&
                                        !transcript && fence.follows_fence && previous_runs;
        previous_runs = false;
        for (const char *other : {"bash", "shell", "zsh", "shell-session", "sh-session"})
            if (fence.info == other)
                plan.errors.push_back(where + "a shell block is written ```sh, not ```" + other);
        if (not_run && !shell)
            plan.errors.push_back(where + "\"not run\" marks a ```sh block, not ```" + fence.info);
        if (not_compared && !transcript && !output_of_previous)
            plan.errors.push_back(where +
                                  "\"output not compared\" marks a block that shows output");
        if (shell) {
            if (not_run) {
                ++plan.not_run;
                continue;
            }
            plan.steps.push_back({fence.line, false, fence.text, false, {}});
            previous_runs = true;
        } else if (output_of_previous && !not_compared) {
            plan.steps.back().compared = true;
            plan.steps.back().expected = lines_of(fence.text);
        } else if (transcript && !not_compared) {
            Step step{fence.line, true, "", true, {}};
            bool continued = false;  // the line before ends with a backslash
            for (const std::string &line : lines_of(fence.text)) {
                const bool command = continued || line.rfind("$ ", 0) == 0;
                if (command)
                    step.commands += (continued ? line : line.substr(2)) + "\n";
                else
                    step.expected.push_back(line);
                continued = command && !line.empty() && line.back() == '\\';
            }
            plan.steps.push_back(step);
        }
    }
    return plan;
}

// Lines whose value differs from run to run, compared by their label and the value's form: the
// ephemeral point R, which quorvex draws afresh for every image.
bool same_line(const std::string &expected, const std::string &actual) {
    if (expected == actual) return true;
    for (const char *label_text : {"  R.x ", "  R.y "}) {
        const std::string label = label_text;
        const size_t value = expected.find_first_not_of(' ', label.size());
        if (expected.rfind(label, 0) != 0 || value == std::string::npos ||
            actual.size() != expected.size() || actual.compare(0, value, expected, 0, value) != 0)
            continue;
        bool hex = true;
        for (size_t i = value; i < actual.size(); ++i)
            hex = hex && std::isxdigit(static_cast<unsigned char>(actual[i]));
        return hex;
    }
    return false;
}

bool is_gap(const std::string &line) {
    const size_t first = line.find_first_not_of(' ');
    return first != std::string::npos && line.compare(first, std::string::npos, "...") == 0;
}

// expected from its line e on against actual from its line a on; "..." takes any lines.
bool same_lines(const std::vector<std::string> &expected, size_t e,
                const std::vector<std::string> &actual, size_t a) {
    if (e == expected.size()) return a == actual.size();
    if (is_gap(expected[e])) {
        for (size_t skip = a; skip <= actual.size(); ++skip)
            if (same_lines(expected, e + 1, actual, skip)) return true;
        return false;
    }
    return a < actual.size() && same_line(expected[e], actual[a]) &&
           same_lines(expected, e + 1, actual, a + 1);
}

std::string quoted_for_shell(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The session's script: each step with its output into LOG/out-LINE, the step under way in
// LOG/step and every command traced into LOG/trace.
std::string session_script(const Plan &plan, const std::string &log) {
    std::string script = "set -euo pipefail\nexec 19>" + quoted_for_shell(log + "/trace") +
                         "\nBASH_XTRACEFD=19\nset -x\n";
    for (const Step &step : plan.steps) {
        const std::string out = quoted_for_shell(log + "/out-" + std::to_string(step.line));
        script += "printf '%s\\n' " + std::to_string(step.line) + " >" +
                  quoted_for_shell(log + "/step") + "\n";
        if (step.transcript)
            script += "( set +e\n" + step.commands + ") >" + out + " 2>&1 || true\n";
        else
            script += "{\n" + step.commands + "} >" + out + " 2>&1\n";
    }
    return script + "printf 'done\\n' >" + quoted_for_shell(log + "/step") + "\n";
}

std::string tail_of(const std::string &text, size_t count) {
    const std::vector<std::string> lines = lines_of(text);
    std::string tail;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        tail += lines[i] + "\n";
    return tail;
}

TEST(ReadmeBlocks, MarkersAreReadAsWritten) {
    // Small READMEs, each with the fault the README's own text must never have.
    const struct {
        const char *readme;
        const char *error;  // empty: none
    } cases[] = {
        {"```bash\nls\n```\n", "is written ```sh, not ```bash"},
        {"<!-- not run by tests: -->\n```sh\nls\n```\n", "without its reason"},
        {"<!-- not run by tests sudo -->\n```sh\nls\n```\n", "not of the form"},
        {"<!-- not run by tests: cluster -->\n```text\nout\n```\n", "marks a ```sh block"},
        {"<!-- output not compared by tests: dates -->\n```sh\nls\n```\n", "shows output"},
        {"<!-- two-begin -->\n<!-- not run by tests: cluster -->\n```sh\nls\n```\n", ""},
    };
    for (const auto &c : cases) {
        const Plan plan = plan_of(c.readme);
        if (*c.error == '\0') {
            EXPECT_TRUE(plan.errors.empty()) << c.readme;
            EXPECT_EQ(plan.not_run, 1) << c.readme;
            EXPECT_TRUE(plan.steps.empty()) << c.readme;
            continue;
        }
        ASSERT_EQ(plan.errors.size(), 1u) << c.readme;
        EXPECT_NE(plan.errors[0].find(c.error), std::string::npos) << plan.errors[0];
        EXPECT_EQ(plan.errors[0].rfind("README line ", 0), 0u) << plan.errors[0];
    }

    // A block's output right after it, a transcript with a continued command, a marked one.
    const Plan plan = plan_of(
        "```sh\necho a\n```\n\n```text\na\n```\n"
        "```text\n$ echo b \\\n  c\nb c\n  ...\n```\n"
        "<!-- output not compared by tests: dates -->\n```console\n$ date\nMonday\n```\n"
        "```text\nnot after a block that runs\n```\n");
    ASSERT_TRUE(plan.errors.empty()) << plan.errors[0];
    ASSERT_EQ(plan.steps.size(), 2u);
    EXPECT_FALSE(plan.steps[0].transcript);
    EXPECT_EQ(plan.steps[0].expected, std::vector<std::string>{"a"});
    EXPECT_TRUE(plan.steps[1].transcript);
    EXPECT_EQ(plan.steps[1].commands, "echo b \\\n  c\n");
    EXPECT_EQ(plan.steps[1].expected, (std::vector<std::string>{"b c", "  ..."}));

    // "..." takes any lines, none included; R's value may differ but not its form.
    const std::string r = "  R.x             " + std::string(64, 'a');
    EXPECT_TRUE(same_lines({"x", "...", "y"}, 0, {"x", "y"}, 0));
    EXPECT_TRUE(same_lines({"x", "...", "y"}, 0, {"x", "1", "2", "y"}, 0));
    EXPECT_FALSE(same_lines({"x", "...", "y"}, 0, {"x", "1", "z"}, 0));
    EXPECT_FALSE(same_lines({"x"}, 0, {"x", "y"}, 0));
    EXPECT_TRUE(same_line(r, "  R.x             " + std::string(64, '7')));
    EXPECT_FALSE(same_line(r, "  R.x             " + std::string(63, '7')));
    EXPECT_FALSE(same_line(r, "  R.x             " + std::string(63, '7') + "g"));
    EXPECT_FALSE(same_line("  modulus         2048 bits", "  modulus         1024 bits"));
}

TEST(ReadmeBlocks, ShellBlocksRunInOrderAsWritten) {
    const Plan plan = plan_of(readme_blocks::readme_text());
    for (const std::string &error : plan.errors) ADD_FAILURE() << error;
    ASSERT_TRUE(plan.errors.empty());
    ASSERT_FALSE(plan.steps.empty());

    tool_runner::TempDir root;
    const fs::path checkout = root.path() / "checkout";
    const fs::path log = root.path() / "log";
    const fs::path source = fs::path(QUORVEX_TEST_DATA).parent_path().parent_path();
    for (const fs::path &folder : {checkout / "build", checkout / "tests", root.path() / "home",
                                   root.path() / "tmp", root.path() / "tokens", log})
        fs::create_directories(folder);
    fs::copy(source / "scripts", checkout / "scripts", fs::copy_options::recursive);
    fs::copy(source / "tests" / "data", checkout / "tests" / "data", fs::copy_options::recursive);
    for (const char *tool :
         {QUORVEX_BINARY, QUORVEX_VERIFY_BINARY, QUORVEX_BATCH_BINARY, QUORVEX_KEYS_BINARY})
        fs::create_symlink(tool, checkout / "build" / fs::path(tool).filename());
    tool_runner::write_text(root.path() / "softhsm2.conf",
                            "directories.tokendir = " + (root.path() / "tokens").string() +
                                "\nobjectstore.backend = file\n");
    tool_runner::write_text(log / "session.sh", session_script(plan, log.string()));

    tool_runner::RunOptions options;
    options.working_dir = checkout;
    const char *path = std::getenv("PATH");
    options.set_env = {
        {"PATH", (checkout / "build").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"HOME", (root.path() / "home").string()},
        {"TMPDIR", (root.path() / "tmp").string()},
        {"SOFTHSM2_CONF", (root.path() / "softhsm2.conf").string()}};
    options.unset_env = {"QUORVEX_LOG_DIR", "BUILD_DIR", "OLDPWD", "CDPATH"};
    const auto session = tool_runner::run("/bin/bash", {(log / "session.sh").string()}, options);

    std::string last = tool_runner::read_text(log / "step");
    last.erase(last.find_last_not_of('\n') + 1);
    if (session.exit_code != 0 || last != "done") {
        std::string shown = "the session ended with " + std::to_string(session.exit_code) +
                            " in the block at README line " + last;
        const fs::path out = log / ("out-" + last);
        if (fs::exists(out)) shown += "; its output:\n" + tool_runner::read_text(out);
        FAIL() << shown << "\nthe last commands:\n"
               << tail_of(tool_runner::read_text(log / "trace"), 12) << session.err;
    }
    for (const Step &step : plan.steps) {
        if (!step.compared) continue;
        const std::vector<std::string> actual =
            lines_of(tool_runner::read_text(log / ("out-" + std::to_string(step.line))));
        std::string expected_text, actual_text;
        for (const std::string &line : step.expected) expected_text += line + "\n";
        for (const std::string &line : actual) actual_text += line + "\n";
        EXPECT_TRUE(same_lines(step.expected, 0, actual, 0))
            << "the output the README shows for the block at line " << step.line << ":\n"
            << expected_text << "what it printed:\n"
            << actual_text;
    }
}

}  // namespace
