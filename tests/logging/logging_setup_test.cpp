// setup_logging and setup_tool_logging, run in a child process (glog initialises once per
// process) whose working directory is a fresh temporary directory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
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

// How the child starts: which setup, QUORVEX_LOG_DIR (unset when absent), and standard error on
// a pseudo-terminal instead of a pipe.
struct Child {
    bool tool = false;
    std::optional<std::string> log_dir_variable;
    bool terminal = false;
    bool remove_dir = false;                    // the working directory removed once entered
    std::string glog_default = "/nonexistent";  // TMPDIR, glog's last resort for its files
};

// Reads fd until its end (a pipe) or EIO (a pseudo-terminal whose other side has closed).
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Forks; the child enters dir, calls the setup, logs two ERROR lines and one INFO line and
// exits. Returns its exit status and standard error.
ChildResult log_in_child(const fs::path &dir, const Child &how = {}) {
    int err_read = -1;
    int err_write = -1;
    std::string terminal_name;
    if (how.terminal) {
        err_read = posix_openpt(O_RDWR | O_NOCTTY);
        if (err_read < 0 || grantpt(err_read) != 0 || unlockpt(err_read) != 0) return {};
        terminal_name = ptsname(err_read);
    } else {
        int err_pipe[2];
        if (pipe(err_pipe) != 0) return {};
        err_read = err_pipe[0];
        err_write = err_pipe[1];
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (how.terminal) err_write = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
        dup2(err_write, 2);
        close(err_read);
        close(err_write);
        if (chdir(dir.c_str()) != 0 || (how.remove_dir && rmdir(dir.c_str()) != 0)) _exit(100);
        if (how.log_dir_variable)
            setenv("QUORVEX_LOG_DIR", how.log_dir_variable->c_str(), 1);
        else
            unsetenv("QUORVEX_LOG_DIR");
        setenv("TERM", "xterm", 1);  // glog colours only a terminal type that has colour
        // Where glog puts its files when nothing says where: watched by the tests, never /tmp.
        unsetenv("GOOGLE_LOG_DIR");
        unsetenv("TEST_TMPDIR");
        setenv("TMPDIR", how.glog_default.c_str(), 1);
        // Start from glog's defaults whatever the caller's GLOG_ variables, except for a
        // buffering level and a colour that the setups must override.
        FLAGS_logtostderr = false;
        FLAGS_alsologtostderr = false;
        FLAGS_minloglevel = 0;
        FLAGS_log_prefix = true;
        FLAGS_logbuflevel = 3;
        FLAGS_colorlogtostderr = !how.terminal;
        if (how.tool)
            setup_tool_logging("logging-test");
        else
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
    if (err_write >= 0) close(err_write);
    ChildResult result;
    result.err = read_all(err_read);
    close(err_read);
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
            const ChildResult child = log_in_child(gone, {false, std::nullopt, false, true});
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

// The probe lines in the files of dir, and on the console.
void expect_logged_in(const fs::path &dir, const ChildResult &child) {
    const std::vector<fs::path> errors = tool_runner::log_files_in(dir, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << dir;
    EXPECT_TRUE(has_probe_error_line(tool_runner::read_text(errors[0])));
    std::string info;
    for (const fs::path &file : tool_runner::log_files_in(dir, "INFO"))
        info += tool_runner::read_text(file);
    EXPECT_NE(info.find("] probe info"), std::string::npos);
    EXPECT_NE(child.err.find("probe error"), std::string::npos);
    EXPECT_EQ(child.err.find("probe info"), std::string::npos);
}

TEST(SetupToolLogging, PutsTheFilesWhereQuorvexLogDirSays) {
    tool_runner::TempDir elsewhere;
    struct Case {
        std::optional<std::string> variable;
        std::string folder;  // where the files are, relative to the working directory ("": none)
    };
    const std::vector<Case> cases = {
        {std::nullopt, "log_quorvex"},
        {"logs/run-1", "logs/run-1"},  // missing parents made
        {"./none", "none"},            // a folder named none
        {elsewhere.file("a/b"), ""},   // absolute: nothing in the working directory
        {"none", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable ? "QUORVEX_LOG_DIR=" + *c.variable : "QUORVEX_LOG_DIR unset");
        tool_runner::TempDir dir;
        tool_runner::TempDir glog_default;
        const ChildResult child =
            log_in_child(dir.path(), {true, c.variable, false, false, glog_default.path()});
        ASSERT_EQ(child.exit_code, 0) << child.err;
        EXPECT_TRUE(fs::is_empty(glog_default.path()));
        if (!c.folder.empty()) {
            expect_logged_in(dir.path() / c.folder, child);
            EXPECT_EQ(tool_runner::entries(dir.path()),
                      std::vector<std::string>{fs::path(c.folder).begin()->string()});
        } else {
            EXPECT_TRUE(fs::is_empty(dir.path()));
            EXPECT_NE(child.err.find("probe error"), std::string::npos) << child.err;
            EXPECT_EQ(child.err.find("Could not create logging file"), std::string::npos);
        }
        if (c.variable && c.variable->rfind('/', 0) == 0) {
            expect_logged_in(*c.variable, child);
            fs::remove_all(elsewhere.path() / "a");
        }
    }
}

// Colour is for a person at a terminal; a file or a pipe gets the plain line.
TEST(SetupToolLogging, ColoursOnlyATerminal) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
        tool_runner::TempDir dir;
        const ChildResult child = log_in_child(dir.path(), {true, "none", terminal});
        ASSERT_EQ(child.exit_code, 0) << child.err;
        EXPECT_NE(child.err.find("probe error"), std::string::npos) << child.err;
        if (terminal)
            EXPECT_NE(child.err.find("\x1b[0;31mE"), std::string::npos) << child.err;
        else
            EXPECT_EQ(child.err.find('\x1b'), std::string::npos) << child.err;
    }
}

// A folder that cannot be had: one line says which and why (its name escaped), and the run
// goes on with the console only.
TEST(SetupToolLogging, GoesOnWithoutItsFolder) {
    struct Case {
        std::string variable;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"taken/logs", "logs: Not a directory; log files are not written\n"},
        {"taken", "/taken: Not a directory; log files are not written\n"},
        {"/proc/w\nE0101 forged\x1b[2J",
         "cannot create log directory /proc/w\\x0aE0101 "
         "forged\\x1b[2J: No such file or directory; log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        tool_runner::TempDir dir;
        tool_runner::write_text(dir.path() / "taken", "a file");
        tool_runner::TempDir glog_default;
        const ChildResult child =
            log_in_child(dir.path(), {true, c.variable, false, false, glog_default.path()});
        EXPECT_TRUE(fs::is_empty(glog_default.path()));
        EXPECT_EQ(child.exit_code, 0);
        EXPECT_EQ(child.err.rfind("logging-test: cannot create log directory ", 0), 0u)
            << child.err;
        EXPECT_NE(child.err.find(c.says), std::string::npos) << child.err;
        EXPECT_EQ(child.err.find("\nE0101"), std::string::npos) << "a forged line";
        EXPECT_NE(child.err.find("probe error"), std::string::npos);
        EXPECT_EQ(child.err.find("Could not create logging file"), std::string::npos);
        EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"taken"});
        EXPECT_EQ(tool_runner::read_text(dir.path() / "taken"), "a file");
    }
    {
        SCOPED_TRACE("the working directory is gone");
        tool_runner::TempDir dir;
        const fs::path gone = dir.path() / "gone";
        fs::create_directory(gone);
        const ChildResult child = log_in_child(gone, {true, "logs", false, true});
        EXPECT_EQ(child.exit_code, 0);
        EXPECT_EQ(child.err.rfind("logging-test: cannot create log directory logs: the working "
                                  "directory is unknown (",
                                  0),
                  0u)
            << child.err;
        EXPECT_NE(child.err.find("probe error"), std::string::npos);
    }
}

}  // namespace
