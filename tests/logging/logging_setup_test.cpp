// setup_logging, run in a child process (glog initialises once per process) whose working
// directory is a fresh temporary directory; and the binary under glog's environment variables.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <logging/logging_setup.h>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

struct ChildResult {
    int exit_code = -1;
    std::string err;
};

// Forks; the child enters dir (removing it afterwards when remove_dir), calls setup_logging,
// logs two ERROR lines and one INFO line and exits. Returns its exit status and standard error.
ChildResult log_in_child(const fs::path &dir, bool remove_dir = false) {
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(err_pipe[1]);
        if (chdir(dir.c_str()) != 0 || (remove_dir && rmdir(dir.c_str()) != 0)) _exit(100);
        // Start from glog's defaults whatever the caller's GLOG_ variables, except for a
        // buffering level that setup_logging must override.
        FLAGS_logtostderr = false;
        FLAGS_alsologtostderr = false;
        FLAGS_minloglevel = 0;
        FLAGS_log_prefix = true;
        FLAGS_logbuflevel = 3;
        setup_logging();
        // glog flushes a file's first line at once, whatever the level; the second shows it.
        LOG(ERROR) << "first error";
        LOG(ERROR) << "probe error";
        // Unbuffered from WARNING up: the ERROR line is in this process's file before any flush.
        if (fs::is_directory("log_quorvex")) {
            const std::string own = "." + std::to_string(getpid());
            bool written = false;
            for (const fs::path &file : tool_runner::log_files(fs::current_path(), "ERROR")) {
                const std::string name = file.filename().string();
                if (name.size() > own.size() &&
                    name.compare(name.size() - own.size(), own.size(), own) == 0)
                    written = tool_runner::read_text(file).find("probe error") != std::string::npos;
            }
            if (!written) _exit(101);
        }
        LOG(INFO) << "probe info";
        google::FlushLogFiles(google::GLOG_INFO);
        _exit(0);
    }
    close(err_pipe[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buffer, sizeof buffer)) > 0)
        result.err.append(buffer, static_cast<size_t>(n));
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The ERROR line of the child, with glog's prefix and no year (mmdd).
bool has_probe_error_line(const std::string &log) {
    std::istringstream lines(log);
    std::string line;
    tool_runner::LogLine parsed;
    while (std::getline(lines, line))
        if (tool_runner::parse_log_line(line, parsed) && parsed.severity == 'E' &&
            parsed.file == "logging_setup_test.cpp" && parsed.message == "probe error")
            return true;
    return false;
}

TEST(SetupLogging, CreatesTheDirectoryAndWritesPlainGlogFiles) {
    tool_runner::TempDir dir;
    const ChildResult child = log_in_child(dir.path());
    ASSERT_EQ(child.exit_code, 0) << child.err;

    ASSERT_TRUE(fs::is_directory(dir.path() / "log_quorvex"));
    const std::vector<fs::path> errors = tool_runner::log_files(dir.path(), "ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].filename().string()[0], '.');
    const std::string error_log = tool_runner::read_text(errors[0]);
    EXPECT_TRUE(has_probe_error_line(error_log)) << error_log;
    EXPECT_NE(error_log.find("Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg"),
              std::string::npos);
    EXPECT_EQ(error_log.find("probe info"), std::string::npos);

    const std::string info_log = tool_runner::read_log(dir.path(), "INFO");
    EXPECT_NE(info_log.find("probe error"), std::string::npos);
    EXPECT_NE(info_log.find("] probe info"), std::string::npos);

    // The console shows ERROR, not INFO.
    EXPECT_NE(child.err.find("probe error"), std::string::npos);
    EXPECT_EQ(child.err.find("probe info"), std::string::npos);
}

TEST(SetupLogging, ReusesTheDirectoryAndKeepsOldFiles) {
    tool_runner::TempDir dir;
    ASSERT_EQ(log_in_child(dir.path()).exit_code, 0);
    ASSERT_EQ(log_in_child(dir.path()).exit_code, 0);
    EXPECT_EQ(tool_runner::log_files(dir.path(), "ERROR").size(), 2u);
}

// Without a usable log directory the run still goes on, logging to the console, and says why
// the files are missing.
TEST(SetupLogging, GoesOnWithoutALogDirectory) {
    {
        SCOPED_TRACE("a file stands at the path");
        tool_runner::TempDir dir;
        tool_runner::write_text(dir.path() / "log_quorvex", "not a directory");
        const ChildResult child = log_in_child(dir.path());
        EXPECT_EQ(child.exit_code, 0);
        EXPECT_EQ(tool_runner::read_text(dir.path() / "log_quorvex"), "not a directory");
        EXPECT_NE(child.err.find("Could not create logging file"), std::string::npos);
        EXPECT_NE(child.err.find("probe error"), std::string::npos);
    }
    {
        SCOPED_TRACE("the working directory is gone");
        fs::path gone;
        {
            tool_runner::TempDir dir;
            gone = dir.path() / "gone";
            fs::create_directory(gone);
            const ChildResult child = log_in_child(gone, true);
            EXPECT_EQ(child.exit_code, 0);
            EXPECT_EQ(child.err.rfind("quorvex: cannot determine the working directory: ", 0), 0u)
                << child.err;
            EXPECT_NE(child.err.find("probe error"), std::string::npos);
        }
    }
    {
        SCOPED_TRACE("the directory cannot be created");
        // Nothing can be created in /proc, not even by root.
        const ChildResult child = log_in_child("/proc");
        EXPECT_EQ(child.exit_code, 0);
        EXPECT_EQ(child.err.rfind("quorvex: cannot create log directory /proc/log_quorvex/: ", 0),
                  0u)
            << child.err;
        EXPECT_NE(child.err.find("; log files are not written\n"), std::string::npos);
        EXPECT_NE(child.err.find("probe error"), std::string::npos);
        EXPECT_FALSE(fs::exists("/proc/log_quorvex"));
    }
    {
        SCOPED_TRACE("a working directory whose name holds a line feed and an escape code");
        // An immutable folder takes no new entry, not even from root; where chattr cannot set
        // the flag (another file system), this case says so and is left out.
        tool_runner::TempDir dir;
        const fs::path hostile = dir.path() / "w\nE0101 forged\x1b[2J";
        fs::create_directory(hostile);
        if (tool_runner::run("/usr/bin/chattr", {"+i", hostile.string()}).exit_code != 0) {
            std::cout << "[  NOTE    ] chattr +i is not available here: case left out\n";
        } else {
            const ChildResult child = log_in_child(hostile);
            tool_runner::run("/usr/bin/chattr", {"-i", hostile.string()});
            EXPECT_EQ(child.exit_code, 0);
            EXPECT_NE(child.err.find("cannot create log directory "), std::string::npos)
                << child.err;
            EXPECT_NE(child.err.find("w\\x0aE0101 forged\\x1b[2J/log_quorvex/"), std::string::npos)
                << child.err;
            EXPECT_EQ(child.err.find("\nE0101"), std::string::npos) << "a forged line";
            EXPECT_EQ(child.err.find("\x1b[2J"), std::string::npos) << "a raw escape code";
        }
    }
}

}  // namespace
