// The built tools' logs as a user meets them: quorvex-batch's files where QUORVEX_LOG_DIR says
// (or nowhere), and no colour codes on a standard error that is no terminal, whatever TERM and
// glog's own variables say; quorvex-verify and quorvex-keys write no log files at all.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "workspace.h"

namespace {

namespace fs = tool_runner::fs;

// A run that fails at once and logs why: the manifest is missing.
tool_runner::RunResult failing_batch(const workspace::Workspace &work,
                                     const std::optional<std::string> &log_dir) {
    tool_runner::RunOptions options;
    options.set_env = {{"TERM", "xterm"}, {"GLOG_colorlogtostderr", "1"}};
    if (log_dir)
        options.set_env.push_back({"QUORVEX_LOG_DIR", *log_dir});
    else
        options.unset_env = {"QUORVEX_LOG_DIR"};
    return work.run(QUORVEX_BATCH_BINARY,
                    {"-m", "missing.csv", "-f", "fw.bin", "-s", "key.der", "-o", "out", "-i", "7"},
                    options);
}

TEST(ToolsLogging, TheBatchLogsWhereQuorvexLogDirSaysInPlainLines) {
    const std::string says = "cannot read the manifest \"missing.csv\"";
    tool_runner::TempDir elsewhere;
    struct Case {
        std::optional<std::string> variable;
        std::string folder;  // the log files' folder ("": none anywhere)
    };
    const std::vector<Case> cases = {
        {std::nullopt, "log_quorvex"},
        {elsewhere.file("release-7"), elsewhere.file("release-7")},
        {"none", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        workspace::Workspace work;
        const auto result = failing_batch(work, c.variable);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
        if (c.folder.empty()) {
            EXPECT_TRUE(fs::is_empty(work.path()));
            continue;
        }
        const fs::path folder =
            fs::path(c.folder).is_absolute() ? fs::path(c.folder) : work.path() / c.folder;
        const auto errors = tool_runner::log_files_in(folder, "ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(tool_runner::read_text(errors[0]).find(says), std::string::npos);
        if (fs::path(c.folder).is_absolute()) {
            EXPECT_TRUE(fs::is_empty(work.path()));
        }
    }
}

TEST(ToolsLogging, VerifyAndKeysWriteNoLogFiles) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {QUORVEX_VERIFY_BINARY, {"--image", "missing.bin", "--any_signer"}},
        {QUORVEX_KEYS_BINARY, {"public", "missing.key"}},
    };
    for (const auto &[binary, args] : runs) {
        SCOPED_TRACE(binary);
        workspace::Workspace work;
        tool_runner::RunOptions options;
        options.set_env = {{"TERM", "xterm"}};
        const auto result = work.run(binary, args, options);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find("missing."), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
        EXPECT_TRUE(fs::is_empty(work.path()));
    }
}

}  // namespace
