// The bash completion (completion/quorvex) run in bash with bash-completion, as a user's shell
// loads it, and held to the tools' own --help: every option each tool or quorvex-keys command
// lists, and no other, is offered; after an option that takes a value no option is offered,
// after one that does not the options are; every command of quorvex-keys is offered.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "usage_options.h"

namespace {

using Words = std::vector<std::string>;  // the command line; the last word is completed
using Candidates = std::set<std::string>;

const std::string kScript = std::string(QUORVEX_TEST_DATA) + "/../../completion/quorvex";
const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::string shell_word(const std::string &word) {
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// A folder with a file and a folder in it, where every line is completed.
class Completion : public testing::Test {
  protected:
    Completion() {
        tool_runner::write_text(dir_.path() / "fw.bin", "firmware");
        tool_runner::fs::create_directory(dir_.path() / "imgs");
    }

    // The candidates for each line, all completed in one bash by the function that `complete`
    // registered for the line's first word.
    std::vector<Candidates> complete(const std::vector<Words> &lines) const {
        std::string script = "source " + shell_word(kBashCompletion) + " || exit 90\n" + "source " +
                             shell_word(kScript) + " || exit 91\n";
        for (const Words &words : lines) {
            std::string array, line;
            for (const std::string &word : words) {
                array += shell_word(word) + " ";
                line += (line.empty() ? "" : " ") + word;
            }
            const std::string cword = std::to_string(words.size() - 1);
            script += "COMP_WORDS=(" + array + "); COMP_CWORD=" + cword +
                      "; COMP_LINE=" + shell_word(line) +
                      "; COMP_POINT=${#COMP_LINE}; COMPREPLY=()\n" + "f=$(complete -p " +
                      shell_word(words[0]) + " | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n" +
                      "[ -n \"$f\" ] || exit 92\n" + "\"$f\" " + shell_word(words[0]) + " " +
                      shell_word(words.back()) + " " + shell_word(words[words.size() - 2]) + "\n" +
                      "printf '%s\\n' \"${COMPREPLY[@]}\"; echo '@@'\n";
        }
        tool_runner::RunOptions options;
        options.working_dir = dir_.path();
        const auto result = tool_runner::run("/bin/bash", {"-c", script}, options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::vector<Candidates> all(1);
        std::istringstream out(result.out);
        for (std::string word; std::getline(out, word);) {
            if (word == "@@")
                all.emplace_back();
            else if (!word.empty())
                all.back().insert(word);
        }
        all.pop_back();
        EXPECT_EQ(all.size(), lines.size()) << result.out << result.err;
        return all;
    }

    std::string help(const std::string &binary, const Words &args) const {
        tool_runner::RunOptions options;
        options.working_dir = dir_.path();
        const auto result = tool_runner::run(binary, args, options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.out + result.err;
    }

    // The options of the usage text against the completion after words: all of them, and after
    // each, options again only when it takes no value.
    void expect_options_in_step(const Words &words, const std::string &usage) const {
        const std::map<std::string, bool> listed = usage_options::options_in_usage(usage);
        ASSERT_GT(listed.size(), 1u) << usage;
        Candidates names;
        std::vector<Words> lines = {words};
        lines.back().push_back("-");
        for (const auto &[option, takes_value] : listed) {
            names.insert(option);
            lines.push_back(words);
            lines.back().insert(lines.back().end(), {option, "-"});
        }
        const std::vector<Candidates> got = complete(lines);
        ASSERT_EQ(got.size(), lines.size());
        EXPECT_EQ(got[0], names);
        size_t i = 1;
        for (const auto &[option, takes_value] : listed) {
            SCOPED_TRACE(option);
            const bool offers_options = got[i].count("--help") != 0;
            EXPECT_EQ(offers_options, !takes_value);
            ++i;
        }
    }

    tool_runner::TempDir dir_;
};

TEST_F(Completion, OffersEachToolsOptionsAsItsHelpListsThem) {
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"quorvex", QUORVEX_BINARY},
        {"quorvex-verify", QUORVEX_VERIFY_BINARY},
        {"quorvex-batch", QUORVEX_BATCH_BINARY}};
    for (const auto &[name, binary] : tools) {
        SCOPED_TRACE(name);
        expect_options_in_step({name}, help(binary, {"--help"}));
    }
}

TEST_F(Completion, OffersQuorvexKeysCommandsAndTheirOptions) {
    const std::string overview = help(QUORVEX_KEYS_BINARY, {"--help"});
    Candidates commands;
    std::istringstream lines(overview.substr(overview.find("commands:\n")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0)
        commands.insert(line.substr(2, line.find(' ', 2) - 2));
    ASSERT_GT(commands.size(), 5u) << overview;

    Candidates first = complete({{"quorvex-keys", ""}})[0];
    for (const char *option : {"--help", "-h", "--version"}) EXPECT_EQ(first.erase(option), 1u);
    EXPECT_EQ(first, commands);

    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        expect_options_in_step({"quorvex-keys", command},
                               help(QUORVEX_KEYS_BINARY, {command, "--help"}));
    }
}

// What is offered for a value: a file, a folder, --format's three forms, nothing for a number.
TEST_F(Completion, OffersFilesFoldersAndFormsWhereTheyAreTaken) {
    const std::vector<std::pair<Words, Candidates>> cases = {
        {{"quorvex", "-f", ""}, {"fw.bin", "imgs"}},
        {{"quorvex-verify", "--image", ""}, {"fw.bin", "imgs"}},
        {{"quorvex-batch", "-o", ""}, {"imgs"}},
        {{"quorvex-batch", "--out_dir", "im"}, {"imgs"}},
        {{"quorvex-batch", "--shard", ""}, {}},
        {{"quorvex", "--product_id", ""}, {}},
        {{"quorvex-keys", "si"}, {"signer"}},
        {{"quorvex-keys", "record", "--format", ""}, {"bin", "hex", "c"}},
        {{"quorvex-keys", "record", "-f", "h"}, {"hex"}},
        {{"quorvex-keys", "public", ""}, {"fw.bin", "imgs"}},
        {{"quorvex-keys", "manifest", ""}, {"imgs"}},
        {{"quorvex-keys", "devices", "-o", ""}, {"imgs"}},
        {{"quorvex-keys", "devices", "--count", ""}, {}},
        {{"quorvex-verify", "--st"}, {"--strict"}},
    };
    std::vector<Words> lines;
    for (const auto &[words, expected] : cases) lines.push_back(words);
    const std::vector<Candidates> got = complete(lines);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first[cases[i].first.size() - 2] + " " + cases[i].first.back());
        EXPECT_EQ(got[i], cases[i].second);
    }
}

}  // namespace
