#include "batch/usable_cpus.h"

#include <fcntl.h>
#include <fileio/descriptor.h>
#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include "batch/option_table.h"
#include "line_reader.h"

namespace batch {

namespace {

// A cgroup file is a few lines; more is no file of the kernel's.
constexpr size_t kMaxLineBytes = 4096;

// The lines of a small file, its last one kept without a line feed too. Not fileio::read_file:
// the kernel gives /proc and cgroup files a size of 0, and that reader reads the size fstat
// gives. Empty when the file cannot be read: no limit is then known from it.
std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> lines;
    const fileio::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) return lines;
    LineEnd end;
    int error = 0;
    const bool read = read_lines(
        file.get(), kMaxLineBytes,
        [&lines](std::string_view line, uint64_t, bool overlong) {
            if (!overlong) lines.emplace_back(line);
        },
        end, error);
    if (!read) return {};
    if (end.torn && !end.torn_line.empty()) lines.push_back(end.torn_line);
    return lines;
}

// The quota of one cgroup v2 folder's cpu.max ("max 100000" or "QUOTA PERIOD"), in CPUs rounded
// up, or 0 for none.
int folder_quota(const std::string &folder) {
    const std::vector<std::string> lines = lines_of(folder + "/cpu.max");
    if (lines.empty()) return 0;
    std::istringstream in(lines.front());
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
    long long value = 0;
    std::istringstream number(quota);
    if (!(number >> value) || value <= 0) return 0;
    return static_cast<int>((value + period - 1) / period);
}

}  // namespace

int cgroup_cpu_limit(const std::string &root) {
    const std::filesystem::path base(root);
    const std::string hierarchy = (base / "sys/fs/cgroup").string();
    int lowest = 0;
    for (const std::string &line : lines_of((base / "proc/self/cgroup").string())) {
        if (line.compare(0, 3, "0::") != 0) continue;  // the v2 hierarchy
        // A parent's limit holds for its children too.
        std::string path = line.substr(3);
        for (;;) {
            const int quota = folder_quota(hierarchy + path);
            if (quota > 0 && (lowest == 0 || quota < lowest)) lowest = quota;
            if (path.empty() || path == "/") break;
            const size_t slash = path.find_last_of('/');
            path =
                slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
        }
    }
    return lowest;
}

int usable_cpus(const std::string &root) {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    const int quota = cgroup_cpu_limit(root);
    if (quota > 0 && (cpus == 0 || quota < cpus)) cpus = quota;
    if (cpus < 1) return 1;  // unknown
    return cpus > kMaxJobs ? kMaxJobs : cpus;
}

}  // namespace batch
