// A stop (SIGTERM, SIGINT) that comes while quorvex logs in to a SoftHSM2 token: SoftHSM2
// rewrites its token.object in place at every login, and a process that dies in the middle leaves
// it empty, after which no run finds the token. The tool holds the signals over the login, so
// however many runs are stopped, and wherever, the token keeps working.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packaging_inputs.h"
#include "softhsm_token.h"
#include "tool_runner.h"

namespace {

namespace fs = tool_runner::fs;
using packaging_inputs::PackagingWorkspace;

// The token.object files under the token's folder and their sizes.
std::vector<uintmax_t> token_object_sizes(const softhsm_token::Token &token) {
    std::vector<uintmax_t> sizes;
    for (const auto &entry : fs::recursive_directory_iterator(token.file("tokens")))
        if (entry.path().filename() == "token.object") sizes.push_back(entry.file_size());
    return sizes;
}

TEST(TokenStop, StopsAroundTheLoginLeaveTheTokenWorking) {
    softhsm_token::Token token("quorvex-stop");
    token.import("test_only_rsa2048_pkcs1.der", "signer", "01");
    PackagingWorkspace work;
    const std::vector<std::string> arguments = PackagingWorkspace::args_with(
        "--signature_key", "pkcs11:token=quorvex-stop;object=signer?module-path=" +
                               softhsm_token::kModule + "&pin-value=" + softhsm_token::kPin);
    tool_runner::RunOptions options;
    options.working_dir = work.path();
    options.set_env = {token.env()};

    // How long a whole run takes here (the fastest of three, as other builds may share the
    // machine): the stops are spread over it, the login included.
    auto whole_run = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(work.run(arguments, options).exit_code, 0);
        whole_run = std::min(whole_run, std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - started));
    }
    const long window_us = std::min<long>(100000, whole_run.count() * 5 / 4);

    constexpr int kRuns = 200;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", stops within " + std::to_string(window_us) +
                 " us");
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, window_us);
    int stopped = 0;
    for (int i = 0; i < kRuns; ++i) {
        const pid_t pid = tool_runner::start(QUORVEX_BINARY, arguments, options);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, i % 2 == 0 ? SIGTERM : SIGINT);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) ++stopped;
        for (uintmax_t size : token_object_sizes(token))
            ASSERT_GT(size, 0u) << "token.object emptied by the stop of run " << i;
    }
    // Many runs must really have been cut short, or the test shows nothing (without the held
    // login the token was emptied within a few dozen stops).
    EXPECT_GE(stopped, kRuns / 4);

    fs::remove(work.file("out.bin"));
    const auto last = work.run(arguments, options);
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_TRUE(fs::is_regular_file(work.file("out.bin")));
    EXPECT_FALSE(token_object_sizes(token).empty());
}

}  // namespace
