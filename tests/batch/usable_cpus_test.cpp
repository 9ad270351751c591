// --jobs defaults to the CPUs the process may use: under taskset (or a cpuset) that is the
// affinity mask, not the host's cores.
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include <batch/option_table.h>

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

}  // namespace
