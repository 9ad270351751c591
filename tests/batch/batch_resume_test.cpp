// quorvex-batch split into shards, killed and resumed: every device ends with exactly one ok line
// and an image that verifies, and nothing half-written is left under an image's name.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "batch_kills.h"
#include "fleet.h"
#include "signal_runs.h"

namespace {

using fleet::Bytes;
using fleet::Fleet;

// Device name -> its ok lines in a report.
std::map<std::string, std::vector<fleet::Line>> ok_lines(const std::vector<fleet::Line> &lines) {
    std::map<std::string, std::vector<fleet::Line>> ok;
    for (const fleet::Line &line : lines)
        if (line.status == "ok") ok[line.device].push_back(line);
    return ok;
}

// Every device has exactly one ok line, its image has that line's digest and decrypts with the
// device's key; out/ holds the images and the report and nothing else.
void expect_complete(const Fleet &fleet) {
    const auto ok = ok_lines(fleet.report());
    EXPECT_EQ(ok.size(), fleet.devices.size());
    for (const fleet::Device &device : fleet.devices) {
        SCOPED_TRACE(device.name);
        const auto found = ok.find(device.name);
        ASSERT_NE(found, ok.end());
        EXPECT_EQ(found->second.size(), 1u);
        const Bytes image = tool_runner::read_file(fleet.file("out/" + device.name + ".bin"));
        EXPECT_EQ(found->second.back().sha256, fleet::to_hex(fleet::sha256(image).data(), 32));
        ASSERT_EQ(image.size(), fleet.plain.size() + SECURE_HEADER_BYTES);
        const uint8_t *sh = image.data() + fleet.plain.size();
        EXPECT_EQ(quorvex_test::reference_decrypt(device.scalar.data(), sh + SH_EPHEMERAL_X,
                                                  sh + SH_EPHEMERAL_Y, 0, image.data(),
                                                  fleet.plain.size()),
                  fleet.plain);
    }
    for (const std::string &name : tool_runner::entries(fleet.file("out"))) {
        const bool image = name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
        EXPECT_TRUE((image && name[0] != '.') || name == "report.jsonl" ||
                    name == ".quorvex-batch.lock")
            << name;
    }
}

TEST(BatchShards, ShardsSplitTheManifestWithNoDeviceTwice) {
    Fleet fleet(23);
    fleet.manifest("manifest.csv");
    constexpr int kShards = 4;
    std::map<std::string, int> seen;
    for (int i = 0; i < kShards; ++i) {
        const std::string report = "report-" + std::to_string(i) + "-of-4.jsonl";
        const auto result =
            fleet.run({"-j", "1", "--shard", std::to_string(i) + "/4", "-r", report});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.err.find(std::to_string(23 / 4 + (i < 23 % 4)) + "/" +
                                  std::to_string(23 / 4 + (i < 23 % 4)) + " done"),
                  std::string::npos)
            << result.err;
        for (const fleet::Line &line : fleet.report(report)) {
            EXPECT_EQ(line.status, "ok");
            ++seen[line.device];
            // Row index mod N is the shard: dev-k is row k.
            EXPECT_EQ(std::stoi(line.device.substr(4)) % kShards, i) << line.device;
        }
    }
    EXPECT_EQ(seen.size(), fleet.devices.size());
    for (const auto &[device, count] : seen) EXPECT_EQ(count, 1) << device;
}

