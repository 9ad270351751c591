// What a careless or hostile setup can point quorvex-batch at: no input is ever replaced or
// appended to, one batch at a time per folder and shard, and outside text reaches the console
// escaped.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fleet.h"
#include "save_interposer.h"
#include "signal_runs.h"

namespace {

using fleet::Fleet;

bool all_by_file(size_t) { return true; }

// A row's key file where an image is to go: that row fails with its reason, the key stays as it
// was, the other rows are made. Checked when the image is named, and, on a file system without
// unnamed files, before it is written.
TEST(BatchSafety, AnImageNeverReplacesAKeyFile) {
    struct Case {
        const char *what;
        size_t row;  // whose key file is moved to out/dev-0.bin
        bool unnamed_files;
    };
    for (const Case &c :
         {Case{"its own key file", 0, true}, Case{"another row's key file", 1, true},
          Case{"its own key file, no unnamed files", 0, false},
          Case{"another row's key file, no unnamed files", 1, false}}) {
        SCOPED_TRACE(c.what);
        Fleet fleet(3);
        tool_runner::fs::create_directories(fleet.file("out"));
        fleet.devices[c.row].key_file = "out/dev-0.bin";
        tool_runner::write_file(fleet.file("out/dev-0.bin"), fleet.devices[c.row].scalar);
        fleet.manifest("manifest.csv", all_by_file);
        tool_runner::RunOptions options = fleet.options();
        if (!c.unnamed_files) {
            save_interposer::preload(options);
            options.set_env.push_back({"QUORVEX_TEST_NO_UNNAMED", "1"});
        }
        const auto run = fleet.run(QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "2"}), options);
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find("out/dev-0.bin is a row's firmware_key file, refusing to "
                               "overwrite it"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(tool_runner::read_file(fleet.file("out/dev-0.bin")), fleet.devices[c.row].scalar);
        size_t ok = 0;
        for (const auto &line : fleet.report()) ok += line.status == "ok";
        EXPECT_EQ(ok, 2u);
    }
}

