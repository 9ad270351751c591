// --compact-report: the report rewritten to each device's last line, in the order those lines
// stood, atomically and under the folder's lock; a report with a line that is not a report line
// is refused (only a torn last line is dropped, as a run cuts it), and --resume finds the same in
// the compacted report as in the whole one.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_snapshot.h"
#include "fleet.h"
#include "signal_runs.h"

namespace {

using fleet::Fleet;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

std::string device_of(const std::string &line) {
    return nlohmann::json::parse(line).value("device", "");
}

// The last line of each device, in the order those lines stand.
std::vector<std::string> last_lines(const std::vector<std::string> &lines) {
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < lines.size(); ++i) last[device_of(lines[i])] = i;
    std::vector<std::string> kept;
    for (size_t i = 0; i < lines.size(); ++i)
        if (last[device_of(lines[i])] == i) kept.push_back(lines[i]);
    return kept;
}

// Of out/ unless extra names another folder.
tool_runner::RunResult compact(const Fleet &fleet, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"--compact-report"};
    if (std::find(extra.begin(), extra.end(), "-o") == extra.end())
        args.insert(args.end(), {"-o", "out"});
    args.insert(args.end(), extra.begin(), extra.end());
    return fleet.run(QUORVEX_BATCH_BINARY, args);
}

// A report of many lines per device: made, a device failed then made, everything made again, a
// device changed so that resume remakes it.
void make_history(Fleet &fleet) {
    fleet.manifest("manifest.csv", [](size_t i) { return i % 3 == 0; });
    ASSERT_EQ(fleet.run({"-j", "3"}).exit_code, 0);
    const std::string good = fleet.devices[4].key_file;
    fleet.devices[4].key_file = "keys/missing.key";
    fleet.manifest("manifest.csv", [](size_t i) { return i % 3 == 0 || i == 4; });
    ASSERT_EQ(fleet.run({"-j", "3", "--resume"}).exit_code, 2);
    fleet.devices[4].key_file = good;
    fleet.manifest("manifest.csv", [](size_t i) { return i % 3 == 0; });
    ASSERT_EQ(fleet.run({"-j", "3"}).exit_code, 0);
    // An image that no longer matches its line: made again by the next --resume.
    fleet.write_text("out/dev-7.bin", "not the image");
}

TEST(BatchCompaction, KeepsTheLastLineOfEachDeviceInItsPlace) {
    Fleet fleet(12);
    make_history(fleet);
    if (HasFatalFailure()) return;
    const std::string report = fleet.file("out/report.jsonl");
    const std::vector<std::string> before = lines_of(tool_runner::read_text(report));
    ASSERT_GT(before.size(), fleet.devices.size());
    ASSERT_EQ(chmod(report.c_str(), 0640), 0);
    // The whole folder as it is, for a --resume without the compaction.
    tool_runner::TempDir whole;
    tool_runner::fs::copy(fleet.path(), whole.path(), tool_runner::fs::copy_options::recursive);

    const auto result = compact(fleet);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find(std::to_string(before.size()) + " lines, 12 kept"), std::string::npos)
        << result.err;
    EXPECT_EQ(lines_of(tool_runner::read_text(report)), last_lines(before));
    struct stat st;
    ASSERT_EQ(stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    for (const std::string &name : tool_runner::entries(fleet.file("out")))
        EXPECT_EQ(name.find(".quorvex-tmp-"), std::string::npos) << name;

    // Again: nothing to drop, the file left as it is.
    const file_snapshot::NodeState compacted = file_snapshot::node(report);
    const auto again = compact(fleet);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("already compact"), std::string::npos) << again.err;
    file_snapshot::expect_same_node(compacted, file_snapshot::node(report));

    // --resume on the compacted report and on the whole one: the same outcome, line for line.
    const std::vector<std::string> resume = {"-j", "3", "--resume"};
    const size_t compacted_lines = lines_of(tool_runner::read_text(report)).size();
    const auto on_compacted = fleet.run(resume);
    tool_runner::RunOptions in_whole;
    in_whole.working_dir = whole.path();
    const auto on_whole = tool_runner::run(QUORVEX_BATCH_BINARY, fleet.arguments(resume), in_whole);
    EXPECT_EQ(on_compacted.exit_code, 0) << on_compacted.err;
    EXPECT_EQ(on_whole.exit_code, 0) << on_whole.err;
    EXPECT_NE(on_compacted.err.find("12/12 done, 0 failed, 11 already done, 1 remade"),
              std::string::npos)
        << on_compacted.err;
    EXPECT_NE(on_whole.err.find("12/12 done, 0 failed, 11 already done, 1 remade"),
              std::string::npos)
        << on_whole.err;
    const std::vector<std::string> new_on_compacted = [&] {
        const auto all = lines_of(tool_runner::read_text(report));
        return std::vector<std::string>(all.begin() + compacted_lines, all.end());
    }();
    const std::vector<std::string> new_on_whole = [&] {
        const auto all = lines_of(tool_runner::read_text(whole.file("out/report.jsonl")));
        return std::vector<std::string>(all.begin() + before.size(), all.end());
    }();
    ASSERT_EQ(new_on_compacted.size(), 1u);
    ASSERT_EQ(new_on_whole.size(), 1u);
    EXPECT_EQ(device_of(new_on_compacted[0]), "dev-7");
    EXPECT_EQ(device_of(new_on_whole[0]), "dev-7");
    // And the audit finds the release complete in both.
    EXPECT_EQ(fleet.run({"--audit"}).exit_code, 0);
    EXPECT_EQ(
        tool_runner::run(QUORVEX_BATCH_BINARY, fleet.arguments({"--audit"}), in_whole).exit_code,
        0);
}

