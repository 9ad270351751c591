// quorvex-verify's files, read and written with the tools' shared reader and saver (fileio/, whose
// own tests cover the saver): an --image that is no file fails at once, a failed --plain_output
// write ends the run with the verifier's message and exit code, and the output is private.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware_kit.h"
#include "verify_runs.h"

namespace {

using tool_runner::Bytes;
using verify_runs::VerifyWorkspace;

// The names in dir that are not in before.
std::vector<std::string> new_entries(const std::vector<std::string> &before,
                                     const std::filesystem::path &dir) {
    std::vector<std::string> added;
    for (const std::string &name : tool_runner::entries(dir)) {
        if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    }
    return added;
}

// A Unix-domain socket bound to path, closed when the scope ends (the name stays).
struct BoundSocket {
    explicit BoundSocket(const std::string &path) : fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~BoundSocket() {
        if (fd >= 0) close(fd);
    }
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;
    int fd;
    bool bound = false;
};

// A file size limit for the runs in one scope, with SIGXFSZ ignored so that a write past it
// fails with EFBIG as on a full disk; the runs inherit both.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_size_);
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved_size_;
        small.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_size_);
        std::signal(SIGXFSZ, saved_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return ok_; }

  private:
    struct rlimit saved_size_ {};
    void (*saved_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

// A FIFO with no writer, a directory and a socket are refused at once with exit 3: the reader
// opens without blocking and takes regular files only. (A verifier that opens the FIFO for
// reading the ordinary way waits for a writer for ever; the run is bounded by timeout(1), whose
// status 124 would say so.)
TEST(VerifierInputs, AnImageThatIsNoFileFailsAtOnceWithThree) {
    const char *timeout_binary = "/usr/bin/timeout";
    if (access(timeout_binary, X_OK) != 0) GTEST_SKIP() << "no " << timeout_binary;
    VerifyWorkspace space;
    ASSERT_EQ(mkfifo(space.file("image.fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(space.file("image.dir"));
    const BoundSocket socket_file(space.file("image.sock"));
    ASSERT_TRUE(socket_file.bound) << "cannot bind " << space.file("image.sock");

    struct NoFileCase {
        const char *name;
        const char *message;
    };
    for (const NoFileCase &c : {NoFileCase{"image.fifo", "not a regular file"},
                                NoFileCase{"image.dir", "not a regular file"},
                                NoFileCase{"image.sock", "No such device or address"}}) {
        SCOPED_TRACE(c.name);
        for (const bool keyed : {false, true}) {
            std::vector<std::string> args = {"20", QUORVEX_VERIFY_BINARY, "-m", space.file(c.name)};
            if (keyed) args.insert(args.end(), {"-e", space.file("fw.key")});
            const auto started = std::chrono::steady_clock::now();
            const tool_runner::RunResult run = space.run(timeout_binary, args);
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_LT(took, std::chrono::seconds(10));
            EXPECT_EQ(run.out, "");
        }
    }
}

// The firmware key is read by the same reader: a FIFO there fails at once too.
TEST(VerifierInputs, AFirmwareKeyThatIsAFifoFailsAtOnceWithThree) {
    const char *timeout_binary = "/usr/bin/timeout";
    if (access(timeout_binary, X_OK) != 0) GTEST_SKIP() << "no " << timeout_binary;
    VerifyWorkspace space;
    space.package(firmware_kit::seeded_firmware(20, 0x01000000, 1), "fw.sec");
    ASSERT_EQ(mkfifo(space.file("key.fifo").c_str(), 0600), 0);
    const tool_runner::RunResult run = space.run(
        timeout_binary,
        {"20", QUORVEX_VERIFY_BINARY, "-m", space.file("fw.sec"), "-e", space.file("key.fifo")});
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
}

class PlainOutput : public ::testing::Test {
  protected:
    static constexpr size_t kBody = 4096;

    void SetUp() override {
        plain_ = firmware_kit::seeded_firmware(kBody, 0x01000000, 11);
        space_.package(plain_, "fw.sec");
        tool_runner::write_file(space_.file("plain.bin"), old_plain_);
    }

    tool_runner::RunResult verify_to(const std::string &output) const {
        return space_.verify({"-m", space_.file("fw.sec"), "-e", space_.file("fw.key"), "-s",
                              verify_runs::test_data("test_only_rsa2048_pub.pem"), "-o", output});
    }

    VerifyWorkspace space_{21};
    Bytes plain_;
    const Bytes old_plain_ = Bytes(100, 0x11);
};

// A write that fails part-way (the file size limit, as a full disk would) leaves the old file
// as it was and nothing else: the temporary is removed.
TEST_F(PlainOutput, AFailedWriteRemovesItsTemporaryAndKeepsTheOldFile) {
    const auto before = tool_runner::entries(space_.path());
    tool_runner::RunResult run;
    {
        const FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok());
        run = verify_to(space_.file("plain.bin"));
    }
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    EXPECT_NE(run.err.find("failed to write file: \"" + space_.file("plain.bin") +
                           "\": " + std::strerror(EFBIG)),
              std::string::npos)
        << run.err;
    EXPECT_EQ(tool_runner::read_file(space_.file("plain.bin")), old_plain_);
    EXPECT_EQ(new_entries(before, space_.path()), std::vector<std::string>{});
}

// An existing plain firmware is replaced whole and made private, as a new one is.
TEST_F(PlainOutput, ReplacesAnExistingFileWholeWithModeSixHundred) {
    ASSERT_EQ(chmod(space_.file("plain.bin").c_str(), 0644), 0);
    const auto before = tool_runner::entries(space_.path());
    const tool_runner::RunResult run = verify_to(space_.file("plain.bin"));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(tool_runner::read_file(space_.file("plain.bin")), plain_);
    struct stat info {};
    ASSERT_EQ(stat(space_.file("plain.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(new_entries(before, space_.path()), std::vector<std::string>{});
}

}  // namespace
