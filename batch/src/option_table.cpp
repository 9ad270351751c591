#include "batch/option_table.h"

#include <sched.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <quorvex_version.h>

namespace batch {

namespace {

// The quota of one cgroup v2 folder's cpu.max ("max 100000" or "QUOTA PERIOD"), in CPUs rounded
// up, or 0 for none.
int cgroup_quota(const std::string &folder) {
    std::ifstream file(folder + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
    long long value = 0;
    std::istringstream in(quota);
    if (!(in >> value) || value <= 0) return 0;
    return static_cast<int>((value + period - 1) / period);
}

// The smallest quota on the way from this process's cgroup up to the root: a parent's limit
// holds for its children too.
int cgroup_cpus() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    int lowest = 0;
    while (std::getline(cgroups, line)) {
        if (line.compare(0, 3, "0::") != 0) continue;  // the v2 hierarchy
        std::string path = line.substr(3);
        for (;;) {
            const int quota = cgroup_quota("/sys/fs/cgroup" + path);
            if (quota > 0 && (lowest == 0 || quota < lowest)) lowest = quota;
            if (path.empty() || path == "/") break;
            const size_t slash = path.find_last_of('/');
            path =
                slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
        }
    }
    return lowest;
}

}  // namespace

int usable_cpus() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    const int quota = cgroup_cpus();
    if (quota > 0 && (cpus == 0 || quota < cpus)) cpus = quota;
    if (cpus < 1) return 1;  // unknown
    return cpus > kMaxJobs ? kMaxJobs : cpus;
}

int print_version() {
    std::cout << "quorvex-batch " QUORVEX_VERSION "\n";
    return 0;
}

void register_batch_options(cmdline::parser &parser) {
    const std::string none;
    parser.add_option<std::string>(
        "manifest", 'm', "CSV manifest: a device column and a public_key or firmware_key column",
        true, none);
    parser.add_option<std::string>(
        "ori_firmware", 'f',
        "path of firmware before encrypted and signed and with infoheader(48bytes)", true, none);
    parser.add_option<std::string>("signature_key", 's',
                                   "path of private_key to signature firmware, or a pkcs11: URI",
                                   true, none);
    parser.add_option<std::string>(
        "out_dir", 'o', "folder of the images (DEVICE.bin), created when missing", true, none);
    parser.add_option<int>("product_id", 'i', "product id to encrypt firmware", true, 0,
                           cmdline::make_range_reader(0, 65535));
    parser.add_option<std::string>("base_addr", 'a', "using custom base_addr, hex format", false,
                                   none);
    parser.add_option<int>("jobs", 'j', "worker threads, default the CPUs this process may use",
                           false, usable_cpus(), cmdline::make_range_reader(1, kMaxJobs));
    parser.add_option<std::string>("shard", 0, "I/N: only the rows whose index (from 0) mod N is I",
                                   false, none);
    parser.add_option<int>("token-sessions", 0,
                           "with a pkcs11: key, the sessions that sign at once (default --jobs, "
                           "and --jobs defaults to it when given)",
                           false, 0, cmdline::make_range_reader(1, kMaxTokenSessions));
    parser.add_option<int>("token-timeout", 0,
                           "seconds a failing or vanished token is tried again before the batch "
                           "stops (default 30)",
                           false, 30, cmdline::make_range_reader(1, 3600));
    parser.add_option<std::string>(
        "report", 'r',
        "JSON Lines report, default OUT_DIR/report.jsonl (report-I-of-N.jsonl with --shard)", false,
        none);
    parser.add_flag("resume", 0,
                    "skip devices whose last report line is ok for this release and whose image "
                    "still matches it");
    parser.add_flag("audit", 0,
                    "make no image: exit 0 only when every selected device has an ok line for "
                    "this release in the folder's reports and its image in place verifies as "
                    "the loader checks it");
    parser.add_option<std::string>(
        "prepare", 0,
        "two-step signing: make every image but its signature (OUT_DIR/DEVICE.bin.unsigned) and "
        "write a signing request per device to this JSON Lines file",
        false, none);
    parser.add_option<std::string>(
        "finish", 0,
        "two-step signing: put each device's signature from this JSON Lines file into its "
        "unsigned image, checked, and name the image",
        false, none);
    parser.add_flag("json", 0,
                    "with --audit: print the devices it lists and its counts as one JSON object");
    parser.add_flag("version", 0, "print the version and exit");
    parser.add_flag("help", 0, "print this message");
}

}  // namespace batch
