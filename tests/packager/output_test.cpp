// SaveSecureFirmwareAs and SaveRandomAs: whole files or nothing, existing files replaced only
// once the new one is complete, devices written in place, the random numbers private.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <packager/firmware_packager.h>

#include "firmware_kit.h"
#include "log_capture.h"
#include "tool_runner.h"

namespace {

using tool_runner::Bytes;
using tool_runner::TempDir;

// A packager holding a loaded plain firmware of body_length bytes; the secure image it writes
// is the (still unencrypted) output buffer's first body_len bytes and the secure header.
struct Loaded {
    TempDir dir;
    FirmwarePackager packager;

    explicit Loaded(uint32_t body_length) {
        tool_runner::write_file(dir.file("plain"),
                                firmware_kit::filled_firmware(body_length, 0x33, 0x33333333));
        // A gtest ASSERT cannot be used in a constructor, as it returns a value-less statement
        // from a function, so a failed load throws. The test then stops before it uses a
        // half-loaded packager.
        if (!packager.SetProductId(0x4321) || !packager.LoadFirmware(dir.file("plain")))
            throw std::runtime_error("cannot load the plain firmware");
    }

    // Built from the packager's current buffers, so compare it before anything changes them. A
    // body of 40 bytes gives 40 + 904 = 944 bytes.
    Bytes expected_image() const {
        Bytes image(packager.output_data().begin(),
                    packager.output_data().begin() + packager.output_len());
        image.insert(image.end(), packager.secure_header().begin(), packager.secure_header().end());
        return image;
    }
};

// Follows symbolic links. A path that cannot be examined gives 0, which matches none of the modes
// expected below.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The mask can only be read here by setting it, so it is 0 for a moment and put back at once. It
// belongs to the whole process: a file another thread created in between would get wider
// permissions.
mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST(SaveSecureFirmwareAs, WritesTheCiphertextThenTheSecureHeader) {
    Loaded loaded(40);
    const std::string path = loaded.dir.file("image.bin");
    ASSERT_TRUE(loaded.packager.SaveSecureFirmwareAs(path));
    const Bytes image = tool_runner::read_file(path);
    EXPECT_EQ(image.size(), 40u + 904u);
    EXPECT_EQ(image, loaded.expected_image());
    // Masking with 07777 drops the file type bits. Under a umask of 022 a new file has 0644, under
    // 077 it has 0600.
    EXPECT_EQ(mode_of(path) & 07777, 0644 & ~current_umask());
    // The full listing also shows that no temporary file is left beside the image.
    EXPECT_EQ(tool_runner::entries(loaded.dir.path()),
              (std::vector<std::string>{"image.bin", "plain"}));
}

TEST(SaveSecureFirmwareAs, ReplacesABiggerFileWholeAndKeepsItsMode) {
    Loaded loaded(8);
    const std::string path = loaded.dir.file("image.bin");
    // Longer than the new image of 8 + 904 = 912 bytes, so a write over the old contents without
    // truncation would leave a tail.
    tool_runner::write_file(path, Bytes(5000, 0xEE));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(loaded.packager.SaveSecureFirmwareAs(path));
    EXPECT_EQ(tool_runner::read_file(path), loaded.expected_image());
    EXPECT_EQ(mode_of(path) & 07777, 0640u);
}

TEST(SaveSecureFirmwareAs, WritesThroughASymbolicLink) {
    Loaded loaded(8);
    const std::string target = loaded.dir.file("target.bin");
    const std::string link = loaded.dir.file("link.bin");
    tool_runner::write_file(target, Bytes(3, 1));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(loaded.packager.SaveSecureFirmwareAs(link));
    struct stat st;
    // lstat looks at the link itself; stat would follow it and hide a link replaced by a regular
    // file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tool_runner::read_file(target), loaded.expected_image());
}

// Paths that opening for writing handles in its own way: a link to a pipe (as /dev/stdout is)
// is written in place, a loop of links is refused, and a name too long for the usual hidden
// temporary still saves.
TEST(SaveSecureFirmwareAs, HandlesPathsAsOpeningThemWould) {
    Loaded loaded(8);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // The image is 912 bytes, which fits in the pipe's buffer, so the save can finish although
    // nobody reads until it returns.
    ASSERT_TRUE(
        loaded.packager.SaveSecureFirmwareAs("/proc/self/fd/" + std::to_string(pipe_ends[1])));
    // With the last write end closed, a read from an empty pipe returns 0 instead of blocking the
    // test forever.
    close(pipe_ends[1]);
    Bytes through_pipe(2000);
    const ssize_t got = read(pipe_ends[0], through_pipe.data(), through_pipe.size());
    close(pipe_ends[0]);
    // A failed read returns -1, which must not be cast to a huge size; it becomes an empty result
    // and fails the comparison.
    through_pipe.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(through_pipe, loaded.expected_image());

    const std::string loop = loaded.dir.file("loop");
    // The relative target is resolved in the link's own directory, so the link points to itself.
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    {
        LogCapture log;
        EXPECT_FALSE(loaded.packager.SaveSecureFirmwareAs(loop));
        EXPECT_EQ(log.messages(google::GLOG_ERROR),
                  std::vector<std::string>{"failed to open file: " + loop});
    }
    struct stat st;
    ASSERT_EQ(lstat(loop.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";

    // Linux file systems usually allow 255 bytes in a name, so 250 is valid but leaves only 5 for
    // anything a temporary name would add.
    const std::string long_name = std::string(250, 'n');
    ASSERT_TRUE(loaded.packager.SaveSecureFirmwareAs(loaded.dir.file(long_name)));
    EXPECT_EQ(tool_runner::read_file(loaded.dir.file(long_name)), loaded.expected_image());
    EXPECT_EQ(tool_runner::entries(loaded.dir.path()),
              (std::vector<std::string>{"loop", long_name, "plain"}));
}

TEST(SaveSecureFirmwareAs, ReportsPathsThatCannotBeCreated) {
    Loaded loaded(8);
    // The first path lacks its parent directories; the second is the directory itself, which
    // cannot be opened for writing.
    for (const std::string &path :
         {loaded.dir.file("no/such/dir/image.bin"), loaded.dir.file(".")}) {
        SCOPED_TRACE(path);
        LogCapture log;
        EXPECT_FALSE(loaded.packager.SaveSecureFirmwareAs(path));
        EXPECT_EQ(log.messages(google::GLOG_ERROR),
                  std::vector<std::string>{"failed to open file: " + path});
    }
    EXPECT_EQ(tool_runner::entries(loaded.dir.path()), std::vector<std::string>{"plain"});
}

// A write that fails part-way (here: the file size limit, as a full disk would) leaves the old
// file untouched and no temporary behind.
TEST(SaveSecureFirmwareAs, AFailedWriteKeepsTheOldFile) {
    // The image is 4096 + 904 = 5000 bytes, well past the limit of 1000 set below, while the old
    // file's 100 bytes fit under it.
    Loaded loaded(4096);
    const std::string path = loaded.dir.file("image.bin");
    const Bytes old_contents(100, 0x11);
    tool_runner::write_file(path, old_contents);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 1000;
    // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the write fails with EFBIG instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture log;
    // The result is checked only after the limit and then the handler are restored, as both affect
    // the whole process, including any file the test run itself writes.
    const bool ok = loaded.packager.SaveSecureFirmwareAs(path);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(
        log.messages(google::GLOG_ERROR),
        std::vector<std::string>{"failed to write file: " + path + ": " + std::strerror(EFBIG)});
    EXPECT_EQ(tool_runner::read_file(path), old_contents);
    EXPECT_EQ(tool_runner::entries(loaded.dir.path()),
              (std::vector<std::string>{"image.bin", "plain"}));
}

TEST(SaveSecureFirmwareAs, WritesDevicesInPlaceAndReportsTheirErrors) {
    struct stat st;
    // Each write to this character device fails with ENOSPC, as on a full disk.
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
    Loaded loaded(8);
    LogCapture log;
    EXPECT_FALSE(loaded.packager.SaveSecureFirmwareAs("/dev/full"));
    EXPECT_EQ(log.messages(google::GLOG_ERROR),
              std::vector<std::string>{std::string("failed to write file: /dev/full: ") +
                                       std::strerror(ENOSPC)});
    // Replacing the path by a renamed temporary would have left a regular file here.
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    EXPECT_TRUE(loaded.packager.SaveSecureFirmwareAs("/dev/null"));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(SaveRandomAs, WritesTheNumbersPrivately) {
    Loaded loaded(8);
    const std::string path = loaded.dir.file("random.bin");
    // Twice the 32 bytes saved, so leftover old contents would show.
    tool_runner::write_file(path, Bytes(64, 0));
    // Readable by others beforehand: the save must narrow the mode to 0600, where the secure image
    // keeps the mode it finds.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(loaded.packager.SaveRandomAs(path));
    EXPECT_EQ(tool_runner::read_file(path),
              Bytes(loaded.packager.rand_number().begin(), loaded.packager.rand_number().end()));
    EXPECT_EQ(mode_of(path) & 07777, 0600u);

    // Saved numbers load back unchanged.
    FirmwarePackager other;
    ASSERT_TRUE(other.LoadRandNumber(path));
    EXPECT_EQ(other.rand_number(), loaded.packager.rand_number());

    LogCapture log;
    EXPECT_FALSE(loaded.packager.SaveRandomAs(loaded.dir.file("missing/random.bin")));
    EXPECT_EQ(
        log.messages(google::GLOG_ERROR),
        std::vector<std::string>{"failed to open file: " + loaded.dir.file("missing/random.bin")});
}

TEST(SaveRandomAs, WinsWhenBothOutputsNameTheSameFile) {
    Loaded loaded(8);
    const std::string path = loaded.dir.file("same.bin");
    // The image's 912 bytes go first; the later save must replace them whole, leaving just the 32
    // random bytes.
    ASSERT_TRUE(loaded.packager.SaveSecureFirmwareAs(path));
    ASSERT_TRUE(loaded.packager.SaveRandomAs(path));
    EXPECT_EQ(tool_runner::read_file(path).size(), 32u);
}

}  // namespace
