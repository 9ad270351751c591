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
        const Bytes image = tool_runner::read_file(fleet.dir.file("out/" + device.name + ".bin"));
        EXPECT_EQ(found->second.back().sha256, fleet::to_hex(fleet::sha256(image).data(), 32));
        ASSERT_EQ(image.size(), fleet.plain.size() + SECURE_HEADER_BYTES);
        const uint8_t *sh = image.data() + fleet.plain.size();
        EXPECT_EQ(quorvex_test::reference_decrypt(device.scalar.data(), sh + SH_EPHEMERAL_X,
                                                  sh + SH_EPHEMERAL_Y, 0, image.data(),
                                                  fleet.plain.size()),
                  fleet.plain);
    }
    for (const std::string &name : tool_runner::entries(fleet.dir.file("out"))) {
        const bool image = name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
        EXPECT_TRUE((image && name[0] != '.') || name == "report.jsonl") << name;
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
    tool_runner::fs::remove(fleet.dir.file("out/dev-1.bin"));
    Bytes changed = tool_runner::read_file(fleet.dir.file("out/dev-2.bin"));
    changed[10] ^= 1;
    tool_runner::write_file(fleet.dir.file("out/dev-2.bin"), changed);

    // What a SIGKILL during a save leaves: the device's hidden temporary goes on resume; another
    // process's (a device of another manifest or shard) stays.
    tool_runner::write_text(fleet.dir.file("out/.dev-3.bin.Xy12Ab"), "partial");
    tool_runner::write_text(fleet.dir.file("out/.other.bin.Qw12Er"), "not ours");

    const auto resumed = fleet.run({"-j", "1", "--resume"});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_FALSE(tool_runner::fs::exists(fleet.dir.file("out/.dev-3.bin.Xy12Ab")));
    EXPECT_TRUE(tool_runner::fs::exists(fleet.dir.file("out/.other.bin.Qw12Er")));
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

// SIGKILL at random moments, then --resume until done.
TEST(BatchResume, SurvivesSigkillAtAnyMoment) {
    Fleet fleet(40, 2048);
    fleet.manifest("manifest.csv");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Within a run's time: 40 images take the batch's libcrypto workers about 20 ms.
    std::uniform_int_distribution<int> delay_ms(1, 15);
    int kills = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const pid_t pid = tool_runner::start(
            QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "3", "--resume"}), fleet.options());
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++kills;
    }
    EXPECT_GT(kills, 0);
    const auto finished = fleet.run({"-j", "3", "--resume"});
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    expect_complete(fleet);
}

// SIGTERM while workers are saving: every unfinished temporary goes, whichever thread takes the
// signal, and every image left under a device's name is complete and reported.
TEST(BatchResume, SigtermRemovesTheTemporariesOfEveryWorker) {
    Fleet fleet(40, 2048);
    fleet.manifest("manifest.csv");
    tool_runner::fs::create_directories(fleet.dir.file("out"));
    const signal_runs::SignalledRun run =
        signal_runs::stop_and_signal(QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "4"}),
                                     fleet.options(), {}, "fsync", fleet.dir.file("out"), SIGTERM);
    ASSERT_TRUE(run.stopped);
    size_t temporaries = 0;
    for (const std::string &name : run.while_stopped) temporaries += name[0] == '.';
    EXPECT_GE(temporaries, 1u);
    EXPECT_FALSE(run.ending.exited);
    EXPECT_EQ(run.ending.signal, SIGTERM);
    const auto ok = ok_lines(fleet.report());
    for (const std::string &name : tool_runner::entries(fleet.dir.file("out"))) {
        EXPECT_NE(name[0], '.') << name;
        if (name == "report.jsonl") continue;
        const Bytes image = tool_runner::read_file(fleet.dir.file("out/" + name));
        EXPECT_EQ(image.size(), fleet.plain.size() + SECURE_HEADER_BYTES) << name;
        const auto line = ok.find(name.substr(0, name.size() - 4));
        if (line != ok.end()) {
            EXPECT_EQ(line->second.back().sha256, fleet::to_hex(fleet::sha256(image).data(), 32));
        }
    }
}

}  // namespace