// The report is checked before a byte of it is written: an input, a link, a FIFO or a device are
// refused with exit 3 and left as they were; /dev/null is a report that keeps nothing.
TEST(BatchSafety, TheReportIsNeverAnInputNorFollowedAnywhere) {
    Fleet fleet(2);
    fleet.manifest("manifest.csv", all_by_file);
    const std::string key = fleet.devices[1].key_file;
    ASSERT_EQ(symlink("elsewhere.jsonl", fleet.file("link.jsonl").c_str()), 0);
    ASSERT_EQ(mkfifo(fleet.file("fifo.jsonl").c_str(), 0600), 0);
    const struct {
        std::string report;
        std::string reason;
    } cases[] = {
        {key, "is a row's firmware_key file, refusing to write to it"},
        {"fw.bin", "is the firmware, refusing to write to it"},
        {"link.jsonl", "is a symbolic link, refusing to follow it"},
        {"fifo.jsonl", "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
    };
    for (const auto &c : cases) {
        const auto run = fleet.run({"-r", c.report});
        EXPECT_EQ(run.exit_code, 3) << c.report << ": " << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    EXPECT_EQ(tool_runner::read_file(fleet.file(key)), fleet.devices[1].scalar);
    EXPECT_FALSE(tool_runner::fs::exists(fleet.file("elsewhere.jsonl")));
    EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out/dev-0.bin")));
    const auto to_null = fleet.run({"-r", "/dev/null"});
    EXPECT_EQ(to_null.exit_code, 0) << to_null.err;
}

// While one batch is under way (held inside its first flush), which others may write into the
// same folder: only the other shards of the same count. Its lock file removed or replaced (rm
// OUT/.quorvex-batch.lock) changes nothing: the folder itself is locked, and a batch that finds
// it held but no one in the lock file is refused, whatever its shard or release. Where folders
// cannot be locked (a network file system), the lock file alone still refuses what it can. The
// first batch always finishes, and no image of a refused one is left.
TEST(BatchSafety, OneBatchPerFolderAndShard) {
    enum class Lock { kept, removed, replaced };
    // How the second batch ends; report_in_use: refused by the lock of the report it would share.
    enum class Second { allowed, in_use, lock_file_gone, report_in_use };
    struct Case {
        std::vector<std::string> first;
        std::vector<std::string> second;
        Lock lock;
        Second expected;
        Second without_folder_locks;
    };
    const std::vector<std::string> unsharded, shard_0 = {"--shard", "0/2"},
                                              shard_1 = {"--shard", "1/2"};
    // Shard 0/2 of another release: the second batch of the report that found the hole.
    const std::vector<std::string> other_release = {"--shard", "0/2", "-i", "4660"};
    const Case cases[] = {
        {unsharded, unsharded, Lock::kept, Second::in_use, Second::in_use},
        {unsharded, shard_1, Lock::kept, Second::in_use, Second::in_use},
        {shard_0, unsharded, Lock::kept, Second::in_use, Second::in_use},
        {shard_0, shard_0, Lock::kept, Second::in_use, Second::in_use},
        {shard_0, {"--shard", "1/3"}, Lock::kept, Second::in_use, Second::in_use},
        {shard_0, shard_1, Lock::kept, Second::allowed, Second::allowed},
        {unsharded, other_release, Lock::removed, Second::lock_file_gone, Second::allowed},
        {shard_0, other_release, Lock::replaced, Second::lock_file_gone, Second::report_in_use},
        {shard_0, shard_1, Lock::removed, Second::lock_file_gone, Second::allowed},
        {unsharded, unsharded, Lock::removed, Second::lock_file_gone, Second::report_in_use},
    };
    for (const bool folder_locks : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(folder_locks ? "" : "no folder locks, ") + "first " +
                         testing::PrintToString(c.first) + ", second " +
                         testing::PrintToString(c.second) + ", lock file " +
                         (c.lock == Lock::kept      ? "kept"
                          : c.lock == Lock::removed ? "removed"
                                                    : "replaced"));
            const Second expected = folder_locks ? c.expected : c.without_folder_locks;
            Fleet fleet(6);
            fleet.manifest("manifest.csv");
            tool_runner::fs::create_directories(fleet.file("out"));
            tool_runner::RunOptions options = fleet.options();
            if (!folder_locks) {
                save_interposer::preload(options);
                options.set_env.push_back({"QUORVEX_TEST_NO_FOLDER_LOCK", "1"});
            }
            std::vector<std::string> first = c.first;
            first.insert(first.end(), {"-j", "1"});
            tool_runner::RunResult second;
            pid_t first_pid = 0;
            const auto held = signal_runs::stop_then(
                QUORVEX_BATCH_BINARY, fleet.arguments(first), options, {}, "fsync",
                fleet.file("out"), [&](pid_t pid) {
                    first_pid = pid;
                    const std::string lock_file = fleet.file("out/.quorvex-batch.lock");
                    if (c.lock != Lock::kept) tool_runner::fs::remove(lock_file);
                    if (c.lock == Lock::replaced) tool_runner::write_text(lock_file, "");
                    std::vector<std::string> args = c.second;
                    args.insert(args.end(), {"-j", "1"});
                    second = tool_runner::run(QUORVEX_BATCH_BINARY, fleet.arguments(args), options);
                });
            ASSERT_TRUE(held.stopped);
            EXPECT_EQ(held.ending.exit_code, 0);
            if (expected == Second::allowed) {
                EXPECT_EQ(second.exit_code, 0) << second.err;
                continue;
            }
            EXPECT_EQ(second.exit_code, 3) << second.err;
            const std::string report =
                c.first.empty() ? "out/report.jsonl" : "out/report-0-of-2.jsonl";
            const std::string by_pid =
                " is in use by another quorvex-batch (pid " + std::to_string(first_pid) + ")";
            std::string reason = "out_dir \"out\"" + by_pid;
            if (expected == Second::report_in_use)
                reason = "the report \"" + report + "\"" + by_pid;
            if (expected == Second::lock_file_gone) {
                reason =
                    "out_dir \"out\" is in use by a quorvex-batch whose lock file "
                    ".quorvex-batch.lock was removed or replaced";
            }
            EXPECT_NE(second.err.find(reason), std::string::npos) << second.err;
            // Every image in the folder is the first batch's, as its report says.
            std::map<std::string, std::string> digests;
            for (const fleet::Line &line : fleet.report(report)) digests[line.image] = line.sha256;
            for (const std::string &name : tool_runner::entries(fleet.file("out"))) {
                if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
                const fleet::Bytes image = tool_runner::read_file(fleet.file("out/" + name));
                EXPECT_EQ(digests["out/" + name], fleet::to_hex(fleet::sha256(image).data(), 32))
                    << name;
            }
            EXPECT_EQ(digests.size(), c.first.empty() ? 6u : 3u);
        }
    }
}

