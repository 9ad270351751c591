// The README's Slurm job, submitted as written to a one-node cluster of the test's own: an array
// of four shards, one task cancelled mid-way, the audit (2), the array submitted again, the
// audit (0).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_listing.h"
#include "fleet.h"
#include "readme_blocks.h"
#include "save_interposer.h"
#include "slurm_cluster.h"

namespace {

namespace fs = tool_runner::fs;
using slurm_cluster::Cluster;

constexpr int kShards = 4;  // the array 0-3
// 100 a shard: far more than the cancelled task's workers, each of which finishes the image it
// has when the task is cancelled.
constexpr size_t kDevices = 400;
constexpr int kStoppedTask = 2;

// The first two CPUs this process may use, as taskset takes them ("3,7"); one when it has one.
std::string two_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::string list;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "0";
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        list += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
    }
    return list;
}

// The folder a user submits from: the README's inputs under the README's names.
struct Release {
    explicit Release(fleet::Fleet &release_fleet) : fleet(release_fleet) {
        fleet.manifest("fleet.csv");
        fs::copy_file(fleet::kSignKey, fleet.file("signing_key.der"));
        tool_runner::write_text(fleet.file("release.sbatch"), readme_blocks::block("slurm-job"));
        tool_runner::write_text(fleet.file("audit.sh"), readme_blocks::block("slurm-audit"));
    }

    // The environment of a submission and of the audit: the built tools first on PATH, or the
    // stand-in for quorvex-batch in front of them.
    tool_runner::RunOptions options(const Cluster &cluster, bool with_stand_in = false) const {
        const char *path = std::getenv("PATH");
        std::string search = fs::path(QUORVEX_BATCH_BINARY).parent_path().string() + ":" +
                             (path != nullptr ? path : "/usr/bin:/bin");
        tool_runner::RunOptions run_options = fleet.options();
        if (with_stand_in) {
            search = fleet.file("stand-in") + ":" + search;
            tool_runner::RunOptions preload;  // the interposer's, under names of the stand-in's
            save_interposer::preload(preload);
            for (const auto &[name, value] : preload.set_env)
                run_options.set_env.push_back({"STAND_IN_" + name, value});
            fs::create_directories(fleet.file("images"));
            run_options.set_env.insert(
                run_options.set_env.end(),
                {{"STAND_IN_TASK", std::to_string(kStoppedTask)},
                 {"STAND_IN_NOTE", stopped()},
                 {"STAND_IN_BATCH", QUORVEX_BATCH_BINARY},
                 {"STAND_IN_CPUS", two_cpus()},
                 {"QUORVEX_TEST_STOP_AT", "create"},
                 {"QUORVEX_TEST_STOP_DIR", fs::canonical(fleet.file("images")).string()}});
        }
        run_options.set_env.insert(run_options.set_env.end(),
                                   {cluster.environment(), {"PATH", search}});
        return run_options;
    }

    // quorvex-batch for the first submission: task 2 stops itself (SIGSTOP) as it makes its first
    // image in images/, before any is named (a later moment would let the workers make every
    // image of the shard first, all held for naming). It runs on two CPUs, as the job's
    // --cpus-per-task binds it under task/affinity (the test's cluster has task/none), so that
    // its workers, one a CPU, hold a few of the shard's images, not all on a machine of many
    // cores. It leaves "JOB TASK PID" where the test finds it, for the test to cancel it there,
    // mid-way.
    void write_stand_in() const {
        const std::string script = R"(#!/bin/sh
if [ "$SLURM_ARRAY_TASK_ID" = "$STAND_IN_TASK" ]; then
    echo "$SLURM_ARRAY_JOB_ID $SLURM_ARRAY_TASK_ID $$" > "$STAND_IN_NOTE.new"
    mv "$STAND_IN_NOTE.new" "$STAND_IN_NOTE"
    export LD_PRELOAD="$STAND_IN_LD_PRELOAD" ASAN_OPTIONS="$STAND_IN_ASAN_OPTIONS"
    exec taskset -c "$STAND_IN_CPUS" "$STAND_IN_BATCH" "$@"
fi
exec "$STAND_IN_BATCH" "$@"
)";
        tool_runner::write_text(fleet.file("stand-in/quorvex-batch"), script);
        fs::permissions(fleet.file("stand-in/quorvex-batch"), fs::perms(0755));
    }
    std::string stopped() const { return fleet.file("stopped-task"); }

    tool_runner::RunResult audit(const Cluster &cluster) const {
        return tool_runner::run("/bin/bash", {"-eu", "audit.sh"}, options(cluster));
    }

    // What the tasks printed (the README's --output files), for a failing test's message.
    std::string task_outputs() const {
        std::string text;
        for (const auto &entry : fs::directory_iterator(fleet.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("release-", 0) == 0)
                text += "== " + name + "\n" + tool_runner::read_text(entry.path());
        }
        return text;
    }

    fleet::Fleet &fleet;
};

