// The tool under faults of its surroundings: full disks, paths blocked by files, directories
// where files belong, inputs that vanish or come up short while being read, and a process
// killed while it writes a large image. Every failure must be clean: the run's message and exit
// code, no partial output, an existing output file left as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ecies_reference.h"
#include "firmware_kit.h"
#include "tool_runner.h"
#include "workspace.h"

namespace {

namespace fs = std::filesystem;
using tool_runner::Bytes;
using namespace std::chrono_literals;

constexpr int kExitRefused = 255;     // -1
constexpr int kExitLoadFailed = 254;  // -2
constexpr size_t kBodyBytes = 1000;
constexpr size_t kLargeBodyBytes = 1048448;  // the largest body the image format takes
constexpr size_t kSecureHeaderBytes = 904;
constexpr size_t kSignedHeaderBytes = 648;
constexpr size_t kSignatureBytes = 256;

const std::string kData = QUORVEX_TEST_DATA;

Bytes firmware_key() {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
    return key;
}

Bytes random_numbers() {
    Bytes numbers(32);
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint8_t>(0x40 + 3 * i);
    return numbers;
}

// body_len bytes of a fixed pattern, then an information header with the tag D, G.
Bytes plain_firmware(size_t body_len) {
    return firmware_kit::plain_firmware(firmware_kit::seeded_bytes(body_len, 0x12345678));
}

// A workspace with a complete, valid set of inputs and an old output file in place.
struct FaultWorkspace : workspace::Workspace {
    std::map<std::string, std::string> options;
    Bytes old_output{'o', 'l', 'd', ' ', 'i', 'm', 'a', 'g', 'e'};
    int file_size_limit_blocks = 0;  // 0: none; else the shell's ulimit -f for the run

    explicit FaultWorkspace(size_t body_len = kBodyBytes) {
        write("fk.bin", firmware_key());
        write("fw.bin", plain_firmware(body_len));
        write("out.bin", old_output);
        options = {{"firmware_key", file("fk.bin")},
                   {"signature_key", kData + "/test_only_rsa2048_pkcs1.der"},
                   {"signature_pub_key", kData + "/test_only_rsa2048_pub.pem"},
                   {"ori_firmware", file("fw.bin")},
                   {"output", file("out.bin")},
                   {"product_id", "4660"}};
    }

    std::vector<std::string> args() const {
        std::vector<std::string> list;
        for (const auto &[name, value] : options) list.push_back("--" + name + "=" + value);
        return list;
    }
};

// Runs the tool in the workspace under a time limit, so that a tool blocked on a FIFO fails
// the test instead of hanging it (timeout's own status 124 or 137 then shows up). Honours
// QUORVEX_TOOL_PREFIX as tool_runner does, so that memcheck covers these runs too.
tool_runner::RunResult run_tool(const FaultWorkspace &ws) {
    std::vector<std::string> args{"-s", "KILL", "120"};
    if (ws.file_size_limit_blocks > 0) {
        // With SIGXFSZ ignored, writing past the limit fails with EFBIG like a full disk would,
        // on a regular file, so the write-then-rename path is the one that meets the fault.
        args.insert(args.end(), {"/bin/sh", "-c",
                                 "trap '' XFSZ; ulimit -f " +
                                     std::to_string(ws.file_size_limit_blocks) + "; exec \"$@\"",
                                 "sh"});
    }
    if (const char *prefix = std::getenv("QUORVEX_TOOL_PREFIX")) {
        std::istringstream words(prefix);
        for (std::string word; words >> word;) args.push_back(word);
    }
    args.push_back(QUORVEX_BINARY);
    for (const std::string &arg : ws.args()) args.push_back(arg);
    return ws.run("/usr/bin/timeout", args);
}

// Every path below root except the log directory, with the size of each file.
std::map<std::string, uintmax_t> tree(const fs::path &root) {
    std::map<std::string, uintmax_t> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative == "log_quorvex") {
            it.disable_recursion_pending();
            continue;
        }
        found[relative] = it->is_regular_file() ? it->file_size() : 0;
    }
    return found;
}

