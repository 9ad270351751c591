// Runs a built tool until it stops inside the saver (see save_interposer.cpp), lists the
// directory there, sends a signal and lets it go on: what a user's Ctrl-C or a kill at the worst
// moment leaves behind.
#ifndef QUORVEX_TESTS_SIGNAL_RUNS_H
#define QUORVEX_TESTS_SIGNAL_RUNS_H

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "save_interposer.h"
#include "tool_runner.h"

namespace signal_runs {

struct SignalledRun {
    bool stopped = false;                    // the run reached the call and stopped there
    std::vector<std::string> while_stopped;  // the directory's entries at that moment
    // Files of the directory the process had open then that had no name there (made with
    // O_TMPFILE, not yet linked): saves under way that leave nothing if the process dies.
    size_t unnamed_while_stopped = 0;
    tool_runner::RunResult ending;  // how it ended (its streams are not kept)
};

// How many of pid's descriptors hold a file of directory that has no name: the kernel shows them
// as "DIRECTORY/#INODE (deleted)".
inline size_t unnamed_files_open(pid_t pid, const std::string &directory) {
    size_t count = 0;
    std::error_code error;
    const std::string prefix = directory + "/#";
    for (const auto &fd :
         tool_runner::fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string file = tool_runner::fs::read_symlink(fd.path(), error).string();
        if (!error && file.rfind(prefix, 0) == 0 && file.size() > 10 &&
            file.compare(file.size() - 10, 10, " (deleted)") == 0)
            ++count;
    }
    return count;
}

// Starts binary, waits until it stops at call ("create", "fsync" or "rename") on a file directly
// in directory, lists directory, calls act with the process's id (still stopped), sends SIGCONT,
// calls continued (when given) and waits for the end.
inline SignalledRun stop_then(const std::string &binary, const std::vector<std::string> &args,
                              tool_runner::RunOptions options, const tool_runner::ChildSetup &setup,
                              const std::string &call, const tool_runner::fs::path &directory,
                              const std::function<void(pid_t)> &act,
                              const std::function<void(pid_t)> &continued = nullptr) {
    const std::string canonical = tool_runner::fs::canonical(directory).string();
    save_interposer::preload(options);
    options.set_env.push_back({"QUORVEX_TEST_STOP_AT", call});
    options.set_env.push_back({"QUORVEX_TEST_STOP_DIR", canonical});
    SignalledRun run;
    const pid_t pid = tool_runner::start(binary, args, options, setup);
    int status = 0;
    while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
        run.stopped = true;
        run.while_stopped = tool_runner::entries(canonical);
        run.unnamed_while_stopped = unnamed_files_open(pid, canonical);
        act(pid);
        kill(pid, SIGCONT);
        if (continued) continued(pid);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    run.ending.set_ending(status);
    return run;
}

// As stop_then, sending signal_number while the process is stopped.
inline SignalledRun stop_and_signal(const std::string &binary, const std::vector<std::string> &args,
                                    tool_runner::RunOptions options,
                                    const tool_runner::ChildSetup &setup, const std::string &call,
                                    const tool_runner::fs::path &directory, int signal_number) {
    return stop_then(binary, args, std::move(options), setup, call, directory,
                     [signal_number](pid_t pid) { kill(pid, signal_number); });
}

}  // namespace signal_runs

#endif
