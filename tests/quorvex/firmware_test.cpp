// LoadFirmware: the plain firmware (body, then the 48-byte information header) and the start of
// the secure header.
#include <algorithm>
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

// An information header with the given tag; the other bytes are arbitrary but fixed.
Bytes info_header(uint8_t tag0 = 'D', uint8_t tag1 = 'G') {
    // 0x0902FBF4 is what the filler holds at the address's place.
    Bytes header = firmware_kit::info_header(
        0x0902FBF4, firmware_kit::stepped_bytes(INFO_HEADER_BYTES, 7, 0xA0));
    header[INFO_TAG_0] = tag0;
    header[INFO_TAG_1] = tag1;
    return header;
}

Bytes firmware(size_t body_length, const Bytes &header = info_header()) {
    return firmware_kit::plain_firmware(firmware_kit::stepped_bytes(body_length, 31, 5), header);
}

TEST(LoadFirmware, StartsTheSecureHeader) {
    TempDir dir;
    const Bytes image = firmware(100);
    tool_runner::write_file(dir.file("fw"), image);
    LogCapture log;
    FirmwarePackager packager;
    ASSERT_TRUE(packager.SetProductId(0x1234));
    ASSERT_TRUE(packager.LoadFirmware(dir.file("fw")));

    EXPECT_EQ(log.messages(google::GLOG_INFO),
              std::vector<std::string>{"firmware_path: " + dir.file("fw")});
    EXPECT_TRUE(log.messages(google::GLOG_ERROR).empty());
    EXPECT_EQ(packager.firmware_data(), image);
    EXPECT_EQ(packager.body_len(), 100u);
    EXPECT_EQ(packager.output_len(), 100u);
    EXPECT_EQ(packager.output_data().size(), 100u + 952u);
    EXPECT_EQ(Bytes(packager.info_header().begin(), packager.info_header().end()), info_header());

    const auto &sh = packager.secure_header();
    EXPECT_EQ(Bytes(sh.begin(), sh.begin() + 48), info_header());
    EXPECT_EQ(Bytes(sh.begin() + 48, sh.begin() + 56),
              (Bytes{0xEF, 0xBE, 0xAD, 0xDE, 0x08, 0x00, 0x34, 0x12}));
    EXPECT_TRUE(std::all_of(sh.begin() + 56, sh.end(), [](uint8_t b) { return b == 0; }));
}

TEST(LoadFirmware, AcceptsAnEmptyBody) {
    TempDir dir;
    tool_runner::write_file(dir.file("fw"), firmware(0));
    FirmwarePackager packager;
    ASSERT_TRUE(packager.LoadFirmware(dir.file("fw")));
    EXPECT_EQ(packager.body_len(), 0u);
    EXPECT_EQ(packager.output_data().size(), 952u);
}

TEST(LoadFirmware, RefusesShortFilesAndWrongTags) {
    Bytes dg_at_start = firmware(60, info_header('X', 'G'));
    dg_at_start[0] = 'D';
    dg_at_start[1] = 'G';
    struct Case {
        const char *name;
        Bytes contents;
        const char *error;
        bool header_kept;  // info_header holds the refused header
    } cases[] = {
        {"47 bytes", Bytes(47, 'D'), "firmware is too short!", false},
        {"empty", Bytes{}, "firmware is too short!", false},
        {"G D", firmware(16, info_header('G', 'D')), "firmware info not correct!", true},
        {"d g", firmware(16, info_header('d', 'g')), "firmware info not correct!", true},
        {"D only", firmware(16, info_header('D', 'H')), "firmware info not correct!", true},
        {"DG at the start, not in the header", dg_at_start, "firmware info not correct!", true},
    };

    // A loaded firmware that a refused one must leave in place.
    TempDir dir;
    const Bytes good = firmware(32);
    tool_runner::write_file(dir.file("good"), good);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tool_runner::write_file(dir.file("bad"), c.contents);
        FirmwarePackager packager;
        ASSERT_TRUE(packager.SetProductId(1));
        ASSERT_TRUE(packager.LoadFirmware(dir.file("good")));
        const auto header_before = packager.secure_header();

        LogCapture log;
        EXPECT_FALSE(packager.LoadFirmware(dir.file("bad")));
        EXPECT_EQ(log.messages(google::GLOG_ERROR), std::vector<std::string>{c.error});
        EXPECT_EQ(packager.firmware_data(), good);
        EXPECT_EQ(packager.body_len(), 32u);
        EXPECT_EQ(packager.output_data().size(), 32u + 952u);
        EXPECT_EQ(packager.secure_header(), header_before);
        const Bytes kept(packager.info_header().begin(), packager.info_header().end());
        if (c.header_kept)
            EXPECT_EQ(kept, Bytes(c.contents.end() - 48, c.contents.end()));
        else
            EXPECT_EQ(kept, info_header());
    }
}

TEST(LoadFirmware, ReportsFilesThatCannotBeOpened) {
    TempDir dir;
    for (const std::string &path : {dir.file("missing"), dir.path().string()}) {
        SCOPED_TRACE(path);
        LogCapture log;
        FirmwarePackager packager;
        EXPECT_FALSE(packager.LoadFirmware(path));
        EXPECT_EQ(log.messages(google::GLOG_ERROR),
                  std::vector<std::string>{"open firmware file failed!"});
        EXPECT_TRUE(packager.firmware_data().empty());
    }
}

TEST(LoadFirmware, ALaterLoadReplacesTheFirmware) {
    TempDir dir;
    tool_runner::write_file(dir.file("a"), firmware(64));
    Bytes other_header = info_header();
    other_header[20] ^= 0xFF;
    const Bytes second = firmware(5, other_header);
    tool_runner::write_file(dir.file("b"), second);
    FirmwarePackager packager;
    ASSERT_TRUE(packager.LoadFirmware(dir.file("a")));
    ASSERT_TRUE(packager.SetProductId(0xBEEF));
    ASSERT_TRUE(packager.LoadFirmware(dir.file("b")));
    EXPECT_EQ(packager.firmware_data(), second);
    EXPECT_EQ(packager.body_len(), 5u);
    EXPECT_EQ(packager.output_data().size(), 5u + 952u);
    EXPECT_EQ(Bytes(packager.secure_header().begin(), packager.secure_header().begin() + 48),
              other_header);
    EXPECT_EQ(packager.secure_header()[54], 0xEF);
    EXPECT_EQ(packager.secure_header()[55], 0xBE);
}

}  // namespace
