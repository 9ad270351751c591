// A one-node Slurm cluster of a test's own, in a temporary folder: munged with its own key and
// socket, slurmctld and slurmd on loopback ports of their own, every state, spool, pid and log
// file in the folder. Every daemon is stopped by its process id when the cluster goes, also
// when the test fails; the jobs are cancelled first. Needs root and Debian's slurm-wlm and munge.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

namespace slurm_cluster {

const std::string kMunged = "/usr/sbin/munged";
const std::string kMungekey = "/usr/sbin/mungekey";
const std::string kMunge = "/usr/bin/munge";
const std::string kSlurmctld = "/usr/sbin/slurmctld";
const std::string kSlurmd = "/usr/sbin/slurmd";
const std::string kSbatch = "/usr/bin/sbatch";
const std::string kScontrol = "/usr/bin/scontrol";
const std::string kSinfo = "/usr/bin/sinfo";
const std::string kSqueue = "/usr/bin/squeue";
const std::string kScancel = "/usr/bin/scancel";

// Why the cluster cannot run here, or empty when it can.
inline std::string why_not() {
    if (geteuid() != 0) return "not root: slurmd runs the jobs and munged's key is root's";
    for (const std::string &program : {kMunged, kMungekey, kMunge, kSlurmctld, kSlurmd, kSbatch,
                                       kScontrol, kSinfo, kSqueue, kScancel}) {
        if (access(program.c_str(), X_OK) != 0)
            return program +
                   " is missing (Debian's slurm-wlm and munge, which scripts/setup installs)";
    }
    return "";
}

// Calls done every 50 ms until it says true or the time is up; whether it did.
inline bool poll_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Two distinct free TCP ports on 127.0.0.1, as the kernel hands them out.
inline std::vector<int> free_ports(size_t count) {
    std::vector<int> sockets, ports;
    for (size_t i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("no free loopback port");
        sockets.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    for (int fd : sockets) close(fd);
    return ports;
}

// The host's short name: slurmctld runs only on a host that SlurmctldHost names.
inline std::string short_host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    const std::string full = name;
    return full.substr(0, full.find('.'));
}

class Cluster {
  public:
    static constexpr const char *kNode = "node0";
    static constexpr int kNodeCpus = 8;  // slurmd takes the configuration, not the hardware