// A manifest cell or a path can hold line feeds and escape codes: they reach the console and
// every log file escaped, so that none forges a log line or drives the terminal.
TEST(BatchSafety, OutsideTextReachesTheConsoleAndTheLogsEscaped) {
    const std::string forged = "\nE1231 00:00:00.000000 forged\x1b[2J";
    const std::string shown = "\\x0aE1231 00:00:00.000000 forged\\x1b[2J";
    const struct {
        const char *what;
        std::string cell;                // the firmware_key cell of the one row
        std::vector<std::string> extra;  // options
        std::string message;             // the line that names it, escaped
        int exit_code;
    } cases[] = {
        {"a manifest cell", "no-such" + forged, {}, "firmware_key \"no-such" + shown + "\"", 2},
        {"the firmware", "", {"-f", "fw" + forged}, "cannot read ori_firmware \"fw" + shown, 3},
        {"the signing key",
         "",
         {"-s", "key" + forged},
         "cannot read signature_key \"key" + shown,
         3},
        {"the manifest", "", {"-m", "m" + forged}, "m" + shown, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fleet fleet(1);
        tool_runner::write_text(fleet.file("manifest.csv"),
                                "device,firmware_key\ndev-0,\"" +
                                    (c.cell.empty() ? "keys/dev-0.key" : c.cell) + "\"\n");
        const auto run = fleet.run(c.extra);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        for (const std::string &text : {run.err, tool_runner::read_log(fleet.path(), "INFO")}) {
            EXPECT_EQ(text.find("\x1b[2J"), std::string::npos) << text;  // glog's colour stays
            EXPECT_EQ(text.find("\nE1231 00:00:00.000000 forged"), std::string::npos) << text;
        }
    }
}

TEST(BatchSafety, VersionAndHelpGoToStandardOutput) {
    const auto version = tool_runner::run(QUORVEX_BATCH_BINARY, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("quorvex-batch ", 0), 0u) << version.out;
    const auto help = tool_runner::run(QUORVEX_BATCH_BINARY, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
}

// A pipeline's command line that names an option twice is refused: taking either value silently
// could sign with the wrong key or write the wrong folder.
TEST(BatchSafety, ARepeatedOptionIsRefused) {
    Fleet fleet(1);
    fleet.manifest("manifest.csv");
    for (const std::vector<std::string> &extra : {std::vector<std::string>{"-o", "other"},
                                                  {"-i", "8"},
                                                  {"--resume", "--resume"},
                                                  {"--jobs=2", "-j", "3"}}) {
        std::vector<std::string> args = fleet.arguments({"-o", "out"});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = tool_runner::run(QUORVEX_BATCH_BINARY, args, fleet.options());
        EXPECT_EQ(run.exit_code, 1) << extra[0];
        EXPECT_NE(run.err.find("option given more than once: --"), std::string::npos) << run.err;
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out")));
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("other")));
    }
}

// The report names each image by its path in normal form, however the folder was written.
TEST(BatchSafety, ReportPathsAreNormalised) {
    for (const char *out : {"images/", "./images//", "images/./"}) {
        SCOPED_TRACE(out);
        Fleet fleet(1);
        fleet.manifest("manifest.csv");
        const auto run = fleet.run({"-o", out});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto lines = fleet.report("images/report.jsonl");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].image, "images/dev-0.bin");
    }
}

}  // namespace