// Opens a FIFO for writing as soon as the tool opens it for reading, writes a few bytes (fewer
// than any input needs) and closes it: the input vanished, or came up short, under the tool.
// Gives up when stopped or after a deadline, so it never hangs the test.
class FifoFeeder {
  public:
    FifoFeeder(std::string path, Bytes bytes)
        : path_(std::move(path)), bytes_(std::move(bytes)), thread_([this] { feed(); }) {}
    ~FifoFeeder() {
        stop_ = true;
        thread_.join();
    }

  private:
    void feed() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t ignored = write(fd, bytes_.data(), bytes_.size());
                (void)ignored;  // the tool may have closed its end already
                close(fd);
                return;
            }
            std::this_thread::sleep_for(1ms);  // ENXIO: no reader yet
        }
    }

    std::string path_;
    Bytes bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A file whose size, taken from its end, is larger than what reading it yields: sysfs attributes
// report a full page and return a few bytes. The empty text when the machine has none.
std::string short_reading_file() {
    for (const char *candidate :
         {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
          "/sys/power/state"}) {
        const int fd = open(candidate, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const off_t end = lseek(fd, 0, SEEK_END);
        char buffer[8192];
        ssize_t got = -1;
        if (end >= 64 && lseek(fd, 0, SEEK_SET) == 0) got = read(fd, buffer, sizeof buffer);
        close(fd);
        if (got >= 0 && got < end) return candidate;
    }
    return "";
}

enum class Output { unchanged, complete_image };

struct FaultCase {
    const char *name;
    std::function<void(FaultWorkspace &)> arrange;
    int exit_code;
    std::vector<std::string> messages;  // in the ERROR log, in this order
    Output output;
    std::string fifo_option;  // an option whose path becomes a FIFO the test feeds
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

void block_with_file(FaultWorkspace &ws) { ws.write_text("blocker", "x"); }

const FaultCase kCases[] = {
    {"output_on_full_disk",
     [](FaultWorkspace &ws) { ws.options["output"] = "/dev/full"; },
     kExitRefused,
     {"failed to write file: /dev/full", "SaveSecureFirmwareAs failed!"},
     Output::unchanged,
     ""},
    {"output_over_file_size_limit",
     [](FaultWorkspace &ws) {
         ws.write("fw.bin", plain_firmware(300000));
         ws.file_size_limit_blocks = 128;  // 64 or 128 KiB, by the shell's block size
     },
     kExitRefused,
     {"failed to write file: ", "out.bin", "SaveSecureFirmwareAs failed!"},
     Output::unchanged,
     ""},
    {"random_output_on_full_disk",
     [](FaultWorkspace &ws) { ws.options["random_output"] = "/dev/full"; },
     kExitRefused,
     {"failed to write file: /dev/full", "SaveRandomAs failed!"},
     Output::complete_image,
     ""},
    {"output_directory_is_a_file",
     [](FaultWorkspace &ws) {
         block_with_file(ws);
         ws.options["output"] = ws.file("blocker/out.bin");
     },
     kExitRefused,
     {"failed to open file: ", "blocker/out.bin", "SaveSecureFirmwareAs failed!"},
     Output::unchanged,
     ""},
    {"output_directory_below_a_file",
     [](FaultWorkspace &ws) {
         block_with_file(ws);
         ws.options["output"] = ws.file("blocker/sub/out.bin");
     },
     kExitRefused,
     {"creating path : ", "blocker/subfailed!"},
     Output::unchanged,
     ""},
    {"random_output_directory_is_a_file",
     [](FaultWorkspace &ws) {
         block_with_file(ws);
         ws.options["random_output"] = ws.file("blocker/random.bin");
     },
     kExitRefused,
     {"failed to open file: ", "blocker/random.bin", "SaveRandomAs failed!"},
     Output::complete_image,
     ""},
    {"output_is_a_directory",
     [](FaultWorkspace &ws) {
         fs::create_directory(ws.file("taken"));
         ws.options["output"] = ws.file("taken");
     },
     kExitRefused,
     {"failed to open file: ", "SaveSecureFirmwareAs failed!"},
     Output::unchanged,
     ""},
    {"firmware_key_is_a_directory",
     [](FaultWorkspace &ws) { ws.options["firmware_key"] = ws.path().string(); },
     kExitLoadFailed,
     {"open firmware key file failed!", "LoadFirmwareKey failed!"},
     Output::unchanged,
     ""},
    {"rand_number_is_a_directory",
     [](FaultWorkspace &ws) { ws.options["rand_number"] = ws.path().string(); },
     kExitLoadFailed,
     {"open random numbers file failed!", "Load rand_number failed!"},
     Output::unchanged,
     ""},
    {"signature_key_is_a_directory",
     [](FaultWorkspace &ws) { ws.options["signature_key"] = ws.path().string(); },
     kExitLoadFailed,
     {"sign_key_path open failed!", "LoadSignatureKeyPair failed!"},
     Output::unchanged,
     ""},
    {"ori_firmware_is_a_directory",
     [](FaultWorkspace &ws) { ws.options["ori_firmware"] = ws.path().string(); },
     kExitRefused,
     {"open firmware file failed!", "ori_firmware file wrong format!"},
     Output::unchanged,
     ""},
    // A device is no input file, not even one that reads as empty.
    {"signature_pub_key_is_a_device",
     [](FaultWorkspace &ws) { ws.options["signature_pub_key"] = "/dev/null"; },
     kExitLoadFailed,
     {"sign_pub_key_path open failed!", "LoadSignatureKeyPair failed!"},
     Output::unchanged,
     ""},
    {"ori_firmware_is_a_device",
     [](FaultWorkspace &ws) { ws.options["ori_firmware"] = "/dev/zero"; },
     kExitRefused,
     {"open firmware file failed!", "ori_firmware file wrong format!"},
     Output::unchanged,
     ""},
    // FIFOs: the path exists when checked, and what the tool then opens ends after a few bytes.
    {"firmware_key_vanishes",
     nullptr,
     kExitLoadFailed,
     {"LoadFirmwareKey failed!"},
     Output::unchanged,
     "firmware_key"},
    {"rand_number_vanishes",
     nullptr,
     kExitLoadFailed,
     {"Load rand_number failed!"},
     Output::unchanged,
     "rand_number"},
    {"signature_key_vanishes",
     nullptr,
     kExitLoadFailed,
     {"LoadSignatureKeyPair failed!"},
     Output::unchanged,
     "signature_key"},
    {"signature_pub_key_vanishes",
     nullptr,
     kExitLoadFailed,
     {"LoadSignatureKeyPair failed!"},
     Output::unchanged,
     "signature_pub_key"},
    {"ori_firmware_vanishes",
     nullptr,
     kExitRefused,
     {"ori_firmware file wrong format!"},
     Output::unchanged,
     "ori_firmware"},
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {
  protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // the FIFO's reader may be gone
};

// Runs one fault and checks the clean-failure properties common to all of them.
void expect_clean_failure(const FaultCase &c, FaultWorkspace &ws) {
    std::unique_ptr<FifoFeeder> feeder;
    if (!c.fifo_option.empty()) {
        const std::string fifo = ws.file("input.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ws.options[c.fifo_option] = fifo;
        feeder = std::make_unique<FifoFeeder>(fifo, Bytes(10, 0x44));
    }
    const auto before = tree(ws.path());
    const auto result = run_tool(ws);
    feeder.reset();

    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    const std::string errors = tool_runner::read_log(ws.path(), "ERROR");
    size_t at = 0;
    for (const std::string &message : c.messages) {
        at = errors.find(message, at);
        ASSERT_NE(at, std::string::npos) << "missing \"" << message << "\" in order in:\n"
                                         << errors;
    }
    EXPECT_NE(result.err.find(c.messages.back()), std::string::npos) << result.err;

    const auto after = tree(ws.path());
    const std::string output = ws.file("out.bin");
    if (c.output == Output::unchanged) {
        EXPECT_EQ(tool_runner::read_file(output), ws.old_output);
        EXPECT_EQ(after, before) << "a failed run left files behind";
    } else {
        EXPECT_EQ(tool_runner::read_file(output).size(), kBodyBytes + kSecureHeaderBytes);
        EXPECT_EQ(after.size(), before.size()) << "a failed run left files behind";
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full was replaced";
}

TEST_P(FaultTest, FailsCleanly) {
    FaultWorkspace ws;
    if (GetParam().arrange) GetParam().arrange(ws);
    expect_clean_failure(GetParam(), ws);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Inputs whose size, taken from their end, promises more bytes than reading delivers.
TEST(ShortReadTest, InputsThatComeUpShortAreRefused) {
    const std::string short_file = short_reading_file();
    if (short_file.empty()) GTEST_SKIP() << "no file here reports more bytes than it reads";
    const FaultCase cases[] = {
        {"firmware",
         nullptr,
         kExitRefused,
         {"ori_firmware file wrong format!"},
         Output::unchanged,
         ""},
        {"signature_key",
         nullptr,
         kExitLoadFailed,
         {"LoadSignatureKeyPair failed!"},
         Output::unchanged,
         ""},
    };
    const char *options[] = {"ori_firmware", "signature_key"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].name);
        FaultWorkspace ws;
        ws.options[options[i]] = short_file;
        expect_clean_failure(cases[i], ws);
    }
}

// Starts the tool detached from the test's streams and returns its process id.
pid_t spawn_tool(const FaultWorkspace &ws) {
    std::vector<std::string> text{QUORVEX_BINARY};
    for (const std::string &arg : ws.args()) text.push_back(arg);
    std::vector<char *> argv;
    for (std::string &arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string dir = ws.path().string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || chdir(dir.c_str()) != 0 || dup2(null_fd, 0) < 0 ||
            dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Whether found is a complete image from the same inputs as good: equal but for the signature,
// which verifies under the key record the image carries.
::testing::AssertionResult complete_image_like(const Bytes &found, const Bytes &good) {
    if (found.size() != good.size())
        return ::testing::AssertionFailure()
               << "truncated or foreign output of " << found.size() << " bytes";
    if (!std::equal(found.begin(), found.end() - kSignatureBytes, good.begin()))
        return ::testing::AssertionFailure() << "differs from a good image outside the signature";
    const uint8_t *header = found.data() + found.size() - kSecureHeaderBytes;
    if (!quorvex_test::pss_verifies(header + 128, header + 384, found.data(),
                                    found.size() - kSecureHeaderBytes + kSignedHeaderBytes,
                                    found.data() + found.size() - kSignatureBytes))
        return ::testing::AssertionFailure() << "the signature does not verify";
    return ::testing::AssertionSuccess();
}

// SIGKILL at random moments while a 1,048,448-byte body is packaged, half the time over an
// existing file: the output is then nothing, the old file or a complete new image, never a
// truncated one.
TEST(KillTest, KilledRunLeavesNothingOrACompleteFile) {
    FaultWorkspace ws(kLargeBodyBytes);
    ws.write("rand.bin", random_numbers());
    ws.options["rand_number"] = ws.file("rand.bin");
    ws.options["output"] = ws.file("good.img");
    // The run time as the kills see it: spawn to exit, the fastest of three runs.
    auto run_time = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = spawn_tool(ws);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        run_time = std::min(run_time, std::chrono::steady_clock::now() - started);
    }
    const Bytes good = ws.read("good.img");
    ASSERT_EQ(good.size(), kLargeBodyBytes + kSecureHeaderBytes);

    const std::string output = ws.file("out.img");
    ws.options["output"] = output;
    const Bytes old_file(5000, 0x5A);
    std::mt19937 rng(20241230);
    long long span = std::chrono::duration_cast<std::chrono::microseconds>(run_time).count();
    std::map<std::string, int> outcomes;
    std::set<std::string> leftovers;
    int killed = 0;
    int rounds = 0;
    // 50 rounds, and more (up to 200) while fewer than 10 runs were killed in flight: a machine
    // whose load drops after the timing runs finishes them sooner than measured.
    for (int round = 0; round < 200 && (round < 50 || killed < 10); ++round) {
        ++rounds;
        const bool had_old = round % 2 == 1;
        std::error_code ignored;
        fs::remove(output, ignored);
        if (had_old) tool_runner::write_file(output, old_file);

        // A quarter of the kills anywhere in the run and a little past it, the rest late in
        // it, while the image is written.
        using Delay = std::uniform_int_distribution<long long>;
        const long long delay =
            round % 4 == 0 ? Delay(0, span * 11 / 10)(rng) : Delay(span * 6 / 10, span)(rng);
        const pid_t pid = spawn_tool(ws);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            ++killed;
        } else if (delay > 0 && delay < span) {
            span = delay;  // this run was done sooner: aim the next kills within that time
        }

        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) +
                     " us");
        if (!fs::exists(output)) {
            EXPECT_FALSE(had_old) << "the old file was destroyed";
            ++outcomes["nothing"];
        } else {
            const Bytes found = tool_runner::read_file(output);
            if (had_old && found == old_file) {
                ++outcomes["old file"];
            } else {
                EXPECT_TRUE(complete_image_like(found, good));
                ++outcomes["new image"];
            }
        }
        for (const auto &entry : fs::directory_iterator(ws.path())) {
            const std::string name = entry.path().filename().string();
            // A killed run may leave its hidden temporary, never a file under the output's name.
            EXPECT_NE(name.rfind("out.img.", 0), 0u) << name;
            if (name.rfind(".out.img.", 0) == 0) {
                leftovers.insert(name);
                fs::remove(entry.path(), ignored);
            }
        }
    }
    std::cout << "[ KILLS    ] " << killed << " of " << rounds << " runs killed; outcomes:";
    for (const auto &[what, count] : outcomes) std::cout << " " << what << " " << count << ";";
    std::cout << " leftover temporaries: " << leftovers.size();
    if (!leftovers.empty()) std::cout << " (e.g. " << *leftovers.begin() << ")";
    std::cout << "\n";
    EXPECT_GE(killed, 10) << "too few runs were killed in flight to show anything";
}

// Several runs writing the same output at once: whichever finishes last wins, and the file is
// always one complete image, with no temporary left behind.
TEST(ConcurrencyTest, RunsSharingAnOutputLeaveOneCompleteImage) {
    FaultWorkspace ws(200000);
    ws.write("rand.bin", random_numbers());
    ws.options["rand_number"] = ws.file("rand.bin");
    ws.options["output"] = ws.file("good.img");
    ASSERT_EQ(run_tool(ws).exit_code, 0);
    const Bytes good = ws.read("good.img");

    ws.options["output"] = ws.file("shared.img");
    std::vector<pid_t> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(spawn_tool(ws));
    for (const pid_t pid : runs) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(complete_image_like(ws.read("shared.img"), good));
    for (const auto &entry : fs::directory_iterator(ws.path()))
        EXPECT_EQ(entry.path().filename().string().find("shared.img."), std::string::npos)
            << entry.path();
}

// An output path that is a symbolic link to a file not there yet: opening the path for writing
// would create the link's target, and the link stays a link.
TEST(OutputPathTest, DanglingSymbolicLinkIsWrittenThrough) {
    FaultWorkspace ws;
    fs::create_directory(ws.file("images"));
    fs::create_symlink("images/new.img", ws.file("link.img"));
    ws.options["output"] = ws.file("link.img");
    const auto result = run_tool(ws);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(ws.file("link.img"))) << "the link was replaced by a file";
    ASSERT_TRUE(fs::exists(ws.file("images/new.img"))) << "the link's target was not created";
    EXPECT_EQ(ws.read("images/new.img").size(), kBodyBytes + kSecureHeaderBytes);
}

}  // namespace