// The process id in the stand-in's note once that process has stopped itself, else 0.
pid_t stopped_process(const std::string &note, std::string &task) {
    std::ifstream in(note);
    std::string job, index;
    pid_t pid = 0;
    if (!(in >> job >> index >> pid)) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t state = line.rfind(") ");
    if (state == std::string::npos || line.compare(state + 2, 1, "T") != 0) return 0;
    task = job + "_" + index;
    return pid;
}

// Waits for a child started with tool_runner::start, killing it past the limit; its exit code,
// or -1 when it did not exit by itself.
int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    if (!slurm_cluster::poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reports of the shards that were not cancelled, in shard order.
std::vector<std::string> finished_reports(const fleet::Fleet &fleet) {
    std::vector<std::string> reports;
    for (int shard = 0; shard < kShards; ++shard) {
        if (shard == kStoppedTask) continue;
        reports.push_back(
            tool_runner::read_text(fleet.file("images/report-" + std::to_string(shard) + "-of-" +
                                              std::to_string(kShards) + ".jsonl")));
    }
    return reports;
}

TEST(SlurmRelease, ArrayJobFinishesAfterACancelledTaskIsSubmittedAgain) {
    const std::string why_not = slurm_cluster::why_not();
    if (!why_not.empty()) GTEST_SKIP() << "no Slurm cluster: " << why_not;
    const std::string job = readme_blocks::block("slurm-job");
    ASSERT_FALSE(job.empty()) << "no block between the README's slurm-job markers";
    ASSERT_FALSE(readme_blocks::block("slurm-audit").empty());

    Cluster cluster;
    fleet::Fleet fleet(kDevices);
    Release release(fleet);
    release.write_stand_in();
    const std::vector<std::string> submit = {"--array=0-3", "--wait", "release.sbatch"};

    // The first submission; task 2 is cancelled once it has stopped at its first image.
    const pid_t sbatch =
        tool_runner::start(slurm_cluster::kSbatch, submit, release.options(cluster, true));
    std::string task;
    pid_t stopped = 0;
    const bool found = slurm_cluster::poll_until(
        [&] { return (stopped = stopped_process(release.stopped(), task)) != 0; },
        std::chrono::seconds(30));
    if (!found) {
        wait_for_exit(sbatch, std::chrono::seconds(0));
        FAIL() << "task " << kStoppedTask << " never stopped\n" << cluster.logs();
    }
    // SIGTERM, what Slurm sends, waits while the batch is stopped; the cancel's SIGCONT then
    // lets it act on it before it takes another row.
    kill(stopped, SIGTERM);
    const auto cancel = cluster.client(slurm_cluster::kScancel, {task});
    EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
    EXPECT_NE(wait_for_exit(sbatch, std::chrono::seconds(40)), 0) << "a task was cancelled";
    EXPECT_TRUE(
        slurm_cluster::poll_until([&] { return kill(stopped, 0) != 0; }, std::chrono::seconds(10)))
        << "the cancelled task's batch still runs";
    EXPECT_NE(release.task_outputs().find("run again with --resume to go on"), std::string::npos)
        << "the cancelled task was not stopped by its signals\n"
        << release.task_outputs();

    const auto incomplete = release.audit(cluster);
    EXPECT_EQ(incomplete.exit_code, 2)
        << incomplete.out << incomplete.err << release.task_outputs();
    const std::vector<std::string> missing = audit_listing::devices(incomplete.out);
    EXPECT_FALSE(missing.empty()) << incomplete.out;
    for (const std::string &device : missing) {
        EXPECT_EQ(std::stoul(device.substr(4)) % kShards, static_cast<unsigned>(kStoppedTask))
            << device << " is not the cancelled task's";
    }

    // The same array again, with the real tool: only the cancelled shard has work left, the
    // others skip every device and write no line.
    const std::vector<std::string> finished = finished_reports(fleet);
    const auto again = cluster.client(slurm_cluster::kSbatch, submit, release.options(cluster));
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err << cluster.logs();
    EXPECT_TRUE(finished_reports(fleet) == finished) << "a finished shard made images again";
    const auto complete = release.audit(cluster);
    EXPECT_EQ(complete.exit_code, 0) << complete.out << complete.err;
    const std::string all = std::to_string(kDevices);
    EXPECT_NE(complete.out.find("audit: " + all + " of " + all + " complete"), std::string::npos)
        << complete.out;
    for (const auto &entry : fs::directory_iterator(fleet.file("images")))
        EXPECT_EQ(entry.path().filename().string().find(".quorvex-tmp-"), std::string::npos)
            << "left over: " << entry.path();
}

}  // namespace
