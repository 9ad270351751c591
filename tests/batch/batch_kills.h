// Batches stopped at random moments by SIGINT, SIGTERM and SIGKILL, then finished with --resume:
// what a production line's operator, a scheduler or the OOM killer does to a run.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fleet.h"

namespace batch_kills {

struct Kills {
    int signalled = 0;                      // runs that the signal stopped before they finished
    std::vector<std::string> failed_lines;  // failed report lines: none may be a signal's doing
};

// Runs the batch `attempts` times (args with --resume), each sent one of the signals after a
// random delay of up to max_delay_ms.
inline Kills kill_at_random(const std::vector<std::string> &args,
                            const tool_runner::RunOptions &options, int attempts, int max_delay_ms,
                            const std::vector<int> &signals = {SIGINT, SIGTERM, SIGKILL}) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(1, max_delay_ms);
    std::uniform_int_distribution<size_t> which(0, signals.size() - 1);
    // The first kill comes early, while most of the work is still ahead: a later run can find
    // nothing left to do once one has finished, and a test of kills must see at least one land.
    std::uniform_int_distribution<int> early_ms(1, std::max(1, max_delay_ms / 5));
    Kills kills;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int signal_number = signals[which(random)];
        const pid_t pid = tool_runner::start(QUORVEX_BATCH_BINARY, args, options);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(attempt == 0 ? early_ms(random) : delay_ms(random)));
        kill(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!finished) ++kills.signalled;
        // A stop signal is a clean stop: 128 + the signal. A refusal (3) would be a fault.
        if (signal_number != SIGKILL && WIFEXITED(status)) {
            EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + signal_number)
                << "exit " << WEXITSTATUS(status) << " on signal " << signal_number;
        }
    }
    return kills;
}

// Every line of the report is one JSON object (no torn line survives a later run), and none
// says failed.
inline void expect_whole_ok_lines(const std::string &report) {
    std::ifstream in(report, std::ios::binary);
    std::string text;
    size_t lines = 0;
    while (std::getline(in, text)) {
        ++lines;
        EXPECT_FALSE(in.eof()) << "a torn last line: " << text;
        const auto object = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(object.is_object()) << text;
        EXPECT_EQ(object.value("status", ""), "ok") << text;
    }
    EXPECT_GT(lines, 0u);
}

// Everything the runs left in the fleet's folder that is not an input: every log file (glog's
// INFO holds every line), the output folder's report and lock file.
inline std::string everything_written(const fleet::Fleet &fleet) {
    std::string text;
    for (const char *severity : {"INFO", "WARNING", "ERROR"})
        text += tool_runner::read_log(fleet.path(), severity);
    for (const char *name : {"out/report.jsonl", "out/.quorvex-batch.lock"}) {
        if (tool_runner::fs::exists(fleet.file(name)))
            text += tool_runner::read_text(fleet.file(name));
    }
    return text;
}

// No device scalar, in either byte order, and no given secret text is in `seen`.
inline void expect_no_secret(const fleet::Fleet &fleet, const std::string &seen,
                             const std::vector<std::string> &secrets = {}) {
    for (const fleet::Device &device : fleet.devices) {
        const fleet::Bytes reversed(device.scalar.rbegin(), device.scalar.rend());
        EXPECT_EQ(seen.find(fleet::to_hex(device.scalar.data(), 32)), std::string::npos);
        EXPECT_EQ(seen.find(fleet::to_hex(reversed.data(), 32)), std::string::npos);
    }
    for (const std::string &secret : secrets) EXPECT_EQ(seen.find(secret), std::string::npos);
}

}  // namespace batch_kills