// A resumed run redoes only what is not in place: a device whose image went missing or changed,
// and a failed one; the others get no new line.
TEST(BatchResume, RedoesOnlyWhatIsNotInPlace) {
    Fleet fleet(6);
    fleet.manifest("manifest.csv");
    ASSERT_EQ(fleet.run({"-j", "1"}).exit_code, 0);
    tool_runner::fs::remove(fleet.file("out/dev-1.bin"));
    Bytes changed = tool_runner::read_file(fleet.file("out/dev-2.bin"));
    changed[10] ^= 1;
    tool_runner::write_file(fleet.file("out/dev-2.bin"), changed);

    // What a SIGKILL during a save leaves: the device's hidden temporary goes on resume; another
    // process's (a device of another manifest or shard) stays, and so does a user's dot-file
    // that only looks like one.
    const char *removed = "out/.dev-3.bin.quorvex-tmp-Xy12Ab";
    const char *kept[] = {"out/.other.bin.quorvex-tmp-Qw12Er", "out/.dev-3.bin.backup",
                          "out/.dev-3.bin.Xy12Ab", "out/.dev-3.bin.quorvex-tmp-Xy12A!"};
    tool_runner::write_text(fleet.file(removed), "partial");
    for (const char *name : kept) tool_runner::write_text(fleet.file(name), "not ours");

    const auto resumed = fleet.run({"-j", "1", "--resume"});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_FALSE(tool_runner::fs::exists(fleet.file(removed)));
    for (const char *name : kept) {
        EXPECT_EQ(tool_runner::read_text(fleet.file(name)), "not ours") << name;
    }
    EXPECT_NE(resumed.err.find("6/6 done, 0 failed, 4 already done"), std::string::npos)
        << resumed.err;
    const auto lines = fleet.report();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6].device, "dev-1");
    EXPECT_EQ(lines[7].device, "dev-2");
    const auto again = fleet.run({"-j", "1", "--resume"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(fleet.report().size(), 8u);
    // Without --resume everything is made again and appended.
    EXPECT_EQ(fleet.run({"-j", "1"}).exit_code, 0);
    EXPECT_EQ(fleet.report().size(), 14u);
}

// SIGINT, SIGTERM and SIGKILL at random moments, then --resume until done: no failed line that a
// signal caused, one ok line per device, every line whole JSON, every image right.
TEST(BatchResume, SurvivesStopsAndKillsAtAnyMoment) {
    Fleet fleet(40, 2048);
    fleet.manifest("manifest.csv");
    // Within a run's time: 40 images take the batch's libcrypto workers about 20 ms.
    const batch_kills::Kills kills = batch_kills::kill_at_random(
        fleet.arguments({"-j", "3", "--resume"}), fleet.options(), 12, 15);
    EXPECT_GT(kills.signalled, 0);
    const auto finished = fleet.run({"-j", "3", "--resume"});
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    expect_complete(fleet);
    batch_kills::expect_whole_ok_lines(fleet.file("out/report.jsonl"));
    batch_kills::expect_no_secret(fleet, batch_kills::everything_written(fleet));
}

// SIGTERM (or SIGINT, SIGHUP) while workers are saving is a clean stop: no new rows, the images
// under way finished or discarded without a failed line, the report flushed, exit 128 + the
// signal. Every image left under a device's name is complete and reported, no temporary stays,
// and --resume then finishes the batch.
TEST(BatchResume, AStopSignalEndsTheBatchCleanly) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(signal_number));
        // Enough rows that the run is still taking them when the signal is seen: on a loaded
        // machine the thread that takes it may wait some milliseconds for a CPU, and 40 images
        // were then all made by the time it ran.
        constexpr size_t kDevices = 400;
        Fleet fleet(kDevices, 2048);
        fleet.manifest("manifest.csv");
        tool_runner::fs::create_directories(fleet.file("out"));
        const signal_runs::SignalledRun run = signal_runs::stop_and_signal(
            QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "4"}), fleet.options(), {}, "fsync",
            fleet.file("out"), signal_number);
        ASSERT_TRUE(run.stopped);
        // Stopped with images under way: written, not yet named in the folder.
        EXPECT_GE(run.unnamed_while_stopped, 1u);
        for (const std::string &name : run.while_stopped)
            EXPECT_EQ(name.find(".quorvex-tmp-"), std::string::npos) << name;
        EXPECT_TRUE(run.ending.exited);
        EXPECT_EQ(run.ending.exit_code, 128 + signal_number);
        const auto lines = fleet.report();
        for (const auto &line : lines) EXPECT_EQ(line.status, "ok") << line.error;
        const auto ok = ok_lines(lines);
        EXPECT_LT(ok.size(), kDevices);
        for (const std::string &name : tool_runner::entries(fleet.file("out"))) {
            EXPECT_TRUE(name[0] != '.' || name == ".quorvex-batch.lock") << name;
            if (name == "report.jsonl" || name[0] == '.') continue;
            const Bytes image = tool_runner::read_file(fleet.file("out/" + name));
            EXPECT_EQ(image.size(), fleet.plain.size() + SECURE_HEADER_BYTES) << name;
            const auto line = ok.find(name.substr(0, name.size() - 4));
            ASSERT_NE(line, ok.end()) << name << " has no ok line";
            EXPECT_EQ(line->second.back().sha256, fleet::to_hex(fleet::sha256(image).data(), 32));
        }
        const auto finished = fleet.run({"-j", "4", "--resume"});
        ASSERT_EQ(finished.exit_code, 0) << finished.err;
        expect_complete(fleet);
    }
}