TEST(BatchCompaction, RefusesWhatItCannotCompactAndLeavesItAsItWas) {
    const std::string ok = "{\"device\":\"dev-0\",\"status\":\"failed\",\"error\":\"x\"}\n";
    struct Case {
        const char *what;
        std::string report;  // written as out/report.jsonl, when not empty
        std::vector<std::string> extra;
        int exit_code;
        std::string message;
        std::string after = {};  // the report after: the same when empty
    } cases[] = {
        {"a torn last line is dropped",
         ok + ok + "{\"device\":\"dev-1\",\"sta",
         {},
         0,
         "2 lines, 1 kept (the last of each device), a torn last line dropped",
         ok},
        {"a line that is no report line",
         ok + "not json\n" + ok,
         {},
         3,
         "line 2 is not a report line; refusing to compact it"},
        {"an object without a device", ok + "{\"status\":\"ok\"}\n", {}, 3, "line 2 is not"},
        {"no report", "", {}, 3, "cannot open it: No such file or directory"},
        {"a shard's report", "", {"--shard", "1/2"}, 3, "report out/report-1-of-2.jsonl"},
        {"an option of a run", ok, {"-m", "manifest.csv"}, 1, "undefined short option: -m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fleet fleet(1);
        tool_runner::fs::create_directories(fleet.file("out"));
        if (!c.report.empty()) fleet.write_text("out/report.jsonl", c.report);
        const auto before = file_snapshot::snapshot(fleet.path());
        const auto result = compact(fleet, c.extra);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        if (c.after.empty()) {
            auto after = file_snapshot::snapshot(fleet.path());
            after.erase(".quorvex-batch.lock");
            after.erase("out/.quorvex-batch.lock");
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(tool_runner::read_text(fleet.file("out/report.jsonl")), c.after);
        }
    }
    // A link in the report's place is not followed.
    Fleet fleet(1);
    tool_runner::fs::create_directories(fleet.file("out"));
    fleet.write_text("elsewhere.jsonl", ok + ok);
    tool_runner::fs::create_symlink(fleet.file("elsewhere.jsonl"), fleet.file("out/report.jsonl"));
    const auto linked = compact(fleet);
    EXPECT_EQ(linked.exit_code, 3);
    EXPECT_NE(linked.err.find("a symbolic link, not followed"), std::string::npos) << linked.err;
    EXPECT_EQ(tool_runner::read_text(fleet.file("elsewhere.jsonl")), ok + ok);
}

// A batch under way holds the folder, and its report: the compaction waits for no one and is
// refused, through the folder or, from another folder, through the report; the report and the
// running batch are left alone.
TEST(BatchCompaction, NeverRacesARun) {
    Fleet fleet(40, 2048);
    fleet.manifest("manifest.csv");
    tool_runner::fs::create_directories(fleet.file("out"));
    tool_runner::fs::create_directories(fleet.file("other"));
    tool_runner::RunResult compacted, from_elsewhere;
    const signal_runs::SignalledRun run = signal_runs::stop_then(
        QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "2"}), fleet.options(), {}, "fsync",
        fleet.file("out"), [&](pid_t) {
            compacted = compact(fleet);
            from_elsewhere = compact(fleet, {"-o", "other", "-r", "out/report.jsonl"});
        });
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(compacted.exit_code, 3) << compacted.err;
    EXPECT_NE(compacted.err.find("out_dir \"out\" is in use by another quorvex-batch"),
              std::string::npos)
        << compacted.err;
    EXPECT_EQ(from_elsewhere.exit_code, 3) << from_elsewhere.err;
    EXPECT_NE(from_elsewhere.err.find("report out/report.jsonl is in use by another quorvex-batch"),
              std::string::npos)
        << from_elsewhere.err;
    EXPECT_EQ(run.ending.exit_code, 0);
    EXPECT_EQ(fleet.report().size(), 40u);
}

}  // namespace
