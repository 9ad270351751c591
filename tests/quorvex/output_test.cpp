// SaveSecureFirmwareAs and SaveRandomAs: what the packager adds to the shared saver (fileio's own
// tests): the image's bytes, the modes each output asks for, and the packager's log of a failure.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quorvex/firmware_packager.h>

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
        if (!packager.SetProductId(0x4321) || !packager.LoadFirmware(dir.file("plain")))
            throw std::runtime_error("cannot load the plain firmware");
    }

    Bytes expected_image() const {
        Bytes image(packager.output_data().begin(),
                    packager.output_data().begin() + packager.output_len());
        image.insert(image.end(), packager.secure_header().begin(), packager.secure_header().end());
        return image;
    }
};

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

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
    EXPECT_EQ(mode_of(path) & 07777, 0644 & ~current_umask());
    EXPECT_EQ(tool_runner::entries(loaded.dir.path()),
              (std::vector<std::string>{"image.bin", "plain"}));
}

TEST(SaveSecureFirmwareAs, ReplacesABiggerFileWholeAndKeepsItsMode) {
    Loaded loaded(8);
    const std::string path = loaded.dir.file("image.bin");
    tool_runner::write_file(path, Bytes(5000, 0xEE));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(loaded.packager.SaveSecureFirmwareAs(path));
    EXPECT_EQ(tool_runner::read_file(path), loaded.expected_image());
    EXPECT_EQ(mode_of(path) & 07777, 0640u);
}

// The packager's word for a failed save, in its log: the path, and for a failed write the reason.
// (What the saver leaves behind on a failure is the saver's own test.)
TEST(SaveSecureFirmwareAs, LogsWhyASaveFailed) {
    struct stat st;
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
    Loaded loaded(8);
    const std::string missing = loaded.dir.file("no/such/dir/image.bin");
    const struct {
        std::string path;
        std::string logged;
    } cases[] = {
        {missing, "failed to open file: " + missing},
        {"/dev/full", std::string("failed to write file: /dev/full: ") + std::strerror(ENOSPC)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        EXPECT_FALSE(loaded.packager.SaveSecureFirmwareAs(c.path));
        EXPECT_EQ(log.messages(google::GLOG_ERROR), std::vector<std::string>{c.logged});
    }
}

TEST(SaveRandomAs, WritesTheNumbersPrivately) {
    Loaded loaded(8);
    const std::string path = loaded.dir.file("random.bin");
    tool_runner::write_file(path, Bytes(64, 0));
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
    ASSERT_TRUE(loaded.packager.SaveSecureFirmwareAs(path));
    ASSERT_TRUE(loaded.packager.SaveRandomAs(path));
    EXPECT_EQ(tool_runner::read_file(path).size(), 32u);
}

}  // namespace