// A second signal ends the batch at once: no temporary stays, the report ends with a whole line,
// and --resume finishes what was left. The first signal's orderly stop is still waiting for a
// save held in its flush when the second comes, so that the second's path always runs.
TEST(BatchResume, ASecondSignalStopsAtOnce) {
    Fleet fleet(40, 2048);
    fleet.manifest("manifest.csv");
    tool_runner::fs::create_directories(fleet.file("out"));
    tool_runner::RunOptions options = fleet.options();
    options.set_env.push_back({"QUORVEX_TEST_HOLD_MS", "5000"});
    const auto started = std::chrono::steady_clock::now();
    const signal_runs::SignalledRun run = signal_runs::stop_then(
        QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "4"}), options, {}, "fsync", fleet.file("out"),
        [](pid_t pid) { kill(pid, SIGINT); },
        [](pid_t pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(pid, SIGTERM);
        });
    ASSERT_TRUE(run.stopped);
    EXPECT_TRUE(run.ending.exited);
    EXPECT_EQ(run.ending.exit_code, 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
        << "the second signal waited for the held save";
    for (const std::string &name : tool_runner::entries(fleet.file("out")))
        EXPECT_EQ(name.find(".quorvex-tmp-"), std::string::npos) << name;
    const std::string report = tool_runner::read_text(fleet.file("out/report.jsonl"));
    EXPECT_TRUE(report.empty() || report.back() == '\n');
    const std::string log = tool_runner::read_log(fleet.path(), "ERROR");
    EXPECT_NE(log.find("stopped at once on a second signal 15"), std::string::npos) << log;
    const auto finished = fleet.run({"-j", "4", "--resume"});
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    expect_complete(fleet);
}

// SIGINT then SIGTERM at a random moment while a batch makes every image again, each save then
// going through a hidden temporary that the second signal removes: no run ever writes a failed
// line, nor logs one. Only the runs that stopped at once count (exit 143 and the log's line for
// it), and most runs must.
TEST(BatchResume, ASecondSignalNeverWritesAFailedLine) {
    Fleet fleet(1500, 2048);
    fleet.manifest("manifest.csv");
    ASSERT_EQ(fleet.run({"-j", "4"}).exit_code, 0);  // every image in place, to be replaced
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    const auto stopped_at_once = [&fleet] {
        const std::string log = tool_runner::read_log(fleet.path(), "ERROR");
        size_t count = 0;
        for (size_t at = 0;
             (at = log.find("stopped at once on a second signal", at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    constexpr int kRuns = 30;
    int at_once = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        tool_runner::fs::remove(fleet.file("out/report.jsonl"));
        const size_t logged_before = stopped_at_once();
        const pid_t pid =
            tool_runner::start(QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "4"}), fleet.options());
        // Once the first images are named, so that the signals find the workers saving.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::error_code missing;
        while (
            (tool_runner::fs::file_size(fleet.file("out/report.jsonl"), missing) == 0 || missing) &&
            std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        kill(pid, SIGINT);
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        const int code = WEXITSTATUS(status);
        // Or a clean stop (the first signal's run ended before the second was taken), or done.
        EXPECT_TRUE(code == 128 + SIGTERM || code == 128 + SIGINT || code == 0) << code;
        if (code == 128 + SIGTERM) {
            ++at_once;
            EXPECT_EQ(stopped_at_once(), logged_before + 1) << "exit 143 without the last words";
        }
        for (const fleet::Line &line : fleet.report()) {
            EXPECT_EQ(line.status, "ok") << line.device << ": " << line.error;
        }
    }
    const std::string logged = tool_runner::read_log(fleet.path(), "ERROR");
    EXPECT_EQ(logged.find("dev-"), std::string::npos) << "a device's failure logged: " << logged;
    EXPECT_GE(at_once, kRuns / 2) << "too few runs stopped at once to tell";
}

}  // namespace