    Cluster() {
        try {
            start();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Cluster() { stop(); }
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    // A Slurm client (sbatch, scontrol, ...) run against this cluster.
    tool_runner::RunResult client(const std::string &program, const std::vector<std::string> &args,
                                  tool_runner::RunOptions options = {}) const {
        options.set_env.push_back(environment());
        return tool_runner::run(program, args, options);
    }
    // What a client needs to find the cluster; munge's socket is in the configuration.
    std::pair<std::string, std::string> environment() const { return {"SLURM_CONF", conf()}; }

    // The daemons' logs, for a failing test's message.
    std::string logs() const {
        std::string text;
        for (const char *name : {"log/slurmctld.log", "log/slurmd.log"}) {
            std::error_code error;
            if (tool_runner::fs::exists(dir_.file(name), error))
                text += std::string("== ") + name + "\n" + tool_runner::read_text(dir_.file(name));
        }
        return text;
    }

  private:
    std::string conf() const { return dir_.file("slurm.conf"); }
    std::string socket() const { return dir_.file("run/munge.socket"); }

    void start() {
        // munged wants every folder above its socket open to all, and its key's folder to none.
        tool_runner::fs::permissions(dir_.path(), tool_runner::fs::perms(0755));
        for (const char *name : {"run", "munge", "state", "spool", "log"})
            tool_runner::fs::create_directories(dir_.file(name));
        tool_runner::fs::permissions(dir_.file("munge"), tool_runner::fs::perms(0700));
        const std::string key = dir_.file("munge/munge.key");
        if (tool_runner::run(kMungekey, {"--create", "--keyfile=" + key}).exit_code != 0)
            throw std::runtime_error("mungekey could not make a key");
        pids_.push_back(
            daemon(kMunged, {"--foreground", "--socket=" + socket(), "--key-file=" + key,
                             "--pid-file=" + dir_.file("run/munged.pid"),
                             "--log-file=" + dir_.file("munge/munged.log"),
                             "--seed-file=" + dir_.file("munge/munged.seed")}));
        wait_for("munged", [&] {
            return tool_runner::run(kMunge, {"-n", "-S", socket()}).exit_code == 0;
        });

        write_configuration();
        pids_.push_back(daemon(kSlurmctld, {"-D", "-f", conf()}));
        wait_for("slurmctld", [&] { return client(kScontrol, {"ping"}).exit_code == 0; });
        pids_.push_back(daemon(kSlurmd, {"-D", "-f", conf(), "-N", kNode}));
        wait_for("slurmd", [&] { return client(kSinfo, {"-h", "-o", "%T"}).out == "idle\n"; });
    }

    // A daemon in the foreground, as the test's child, ended also when the test dies.
    pid_t daemon(const std::string &program, const std::vector<std::string> &args) const {
        tool_runner::RunOptions options;
        options.set_env = {environment()};
        tool_runner::ChildSetup setup;
        setup.end_with_test = true;
        return tool_runner::start(program, args, options, setup);
    }

    void write_configuration() const {
        const std::vector<int> ports = free_ports(2);
        const std::string host = short_host_name();
        const std::string text =
            "ClusterName=quorvex-test\n"
            "SlurmctldHost=" +
            host +
            "(127.0.0.1)\n"
            "SlurmctldPort=" +
            std::to_string(ports[0]) +
            "\n"
            "SlurmdPort=" +
            std::to_string(ports[1]) +
            "\n"
            "SlurmUser=root\nSlurmdUser=root\n"
            "AuthType=auth/munge\nCredType=cred/munge\n"
            "AuthInfo=socket=" +
            socket() +
            "\n"
            "StateSaveLocation=" +
            dir_.file("state") +
            "\n"
            "SlurmdSpoolDir=" +
            dir_.file("spool") +
            "\n"
            "SlurmctldPidFile=" +
            dir_.file("run/slurmctld.pid") +
            "\n"
            "SlurmdPidFile=" +
            dir_.file("run/slurmd.pid") +
            "\n"
            "SlurmctldLogFile=" +
            dir_.file("log/slurmctld.log") +
            "\n"
            "SlurmdLogFile=" +
            dir_.file("log/slurmd.log") +
            "\n"
            "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
            "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
            "SchedulerType=sched/builtin\nMpiDefault=none\n"
            "JobAcctGatherType=jobacct_gather/none\n"
            "AccountingStorageType=accounting_storage/none\n"
            "ReturnToService=2\nKillWait=5\n"
            "SlurmdParameters=config_overrides\n"
            "NodeName=" +
            std::string(kNode) + " NodeAddr=127.0.0.1 NodeHostname=" + host +
            " CPUs=" + std::to_string(kNodeCpus) +
            " RealMemory=1000 State=UNKNOWN\n"
            "PartitionName=batch Nodes=" +
            kNode + " Default=YES MaxTime=INFINITE State=UP\n";
        tool_runner::write_text(conf(), text);
    }

    void wait_for(const std::string &daemon, const std::function<bool()> &ready) const {
        if (!poll_until(ready, std::chrono::seconds(20)))
            throw std::runtime_error(daemon + " did not come up in 20 s\n" + logs());
    }

    // The jobs first (their processes are slurmd's children's), then the daemons, last started
    // first: SIGTERM, then SIGKILL for one that does not stop in time.
    void stop() {
        if (pids_.size() == 3) {
            client(kScancel, {"--partition=batch"});
            poll_until([&] { return client(kSqueue, {"-h"}).out.empty() && !steps_running(); },
                       std::chrono::seconds(20));
        }
        for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
            kill(*pid, SIGTERM);
            int status = 0;
            if (!poll_until([&] { return waitpid(*pid, &status, WNOHANG) == *pid; },
                            std::chrono::seconds(10))) {
                kill(*pid, SIGKILL);
                waitpid(*pid, &status, 0);
            }
        }
        pids_.clear();
    }

    // Whether a slurmstepd still has its socket (NODE_JOB.STEP) in the spool folder.
    bool steps_running() const {
        for (const auto &entry : tool_runner::fs::directory_iterator(dir_.file("spool"))) {
            if (entry.path().filename().string().rfind(std::string(kNode) + "_", 0) == 0)
                return true;
        }
        return false;
    }

    tool_runner::TempDir dir_;
    std::vector<pid_t> pids_;
};

}  // namespace slurm_cluster
