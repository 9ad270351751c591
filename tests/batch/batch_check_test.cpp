// --check: every check a run makes of its inputs and its output folder, and nothing written: no
// folder, no lock file, no report (not even its torn last line cut), no image, no temporary
// removed. Exit codes as for a run, and one line for each row that would fail.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_snapshot.h"
#include "fleet.h"
#include "signal_runs.h"

namespace {

using fleet::Fleet;

// The lines of standard error that report a row (glog's "...] row N (line M)...").
size_t row_lines(const std::string &err) {
    // The count stays 0 when nothing matches, because npos ends the loop at once. Each search
    // starts one past the last hit, so the same line is not found again.
    size_t count = 0;
    for (size_t at = err.find("] row "); at != std::string::npos; at = err.find("] row ", at + 1))
        ++count;
    return count;
}

// Each table entry is played on a fleet of its own: its setup runs, the folder is snapshotted,
// --check runs, and the folder is compared with the snapshot. The same arguments are then run
// without --check, so a check that is stricter or laxer than the run fails here.
TEST(BatchCheck, FindsWhatARunWouldRefuseAndWritesNothing) {
    // An ASSERT inside a lambda leaves only the lambda, so a failure here does not stop the test
    // by itself; the loop below looks for it after the setup.
    const auto run_first = [](Fleet &fleet) { ASSERT_EQ(fleet.run({}).exit_code, 0); };
    struct Case {
        const char *what;
        // nullptr gives an empty function, for cases that need nothing beyond the fleet and its
        // manifest.
        std::function<void(Fleet &)> setup;
        std::vector<std::string> extra;
        // In this table, 0 goes with rows that all pass, 2 with rows that would fail, 3 with an
        // input or output place that is refused as a whole, and 1 with options that --check does
        // not go with.
        int exit_code;
        // Looked for anywhere in standard error, so a piece of the line is enough.
        std::string message;
        // Left at 0 for refusals of the whole batch too: those must not be reported as failures of
        // single rows.
        size_t bad_rows = 0;
    } cases[] = {
        {"all well, no folder yet", nullptr, {}, 0, "check: 3/3 checked, 0 would fail"},
        {"all well, a folder made before",
         run_first,
         {"--resume"},
         0,
         "check: 3/3 checked, 0 would fail, 3 already done"},
        {"a torn last line the run would cut",
         [](Fleet &fleet) {
             // Torn in the middle of a value: the string, the object and the line are all left
             // unclosed.
             fleet.write_text("out/report.jsonl", "{\"device\":\"dev-0\",\"status\":\"fai");
         },
         {"--resume"},
         0,
         "3/3 checked"},
        {"no manifest", nullptr, {"-m", "nowhere.csv"}, 3, "cannot read the manifest"},
        {"a device twice",
         [](Fleet &fleet) {
             // The two rows carry different public keys, so the repeated name is the only thing
             // they share.
             fleet.write_text("manifest.csv", "device,public_key\nx," +
                                                  fleet.devices[0].public_hex + "\nx," +
                                                  fleet.devices[1].public_hex + "\n");
         },
         {},
         3,
         "names device \"x\" twice"},
        {"no firmware", nullptr, {"-f", "none.bin"}, 3, "cannot read ori_firmware \"none.bin\""},
        {"no signing key",
         nullptr,
         {"-s", "none.der"},
         3,
         "cannot read signature_key \"none.der\""},
        {"the folder is a file",
         [](Fleet &fleet) { fleet.write_text("out", "x"); },
         {},
         3,
         "out_dir out is not a folder and cannot be made one"},
        {"the folder's parent is a file",
         [](Fleet &fleet) { fleet.write_text("out", "x"); },
         {"-o", "out/images"},
         3,
         "out_dir out/images (its part out) is not a folder"},
        {"the report is a link",
         [](Fleet &fleet) {
             // The link's target is never created, so the refusal must come from the link itself,
             // not from what it leads to.
             tool_runner::fs::create_directories(fleet.file("out"));
             tool_runner::fs::create_symlink(fleet.file("elsewhere.jsonl"),
                                             fleet.file("out/report.jsonl"));
         },
         {},
         3,
         "is a symbolic link, refusing to follow it"},
        {"the report is the manifest",
         nullptr,
         {"-r", "manifest.csv"},
         3,
         "is the manifest, refusing to write to it"},
        {"the report is a FIFO",
         [](Fleet &fleet) { ASSERT_EQ(mkfifo(fleet.file("fifo.jsonl").c_str(), 0600), 0); },
         {"-r", "fifo.jsonl"},
         3,
         "is not a regular file"},
        {"the report's folder is missing",
         nullptr,
         {"-r", "nowhere/report.jsonl"},
         3,
         "report nowhere/report.jsonl cannot be made: its folder nowhere cannot be written"},
        {"the lock file is a FIFO",
         [](Fleet &fleet) {
             // The FIFO needs its folder to exist first, and here the folder is otherwise empty.
             tool_runner::fs::create_directories(fleet.file("out"));
             ASSERT_EQ(mkfifo(fleet.file("out/.quorvex-batch.lock").c_str(), 0600), 0);
         },
         {},
         3,
         "its lock file .quorvex-batch.lock is not a regular file"},
        {"bad rows",
         [](Fleet &fleet) {
             // Only the last hex digit changes, to 0, or to 1 if it was 0 already. The text
             // therefore always differs from the real key but keeps its length and stays hex,
             // which leaves the point itself as the thing to refuse.
             std::string off_curve = fleet.devices[2].public_hex;
             off_curve.back() = off_curve.back() == '0' ? '1' : '0';
             // Five of the seven rows must fail: dev-1 names a key file that is not there, dev-2
             // has the altered point, dev-3 gives the firmware as its key, and dev-5 and dev-6
             // have bad output places. dev-0 and dev-4 are good, which shows that bad rows do not
             // spoil the others.
             fleet.write_text("manifest.csv",
                              "device,public_key,firmware_key\n"
                              "dev-0," +
                                  fleet.devices[0].public_hex +
                                  ",\n"
                                  "dev-1,,keys/missing.key\n"
                                  "dev-2," +
                                  off_curve +
                                  ",\n"
                                  "dev-3,,fw.bin\n"
                                  "dev-4,,keys/dev-1.key\n"
                                  "dev-5," +
                                  fleet.devices[2].public_hex +
                                  ",\n"
                                  "dev-6," +
                                  fleet.devices[2].public_hex + ",\n");
             // The images of dev-5 and dev-6 would land on a link and on dev-4's key file.
             tool_runner::fs::create_directories(fleet.file("out"));
             tool_runner::fs::create_symlink(fleet.file("fw.bin"), fleet.file("out/dev-5.bin"));
             // A hard link is a regular file under another name, so neither its type nor its path
             // gives away that it is the key file.
             tool_runner::fs::create_hard_link(fleet.file("keys/dev-1.key"),
                                               fleet.file("out/dev-6.bin"));
         },
         {"-j", "2"},
         2,
         "check: 7/7 checked, 5 would fail",
         5},
        {"with --audit", nullptr, {"--audit"}, 1, "--check writes nothing and makes no image"},
        {"with --summary-json",
         nullptr,
         {"--summary-json", "s.json"},
         1,
         "not with --summary-json"},
        {"two-step: the first step",
         nullptr,
         {"--prepare", "requests.jsonl", "-s",
          std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_pub.pem"},
         0,
         "3/3 checked"},
        {"two-step: no unsigned images to finish",
         [](Fleet &fleet) { fleet.write_text("signatures.jsonl", ""); },
         {"--finish", "signatures.jsonl", "-s",
          std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_pub.pem"},
         2,
         "3 would fail",
         3},
        {"two-step: no signatures",
         nullptr,
         {"--finish", "none.jsonl", "-s",
          std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_pub.pem"},
         3,
         "none.jsonl"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new fleet for each case, since the setups and the real run at the end both change the
        // folder.
        Fleet fleet(3);
        // Device 1 is listed by its key file and the others by their points, so a plain case
        // covers both kinds of row.
        fleet.manifest("manifest.csv", [](size_t i) { return i == 1; });
        // Calling an empty std::function would throw, hence the test before the call.
        if (c.setup) c.setup(fleet);
        if (testing::Test::HasFatalFailure()) return;
        // Taken after the setup, so that the files the setup made count as the state to be kept.
        const auto before = file_snapshot::snapshot(fleet.path());
        std::vector<std::string> extra = {"--check"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const auto result = fleet.run(extra);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(row_lines(result.err), c.bad_rows) << result.err;
        // The summary and the row lines all go to standard error; standard output stays empty even
        // when rows would fail.
        EXPECT_EQ(result.out, "");
        // Byte for byte what it was, nothing made: the log folder is the tool's own.
        EXPECT_EQ(file_snapshot::snapshot(fleet.path()), before);
        // The run itself then ends as the check said, failing the same rows.
        if (c.exit_code == 1) continue;
        // The check left the folder as it was, so the run starts from the state that was checked.
        // Cases with exit code 1 were skipped above: their refusal is about --check itself, and
        // without it the command line asks for something else.
        const auto real = fleet.run(c.extra);
        EXPECT_EQ(real.exit_code, c.exit_code) << real.err;
        EXPECT_EQ(row_lines(real.err), c.bad_rows) << real.err;
    }
}

// A batch under way holds the folder: --check says so (exit 3, naming the pid) as a second run
// would, and leaves the running batch alone, which then finishes.
TEST(BatchCheck, SeesABatchThatHoldsTheFolder) {
    // Forty devices on two workers give the batch many images to make, so it can be caught while
    // it still has work left.
    Fleet fleet(40, 2048);
    fleet.manifest("manifest.csv");
    tool_runner::fs::create_directories(fleet.file("out"));
    // Declared outside the callback, which fills it by reference, so that the result can still be
    // examined once the batch has ended.
    tool_runner::RunResult checked;
    const signal_runs::SignalledRun run = signal_runs::stop_then(
        QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "2"}), fleet.options(), {}, "fsync",
        fleet.file("out"), [&](pid_t pid) {
            // The batch's pid is known only in here, so the message that names it is compared
            // here; the exit code can wait until after the call.
            checked = fleet.run({"--check"});
            EXPECT_NE(checked.err.find("(pid " + std::to_string(pid) + ")"), std::string::npos)
                << checked.err;
            // Another shard's check is kept out by an unsharded batch too.
            const auto shard = fleet.run({"--check", "--shard", "1/2"});
            EXPECT_EQ(shard.exit_code, 3) << shard.err;
        });
    // Asserted before the rest, because the results from the callback tell something only if the
    // batch was really stopped part way.
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(checked.exit_code, 3) << checked.err;
    EXPECT_NE(checked.err.find("out_dir \"out\" is in use by another quorvex-batch"),
              std::string::npos)
        << checked.err;
    EXPECT_EQ(run.ending.exit_code, 0);
    // One entry for each of the 40 devices: the refused checks cost the batch none of its work.
    EXPECT_EQ(fleet.report().size(), 40u);
}

}  // namespace
