// A thread that the system cannot start (a process's or a container's limit of threads) at each
// place the batch starts one: the run ends with exit 3 and its reason, the threads it had started
// joined (never std::terminate's abort), the report of whole lines and no temporary left; or,
// where a thread only speeds the work up, the work is done without it.
#include <string>

#include <gtest/gtest.h>

#include "fleet.h"
#include "save_interposer.h"

namespace {

using fleet::Fleet;

tool_runner::RunResult run_with_thread_refused(const Fleet &fleet,
                                               const std::vector<std::string> &extra, int nth) {
    tool_runner::RunOptions options = fleet.options();
    save_interposer::preload(options);
    options.set_env.push_back({"QUORVEX_TEST_FAIL", "pthread_create::" + std::to_string(nth)});
    return tool_runner::run(QUORVEX_BATCH_BINARY, fleet.arguments(extra), options);
}

TEST(BatchThreads, AThreadThatCannotStartEndsTheRunCleanly) {
    // Standard error is no terminal: no progress thread. The stop thread is the first, the
    // committer the second, then the workers.
    struct Case {
        const char *what;
        int nth;
    } cases[] = {{"the committer", 2}, {"the first worker", 3}, {"the third worker", 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fleet fleet(60);
        fleet.manifest("manifest.csv");
        const auto result = run_with_thread_refused(fleet, {"-j", "4"}, c.nth);
        ASSERT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << result.err;
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find("the batch stopped: Resource temporarily unavailable"),
                  std::string::npos)
            << result.err;
        for (const std::string &name : tool_runner::entries(fleet.file("out")))
            EXPECT_EQ(name.find(".quorvex-tmp-"), std::string::npos) << name;
        const std::string report = tool_runner::read_text(fleet.file("out/report.jsonl"));
        EXPECT_TRUE(report.empty() || report.back() == '\n');
        const auto finished = fleet.run({"-j", "4", "--resume"});
        EXPECT_EQ(finished.exit_code, 0) << finished.err;
    }
}

TEST(BatchThreads, TheReportIsReadWithoutTheHelperThatCannotStart) {
    // More lines than one thread parses alone, so that --resume asks for a helper: the second
    // thread, after the stop thread.
    Fleet fleet(300);
    fleet.manifest("manifest.csv");
    ASSERT_EQ(fleet.run({"-j", "4"}).exit_code, 0);
    const auto result = run_with_thread_refused(fleet, {"-j", "4", "--resume"}, 2);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("300/300 done, 0 failed, 300 already done"), std::string::npos)
        << result.err;
}

}  // namespace
