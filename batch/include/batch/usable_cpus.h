// The CPUs this process may use, which --jobs defaults to: its affinity mask (taskset, a cpuset),
// lowered to a cgroup v2 quota (a container's CPU limit, rounded up).
#pragma once

#include <string>

namespace batch {

// The smallest cpu.max quota on the way from this process's cgroup v2 folder up to the root, in
// CPUs rounded up ("max", an unreadable or malformed file: no limit there), or 0 when none limits
// it. root is where /proc and /sys are found: "/" but for a test's own tree.
int cgroup_cpu_limit(const std::string &root = "/");

// The affinity mask's CPUs lowered to cgroup_cpu_limit(root), within 1 and kMaxJobs (1 when
// neither can be told).
int usable_cpus(const std::string &root = "/");

}  // namespace batch
