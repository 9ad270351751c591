// --jobs defaults to the CPUs the process may use: under taskset (or a cpuset) that is the
// affinity mask, not the host's cores, and in a container its cgroup's cpu.max quota, read here
// from a tree laid out as /proc and /sys show them.
#include <sched.h>

#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <batch/option_table.h>
#include <batch/usable_cpus.h>

#include "workspace.h"

namespace {

TEST(UsableCpus, FollowsTheAffinityMask) {
    // A thread of its own: the mask is per thread, and the test's other threads keep theirs.
    std::thread([] {
        cpu_set_t all;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        const int allowed = CPU_COUNT(&all);
        EXPECT_GE(batch::usable_cpus(), 1);
        EXPECT_LE(batch::usable_cpus(), allowed);
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(batch::usable_cpus(), 1);
    }).join();
}

// A fake root: proc/self/cgroup and a cpu.max in each folder named, as a cgroup v2 host has them.
struct Tree {
    const char *name;
    std::string cgroup;                          // proc/self/cgroup
    std::map<std::string, std::string> cpu_max;  // folder under sys/fs/cgroup -> cpu.max
    int limit;                                   // cgroup_cpu_limit
    int usable_on_two;                           // usable_cpus with two CPUs in the mask
};

TEST(UsableCpus, ReadsTheLowestQuotaOnTheWayToTheRoot) {
    const Tree trees[] = {
        {"no limit", "0::/job\n", {{"job", "max 100000\n"}}, 0, 2},
        {"two CPUs", "0::/job\n", {{"job", "200000 100000\n"}}, 2, 2},
        {"rounded up", "0::/job\n", {{"job", "150000 100000\n"}}, 2, 2},
        {"below one CPU", "0::/job\n", {{"job", "50000 100000\n"}}, 1, 1},
        {"another period", "0::/job\n", {{"job", "300000 50000\n"}}, 6, 2},
        {"no line feed", "0::/job", {{"job", "200000 100000"}}, 2, 2},
        {"zero quota", "0::/job\n", {{"job", "0 100000\n"}}, 0, 2},
        {"negative quota", "0::/job\n", {{"job", "-100000 100000\n"}}, 0, 2},
        {"zero period", "0::/job\n", {{"job", "200000 0\n"}}, 0, 2},
        {"no period", "0::/job\n", {{"job", "200000\n"}}, 0, 2},
        {"not a number", "0::/job\n", {{"job", "lots 100000\n"}}, 0, 2},
        {"empty file", "0::/job\n", {{"job", ""}}, 0, 2},
        {"no cpu.max", "0::/job\n", {}, 0, 2},
        {"the parent's lower limit",
         "0::/pod/job\n",
         {{"pod", "100000 100000\n"}, {"pod/job", "400000 100000\n"}},
         1,
         1},
        {"the child's lower limit",
         "0::/pod/job\n",
         {{"pod", "400000 100000\n"}, {"pod/job", "300000 100000\n"}},
         3,
         2},
        {"a grandparent's, unlimited between",
         "0::/a/b/c\n",
         {{"a", "200000 100000\n"}, {"a/b", "max 100000\n"}, {"a/b/c", "max 100000\n"}},
         2,
         2},
        {"the root folder", "0::/\n", {{"", "500000 100000\n"}}, 5, 2},
        {"v1 lines only", "4:cpu:/job\n1:name=systemd:/\n", {{"job", "100000 100000\n"}}, 0, 2},
        {"the v2 line after v1 ones",
         "4:cpu:/other\n0::/job\n",
         {{"other", "100000 100000\n"}, {"job", "300000 100000\n"}},
         3,
         2},
        {"no cgroup file", "", {}, 0, 2},
    };
    // Two CPUs in this thread's mask where the machine has them, so that a quota is seen both
    // to lower the count and never to raise it.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
    const bool pinned = CPU_COUNT(&two) == 2;
    for (const Tree &tree : trees) {
        SCOPED_TRACE(tree.name);
        workspace::Workspace root;
        if (!tree.cgroup.empty()) root.write_text("proc/self/cgroup", tree.cgroup);
        tool_runner::fs::create_directories(root.file("sys/fs/cgroup"));
        for (const auto &[folder, text] : tree.cpu_max) {
            const std::string dir = "sys/fs/cgroup/" + folder;
            root.write_text(dir + (folder.empty() ? "" : "/") + "cpu.max", text);
        }
        EXPECT_EQ(batch::cgroup_cpu_limit(root.path().string()), tree.limit);
        if (!pinned) continue;
        // The mask is per thread: a thread of its own keeps the test's.
        int usable = 0;
        std::thread([&] {
            if (sched_setaffinity(0, sizeof two, &two) == 0)
                usable = batch::usable_cpus(root.path().string());
        }).join();
        EXPECT_EQ(usable, tree.usable_on_two);
    }
}

}  // namespace
