// --summary-json: how a run ended, as one JSON object in a file of its own, saved whole at the
// end: the counts the progress line gives, the exit code, a stop. It never lands on what the run
// reads or writes, and a run whose summary cannot be saved does not exit with success.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fifo_reader.h"
#include "file_snapshot.h"
#include "fleet.h"
#include "signal_runs.h"

namespace {

using fleet::Fleet;
using nlohmann::json;

json summary_of(const Fleet &fleet, const std::string &name = "summary.json") {
    const std::string text = tool_runner::read_text(fleet.file(name));
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    return json::parse(text);
}

// The counts of a run, as the summary gives them (null where the run took no rows).
struct Counts {
    json total, done, made, failed, skipped, remade;
};

void expect_counts(const json &summary, const Counts &counts) {
    EXPECT_EQ(summary["total"], counts.total);
    EXPECT_EQ(summary["done"], counts.done);
    EXPECT_EQ(summary["made"], counts.made);
    EXPECT_EQ(summary["failed"], counts.failed);
    EXPECT_EQ(summary["skipped"], counts.skipped);
    EXPECT_EQ(summary["remade"], counts.remade);
}

TEST(BatchSummary, SaysHowEachRunEnded) {
    Fleet fleet(6);
    std::string manifest = "device,public_key\n";
    for (const fleet::Device &device : fleet.devices)
        manifest += device.name + "," + device.public_hex + "\n";
    fleet.write_text("manifest.csv", manifest + "bad-row,04abcd\n");

    const auto first = fleet.run({"--summary-json", "summary.json"});
    EXPECT_EQ(first.exit_code, 2) << first.err;
    // Standard output still carries the signer record's values alone.
    EXPECT_EQ(first.out.rfind("const n: 0x", 0), 0u) << first.out;
    json summary = summary_of(fleet);
    EXPECT_EQ(summary["exit_code"], 2);
    EXPECT_EQ(summary["step"], "make");
    EXPECT_EQ(summary["shard"], nullptr);
    EXPECT_EQ(summary["report"], "out/report.jsonl");
    expect_counts(summary, {7, 7, 6, 1, 0, 0});
    EXPECT_EQ(summary["stopped"], false);
    EXPECT_EQ(summary["signal"], nullptr);
    EXPECT_EQ(summary["stop_reason"], nullptr);
    EXPECT_NE(first.err.find("7/7 done, 1 failed"), std::string::npos) << first.err;

    // The same run again with --resume on shard 0/2 of the same folder's shard report: its own
    // report, so all of its rows are made; then again, all skipped. An earlier summary is
    // replaced by a new file, not written into.
    fleet.write_text("manifest.csv", manifest);
    ASSERT_EQ(fleet.run({"--shard", "0/2", "--resume", "--summary-json", "summary.json"}).exit_code,
              0);
    // Held open, so that a new file cannot take its inode number.
    const int held = ::open(fleet.file("summary.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const file_snapshot::NodeState before = file_snapshot::node(fleet.file("summary.json"));
    const auto again = fleet.run({"--shard", "0/2", "--resume", "--summary-json", "summary.json"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    summary = summary_of(fleet);
    EXPECT_EQ(summary["exit_code"], 0);
    EXPECT_EQ(summary["shard"], "0/2");
    EXPECT_EQ(summary["report"], "out/report-0-of-2.jsonl");
    expect_counts(summary, {3, 3, 0, 0, 3, 0});
    EXPECT_NE(file_snapshot::node(fleet.file("summary.json")).st.st_ino, before.st.st_ino);
    ::close(held);
    for (const std::string &name : tool_runner::entries(fleet.path()))
        EXPECT_EQ(name.find(".quorvex-tmp-"), std::string::npos) << name;

    // A refusal before any row: exit 3, no counts.
    const auto refused = fleet.run({"-m", "nowhere.csv", "--summary-json", "summary.json"});
    EXPECT_EQ(refused.exit_code, 3);
    summary = summary_of(fleet);
    EXPECT_EQ(summary["exit_code"], 3);
    expect_counts(summary, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
}

TEST(BatchSummary, SaysTheSignalThatStoppedTheRun) {
    Fleet fleet(200, 2048);
    fleet.manifest("manifest.csv");
    tool_runner::fs::create_directories(fleet.file("out"));
    const signal_runs::SignalledRun run = signal_runs::stop_and_signal(
        QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "2", "--summary-json", "summary.json"}),
        fleet.options(), {}, "fsync", fleet.file("out"), SIGTERM);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.ending.exit_code, 128 + SIGTERM);
    const json summary = summary_of(fleet);
    EXPECT_EQ(summary["exit_code"], 128 + SIGTERM);
    EXPECT_EQ(summary["stopped"], true);
    EXPECT_EQ(summary["signal"], SIGTERM);
    EXPECT_EQ(summary["total"], 200);
    EXPECT_LT(summary["done"].get<int>(), 200);
    EXPECT_EQ(summary["done"].get<size_t>(), fleet.report().size());
}

TEST(BatchSummary, NeverLandsOnWhatTheRunReadsOrWrites) {
    struct Case {
        const char *what;
        std::string path;
        std::vector<std::string> extra;
        int exit_code;
        std::string reason;
    } cases[] = {
        {"the manifest", "manifest.csv", {}, 3, "holds something other than a summary"},
        {"the firmware", "fw.bin", {}, 3, "holds something other than a summary"},
        {"a row's key file", "keys/dev-1.key", {}, 3, "holds something other than a summary"},
        {"an existing report", "out/report.jsonl", {}, 3, "holds something other than a summary"},
        {"the report to be made",
         "out/report-0-of-2.jsonl",
         {"--shard", "0/2"},
         3,
         "is the report"},
        {"another report named", "other.jsonl", {"-r", "other.jsonl"}, 3, "is the report"},
        {"an image's name", "out/dev-9.bin", {}, 3, "is where the run puts an image"},
        {"an unsigned image's name", "out/dev-9.bin.unsigned", {}, 3, "is where the run puts"},
        {"the folder's lock", "out/.quorvex-batch.lock", {}, 3, "is where the run puts"},
        {"a folder", "out", {}, 3, "is a folder"},
        {"in no folder",
         "nowhere/summary.json",
         {},
         3,
         "cannot be made: its folder nowhere cannot be written: No such file or directory"},
        {"with --audit", "summary.json", {"--audit"}, 1, "--audit says its findings"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fleet fleet(3);
        fleet.manifest("manifest.csv", [](size_t i) { return i == 1; });
        ASSERT_EQ(fleet.run({}).exit_code, 0);
        const auto before = file_snapshot::snapshot(fleet.path());
        std::vector<std::string> extra = {"--summary-json", c.path};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const auto result = fleet.run(extra);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(file_snapshot::snapshot(fleet.path()), before);
    }
}

TEST(BatchSummary, ARunWhoseSummaryCannotBeSavedDoesNotSucceed) {
    Fleet fleet(2);
    fleet.manifest("manifest.csv");
    const auto result = fleet.run({"--summary-json", "/dev/full"});
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_NE(result.err.find("--summary-json: failed to write file: \"/dev/full\": No space left"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(fleet.report().size(), 2u);  // the images themselves are made and reported
}

// A FIFO is written where it stands, as a pipe to a reader (">(jq .)") wants. With no reader yet
// the save waits, as any write to a FIFO does, but a stop signal still ends the process then,
// and no summary is told.
TEST(BatchSummary, OnAFifoReachesItsReaderAndAStopSignalEndsTheWait) {
    Fleet fleet(2);
    fleet.manifest("manifest.csv");
    const std::string fifo = fleet.file("summary.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        fifo_reader::FifoReader reader(fifo);
        ASSERT_EQ(fleet.run({"--summary-json", "summary.fifo"}).exit_code, 0);
        const tool_runner::Bytes &bytes = reader.finish();
        const json summary = json::parse(std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(summary["exit_code"], 0);
        EXPECT_EQ(summary["done"], 2);
    }

    const pid_t pid = tool_runner::start(
        QUORVEX_BATCH_BINARY, fleet.arguments({"--summary-json", "summary.fifo", "-o", "again"}),
        fleet.options());
    // Once both images are reported, a SIGTERM every 100 ms: the first may still reach the
    // run's own stop, which ends the run as stopped, before the save waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (fleet.report("again/report.jsonl").size() == 2) kill(pid, SIGTERM);
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the run waiting for the FIFO's reader took no stop signal";
    const bool died_of_it = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    const bool stopped_by_it = WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM;
    EXPECT_TRUE(died_of_it || stopped_by_it) << "status " << status;
}

}  // namespace
