// Test helpers for running a built binary the way a user would: a fresh working directory,
// real files, the exit status and both standard streams, and the glog files it leaves under
// log_quorvex/. Header-only; POSIX (fork/exec, no shell).
#ifndef QUORVEX_TESTS_TOOL_RUNNER_H
#define QUORVEX_TESTS_TOOL_RUNNER_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace tool_runner {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A new empty directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    // Under TMPDIR (or /tmp), or under base when given.
    explicit TempDir(const char *base = nullptr) {
        if (base == nullptr) base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvex-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const fs::path &path() const { return path_; }
    // The absolute path of name inside the directory (as a string, for command lines).
    std::string file(const std::string &name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

// Writes bytes to path, creating missing parent directories.
inline void write_file(const fs::path &path, const Bytes &bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void write_text(const fs::path &path, const std::string &text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

// The whole file; throws when it cannot be read.
inline Bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const fs::path &path) {
    Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

struct RunResult {
    bool exited = false;  // ended normally (else by a signal)
    int exit_code = -1;   // the status as the OS keeps it: 0..255 (-1 from main reads 255)
    int signal = 0;       // the terminating signal when !exited
    std::string out;      // standard output
    std::string err;      // standard error

    // Fills the first three from a status waitpid returned.
    void set_ending(int status) {
        exited = WIFEXITED(status);
        exit_code = exited ? WEXITSTATUS(status) : -1;
        signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
};

struct RunOptions {
    fs::path working_dir;                                      // empty: the caller's
    std::vector<std::pair<std::string, std::string>> set_env;  // added or replaced
    std::vector<std::string> unset_env;
};

// How the child differs from the usual start, for the tests that need it.
struct ChildSetup {
    int user = -1;                     // run as this user and group id (the caller must be root)
    bool close_stdout = false;         // start with descriptor 1 closed, as ">&-" does
    std::vector<int> ignored_signals;  // start with these ignored, as nohup does with SIGHUP
    std::string stdout_file;     // standard output into this existing file (truncated), as "> file"
    long file_size_limit = -1;   // RLIMIT_FSIZE in bytes, as "ulimit -f" sets it (-1: unchanged)
    bool end_with_test = false;  // SIGTERM when the test dies: a daemon never outlives a crash
};

// A copy of file that any user may reach and run (mode 0755 in a 0755 folder under /tmp), made
// once per test process and removed at its end: a run as another user must not depend on the
// build tree's folders being open to that user, as they are not in a clone under a private home
// or a `mktemp -d` folder (mode 0700).
inline std::string reachable_copy(const std::string &file) {
    struct Copies {
        std::string folder;
        std::map<std::string, std::string> by_file;
        ~Copies() {
            std::error_code ignored;
            if (!folder.empty()) fs::remove_all(folder, ignored);
        }
    };
    static Copies copies;
    const auto found = copies.by_file.find(file);
    if (found != copies.by_file.end()) return found->second;
    if (copies.folder.empty()) {
        char pattern[] = "/tmp/quorvex-reachable-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        copies.folder = pattern;
        fs::permissions(copies.folder, fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    }
    const std::string copy = copies.folder + "/" + fs::path(file).filename().string();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    copies.by_file[file] = copy;
    return copy;
}

namespace detail {

// The argument and environment vectors of one run, built before fork: after it, the child makes
// only async-signal-safe calls.
class Command {
  public:
    Command(const std::string &binary, const std::vector<std::string> &args,
            const RunOptions &options, const ChildSetup &setup)
        : dir_(options.working_dir.string()), setup_(setup) {
        // QUORVEX_TOOL_PREFIX, blank-separated words with an absolute path first, goes in front
        // of every run of the tool itself: scripts/memcheck runs the end-to-end tests under
        // valgrind. Not for a run as another user (who may not write valgrind's log) nor one
        // started with standard output closed (valgrind's log would take the descriptor).
        const char *prefix = std::getenv("QUORVEX_TOOL_PREFIX");
        if (prefix != nullptr && binary == QUORVEX_BINARY && setup.user < 0 &&
            !setup.close_stdout) {
            std::istringstream words(prefix);
            for (std::string word; words >> word;) argv_text_.push_back(word);
        }
        // Another user runs copies of the binary and of a preloaded library.
        argv_text_.push_back(setup.user >= 0 ? reachable_copy(binary) : binary);
        argv_text_.insert(argv_text_.end(), args.begin(), args.end());
        for (std::string &a : argv_text_) argv_.push_back(a.data());
        argv_.push_back(nullptr);

        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            // The caller's own glog settings would change what the tool logs where; a test that
            // wants one passes it in set_env.
            bool dropped = name.rfind("GLOG_", 0) == 0 || name == "GOOGLE_LOG_DIR" ||
                           name == "TEST_TMPDIR" ||
                           std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
                               options.unset_env.end();
            for (const auto &kv : options.set_env) dropped = dropped || kv.first == name;
            if (!dropped) env_text_.push_back(entry);
        }
        for (const auto &kv : options.set_env) {
            const bool preload = kv.first == "LD_PRELOAD" && setup.user >= 0;
            env_text_.push_back(kv.first + "=" + (preload ? reachable_copy(kv.second) : kv.second));
        }
        for (std::string &e : env_text_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        if (setup.file_size_limit >= 0) {
            if (getrlimit(RLIMIT_FSIZE, &file_size_limit_) != 0)
                throw std::runtime_error("getrlimit failed");
            file_size_limit_.rlim_cur = static_cast<rlim_t>(setup.file_size_limit);
        }
    }
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    // In the forked child: standard input from /dev/null, output and errors to out_fd and
    // err_fd, then the setup's changes, then the binary. Never returns.
    [[noreturn]] void exec_in_child(int out_fd, int err_fd) const {
        int null_in = open("/dev/null", O_RDONLY);
        if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
            _exit(126);
        close_range(3, ~0U, 0);  // the pipes' other ends, and whatever else the test holds
        if (!setup_.stdout_file.empty()) {
            const int file = open(setup_.stdout_file.c_str(), O_WRONLY | O_TRUNC);
            if (file < 0 || dup2(file, 1) < 0) _exit(126);
            close(file);
        }
        if (setup_.close_stdout) close(1);
        if (setup_.end_with_test && prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) _exit(126);
        for (int s : setup_.ignored_signals) signal(s, SIG_IGN);
        if (setup_.file_size_limit >= 0 && setrlimit(RLIMIT_FSIZE, &file_size_limit_) != 0)
            _exit(126);
        if (!dir_.empty() && chdir(dir_.c_str()) != 0) _exit(126);
        if (setup_.user >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(setup_.user)) != 0 ||
             setuid(static_cast<uid_t>(setup_.user)) != 0))
            _exit(126);
        execve(argv_[0], argv_.data(), envp_.data());
        _exit(127);
    }

  private:
    std::vector<std::string> argv_text_, env_text_;
    std::vector<char *> argv_, envp_;
    std::string dir_;
    const ChildSetup &setup_;
    rlimit file_size_limit_{};
};

}  // namespace detail

// Starts binary with args as run does, but with both output streams on /dev/null, and returns
// its process id at once: for tests that stop, signal or kill the run.
inline pid_t start(const std::string &binary, const std::vector<std::string> &args,
                   const RunOptions &options = {}, const ChildSetup &setup = {}) {
    const detail::Command command(binary, args, options, setup);
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_out < 0) throw std::runtime_error("cannot open /dev/null");
    const pid_t pid = fork();
    if (pid == 0) command.exec_in_child(null_out, null_out);
    close(null_out);
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

// Runs binary with args (argv[0] is the binary's path), standard input from /dev/null, and
// collects both output streams until it ends.
inline RunResult run(const std::string &binary, const std::vector<std::string> &args,
                     const RunOptions &options = {}, const ChildSetup &setup = {}) {
    const detail::Command command(binary, args, options, setup);
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) command.exec_in_child(out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.set_ending(status);
    return result;
}

// The glog files (not glog's symbolic links) of one severity ("INFO", "WARNING", "ERROR")
// directly in dir, sorted by name.
inline std::vector<fs::path> log_files_in(const fs::path &dir, const std::string &severity) {
    std::vector<fs::path> found;
    std::error_code error;
    if (!fs::is_directory(dir, error)) return found;
    const std::string marker = ".log." + severity + ".";
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() && !entry.is_symlink() &&
            entry.path().filename().string().find(marker) != std::string::npos)
            found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The same under working_dir/log_quorvex/, where the tools log by default.
inline std::vector<fs::path> log_files(const fs::path &working_dir, const std::string &severity) {
    return log_files_in(working_dir / "log_quorvex", severity);
}

// All log files of one severity, concatenated.
inline std::string read_log(const fs::path &working_dir, const std::string &severity) {
    std::string text;
    for (const fs::path &file : log_files(working_dir, severity)) text += read_text(file);
    return text;
}

// The entries directly in dir (names only), sorted; log_quorvex included if present.
inline std::vector<std::string> entries(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One glog line, "E1230 16:04:05.123456  1234 file.cpp:12] message": the prefix without a year
// (mmdd), as the tool configures glog. False when the line does not have that form.
struct LogLine {
    char severity = 0;  // I, W, E or F
    std::string file;   // base name of the source file
    int line = 0;
    std::string message;
};

inline bool parse_log_line(const std::string &text, LogLine &out) {
    size_t i = 0;
    auto digits = [&](size_t count) {
        for (size_t k = 0; k < count; ++k, ++i)
            if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
                return false;
        return true;
    };
    auto literal = [&](char c) { return i < text.size() && text[i++] == c; };
    if (text.empty() || std::string("IWEF").find(text[0]) == std::string::npos) return false;
    out.severity = text[i++];
    if (!digits(4) || !literal(' ') || !digits(2) || !literal(':') || !digits(2) || !literal(':') ||
        !digits(2) || !literal('.') || !digits(6) || !literal(' '))
        return false;
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t thread_start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == thread_start || !literal(' ')) return false;
    const size_t colon = text.find(':', i);
    const size_t close = text.find("] ", i);
    if (colon == std::string::npos || close == std::string::npos || colon > close || colon == i ||
        close == colon + 1)
        return false;
    for (size_t k = colon + 1; k < close; ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
    out.file = text.substr(i, colon - i);
    out.line = std::stoi(text.substr(colon + 1, close - colon - 1));
    out.message = text.substr(close + 2);
    return true;
}

}  // namespace tool_runner

#endif
