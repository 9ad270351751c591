// What quorvex-batch says when a call under it fails: each message names its cause once (the
// path and the errno's words), and a failure that a run used to pass over in silence (a folder
// that cannot be listed, a temporary that cannot be removed, an audit whose findings do not reach
// standard output) is said or refuses the run. The faults come from the test interposer.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fleet.h"
#include "save_interposer.h"

namespace {

using fleet::Fleet;

TEST(BatchMessages, EachFailureNamesItsCause) {
    const auto made = [](Fleet &fleet) { ASSERT_EQ(fleet.run({}).exit_code, 0); };
    struct Case {
        const char *what;
        std::function<void(Fleet &)> setup;
        std::vector<std::string> extra;
        std::string fail;          // QUORVEX_TEST_FAIL
        bool full_stdout = false;  // standard output on /dev/full
        int exit_code;
        std::string message;  // on standard error
    } cases[] = {
        {"the manifest cannot be examined when opened",
         nullptr,
         {},
         "fstat:manifest.csv:1",
         false,
         3,
         "cannot read the manifest \"manifest.csv\": Input/output error"},
        {"the manifest cannot be examined for its stamp",
         nullptr,
         {},
         "fstat:manifest.csv:2",
         false,
         3,
         "cannot examine the manifest \"manifest.csv\": Input/output error"},
        {"the lock file cannot be examined",
         nullptr,
         {},
         "fstat:.quorvex-batch.lock:1",
         false,
         3,
         "out_dir \"out\": cannot open its lock file .quorvex-batch.lock: Input/output error"},
        {"the lock file is a FIFO",
         [](Fleet &fleet) {
             tool_runner::fs::create_directories(fleet.file("out"));
             ASSERT_EQ(mkfifo(fleet.file("out/.quorvex-batch.lock").c_str(), 0600), 0);
         },
         {},
         "",
         false,
         3,
         "out_dir \"out\": its lock file .quorvex-batch.lock is not a regular file"},
        {"the output folder cannot be listed for leftovers",
         nullptr,
         {},
         "readdir:/out:1",
         false,
         0,
         "out_dir out: cannot list it for the temporaries a killed run left, which stay: "
         "Input/output error"},
        {"a leftover temporary cannot be removed",
         [](Fleet &fleet) {
             fleet.write_text("out/.dev-0.bin.quorvex-tmp-Ab12Cd", "left by a killed run");
         },
         {},
         "unlink:.quorvex-tmp-:1",
         false,
         0,
         "cannot remove the temporary out/.dev-0.bin.quorvex-tmp-Ab12Cd that a killed run left: "
         "Input/output error"},
        {"the audit's report cannot be examined",
         made,
         {"--audit"},
         "fstat:report.jsonl:1",
         false,
         3,
         "cannot read the report \"out/report.jsonl\": Input/output error"},
        {"the audit cannot list the folder's reports",
         made,
         {"--audit"},
         "readdir:/out:1",
         false,
         3,
         "out_dir \"out\": cannot list its reports: Input/output error"},
        {"the audit's findings do not reach standard output",
         made,
         {"--audit"},
         "",
         true,
         3,
         "cannot write the audit's findings to standard output: No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fleet fleet(2);
        fleet.manifest("manifest.csv");
        if (c.setup) c.setup(fleet);
        if (testing::Test::HasFatalFailure()) return;
        tool_runner::RunOptions options = fleet.options();
        save_interposer::preload(options);
        if (!c.fail.empty()) options.set_env.push_back({"QUORVEX_TEST_FAIL", c.fail});
        tool_runner::ChildSetup setup;
        if (c.full_stdout) setup.stdout_file = "/dev/full";
        const auto result =
            tool_runner::run(QUORVEX_BATCH_BINARY, fleet.arguments(c.extra), options, setup);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

}  // namespace
