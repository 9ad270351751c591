// The packager's construction and small loaders: product id, random numbers, firmware key,
// signature key pair and base address.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/ecp.h>

#include <quorvex/firmware_packager.h>

#include "base_address_cases.h"
#include "log_capture.h"
#include "tool_runner.h"

namespace {

using tool_runner::Bytes;
using tool_runner::TempDir;

Bytes pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + 13 * i);
    return bytes;
}

bool valid_p256_scalar(const FirmwarePackager::Scalar &value) {
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    bool ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_mpi_read_binary_le(&d, value.data(), value.size()) == 0 &&
              mbedtls_ecp_check_privkey(&group, &d) == 0;
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
    return ok;
}

TEST(PackagerConstruction, DrawsValidDistinctRandomNumbers) {
    FirmwarePackager first;
    FirmwarePackager second;
    EXPECT_TRUE(valid_p256_scalar(first.rand_number()));
    EXPECT_TRUE(valid_p256_scalar(second.rand_number()));
    EXPECT_NE(first.rand_number(), second.rand_number());
    EXPECT_EQ(first.load_addr(), 0x01000000u);
    EXPECT_EQ(first.body_len(), 0u);
    EXPECT_TRUE(first.firmware_data().empty());
}

TEST(SetProductId, AcceptsUpTo65535AndRefusesAboveSilently) {
    LogCapture log;
    FirmwarePackager packager;
    EXPECT_TRUE(packager.SetProductId(65535));
    EXPECT_EQ(packager.product_id(), 65535);
    EXPECT_TRUE(packager.SetProductId(7));
    EXPECT_FALSE(packager.SetProductId(65536));
    EXPECT_FALSE(packager.SetProductId(0xFFFFFFFFu));
    EXPECT_EQ(packager.product_id(), 7);
    EXPECT_TRUE(log.lines.empty());
}

// Refusals keep the previous (default) address. A text read in part, or without a digit, is
// read all the same, with a WARNING that says what was read and what was not.
TEST(ParseBaseAddr, FollowsStrtoulBase16WithA32BitLimit) {
    for (const base_address_cases::Case &c : base_address_cases::kCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        LogCapture log;
        FirmwarePackager packager;
        EXPECT_EQ(packager.ParseBaseAddr(c.text), c.ok);
        EXPECT_EQ(packager.load_addr(), c.ok ? c.value : uint32_t{DEFAULT_LOAD_ADDR});
        if (!c.ok) {
            EXPECT_EQ(log.messages(google::GLOG_ERROR),
                      std::vector<std::string>{std::string("invalid load_addr !") + c.text});
            EXPECT_EQ(log.lines.size(), 1u);
            continue;
        }
        // Written out here, not with the tools' own quoting and hex: every text that warns is
        // printable, and a fault in those would hide in the expected line.
        const std::string written = c.text;
        const auto quoted = [](const std::string &text) { return "\"" + text + "\""; };
        char value[16];
        std::snprintf(value, sizeof value, "0x%08X", c.value);
        std::vector<std::string> warned;
        if (c.used == 0) {
            warned.push_back("base address " + quoted(written) +
                             " has no hexadecimal digit: read as " + value);
        } else if (c.used < written.size()) {
            warned.push_back("base address " + quoted(written) + " read as " + value + ": " +
                             quoted(written.substr(c.used)) + " ignored");
        }
        EXPECT_EQ(log.messages(google::GLOG_WARNING), warned);
        EXPECT_EQ(log.lines.size(), warned.size());
        for (const LogCapture::Line &line : log.lines) EXPECT_EQ(line.file, "quorvex.cpp");
    }
}

// The texts in the warning are escaped: a base address cannot add a line to the log.
TEST(ParseBaseAddr, WarnsWithTheTextEscaped) {
    LogCapture log;
    FirmwarePackager packager;
    ASSERT_TRUE(packager.ParseBaseAddr("0x10\nE0101 00:00:00 FORGED\x1b[31m"));
    EXPECT_EQ(packager.load_addr(), 0x10u);
    EXPECT_EQ(
        log.messages(google::GLOG_WARNING),
        std::vector<std::string>{"base address \"0x10\\x0aE0101 00:00:00 FORGED\\x1b[31m\" "
                                 "read as 0x00000010: \"\\x0aE0101 00:00:00 FORGED\\x1b[31m\" "
                                 "ignored"});
    log.clear();
    ASSERT_TRUE(packager.ParseBaseAddr("\x1b[2J"));
    EXPECT_EQ(log.messages(google::GLOG_WARNING),
              std::vector<std::string>{
                  "base address \"\\x1b[2J\" has no hexadecimal digit: read as 0x00000000"});
}

TEST(LoadRandNumber, TakesExactly32BytesUnchanged) {
    TempDir dir;
    const Bytes numbers = pattern(32, 1);
    tool_runner::write_file(dir.file("r.bin"), numbers);
    LogCapture log;
    FirmwarePackager packager;
    ASSERT_TRUE(packager.LoadRandNumber(dir.file("r.bin")));
    EXPECT_EQ(Bytes(packager.rand_number().begin(), packager.rand_number().end()), numbers);
    EXPECT_TRUE(log.has(google::GLOG_INFO, "r_file_path: " + dir.file("r.bin")));
    EXPECT_TRUE(log.messages(google::GLOG_ERROR).empty());
}

TEST(LoadRandNumber, RefusesOtherSizesAndUnreadablePaths) {
    TempDir dir;
    struct Case {
        const char *name;
        int size;  // -1: no file
        const char *error;
    } cases[] = {
        {"r31", 31, "invalid random size! should be 32 bytes"},
        {"r33", 33, "invalid random size! should be 32 bytes"},
        {"r0", 0, "invalid random size! should be 32 bytes"},
        {"missing", -1, "open random numbers file failed!"},
        {".", -1, "open random numbers file failed!"},     // a directory
        {"fifo", -1, "open random numbers file failed!"},  // no writer: must not wait for one
    };
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    alarm(10);  // a loader that blocks on the FIFO ends the test instead of hanging it
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.size >= 0) tool_runner::write_file(dir.file(c.name), pattern(c.size, 2));
        LogCapture log;
        FirmwarePackager packager;
        const FirmwarePackager::Scalar before = packager.rand_number();
        EXPECT_FALSE(packager.LoadRandNumber(dir.file(c.name)));
        EXPECT_EQ(packager.rand_number(), before);
        EXPECT_EQ(log.messages(google::GLOG_ERROR), std::vector<std::string>{c.error});
    }
    alarm(0);
}

TEST(LoadFirmwareKey, PrintsProgressDigitsUpToTheFailingStep) {
    TempDir dir;
    tool_runner::write_file(dir.file("k64"), pattern(64, 3));
    tool_runner::write_file(dir.file("k31"), pattern(31, 3));
    tool_runner::write_file(dir.file("k32"), pattern(32, 4));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    alarm(10);  // a loader that blocks on the FIFO ends the test instead of hanging it
    struct Case {
        const char *name;
        bool ok;
        const char *stdout_text;
        const char *error;  // nullptr: none
    } cases[] = {
        {"missing", false, "1\n", "open firmware key file failed!"},
        {".", false, "1\n", "open firmware key file failed!"},
        {"fifo", false, "1\n", "open firmware key file failed!"},
        {"k64", false, "1\n2\n", "invalid fwkey size!"},
        {"k31", false, "1\n2\n", "invalid fwkey size!"},
        {"k32", true, "1\n2\n3\n4\n5\n6\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FirmwarePackager packager;
        testing::internal::CaptureStdout();
        const bool ok = packager.LoadFirmwareKey(dir.file(c.name));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdout_text);
        EXPECT_EQ(ok, c.ok);
        EXPECT_TRUE(log.has(google::GLOG_INFO, "firmware_key_path: " + dir.file(c.name)));
        const Bytes key(packager.firmware_key().begin(), packager.firmware_key().end());
        if (c.ok) {
            EXPECT_EQ(key, pattern(32, 4));
            EXPECT_TRUE(log.messages(google::GLOG_ERROR).empty());
        } else {
            EXPECT_EQ(key, Bytes(32, 0));
            EXPECT_EQ(log.messages(google::GLOG_ERROR), std::vector<std::string>{c.error});
        }
    }
    alarm(0);
}

TEST(LoadSignatureKeyPair, KeepsWholeFilesOfAnySize) {
    TempDir dir;
    const Bytes private_key = pattern(1217, 5);
    tool_runner::write_file(dir.file("private"), private_key);
    tool_runner::write_file(dir.file("empty"), {});
    LogCapture log;
    FirmwarePackager packager;
    ASSERT_TRUE(packager.LoadSignatureKeyPair(dir.file("private"), dir.file("empty")));
    EXPECT_EQ(packager.sign_key_data(), private_key);
    EXPECT_TRUE(packager.sign_pub_key_data().empty());
    EXPECT_EQ(log.messages(google::GLOG_INFO),
              (std::vector<std::string>{"sign_key_path: " + dir.file("private"),
                                        "sign_pub_key_path: " + dir.file("empty"),
                                        "succeed LoadSignatureKeyPair"}));

    // Loading again replaces both; an empty private key is accepted here.
    ASSERT_TRUE(packager.LoadSignatureKeyPair(dir.file("empty"), dir.file("private")));
    EXPECT_TRUE(packager.sign_key_data().empty());
    EXPECT_EQ(packager.sign_pub_key_data(), private_key);
}

TEST(LoadSignatureKeyPair, StopsAtTheFirstFileThatCannotBeOpened) {
    TempDir dir;
    tool_runner::write_file(dir.file("a"), pattern(10, 6));
    tool_runner::write_file(dir.file("b"), pattern(20, 7));
    tool_runner::write_file(dir.file("c"), pattern(30, 8));
    FirmwarePackager packager;
    ASSERT_TRUE(packager.LoadSignatureKeyPair(dir.file("a"), dir.file("b")));

    {
        LogCapture log;
        EXPECT_FALSE(packager.LoadSignatureKeyPair(dir.file("missing"), dir.file("c")));
        EXPECT_EQ(log.messages(google::GLOG_ERROR),
                  std::vector<std::string>{"sign_key_path open failed!"});
        EXPECT_EQ(packager.sign_key_data(), pattern(10, 6));
        EXPECT_EQ(packager.sign_pub_key_data(), pattern(20, 7));
    }
    {
        LogCapture log;
        EXPECT_FALSE(packager.LoadSignatureKeyPair(dir.file("c"), dir.path().string()));
        EXPECT_EQ(log.messages(google::GLOG_ERROR),
                  std::vector<std::string>{"sign_pub_key_path open failed!"});
        EXPECT_EQ(packager.sign_key_data(), pattern(30, 8));  // already replaced
        EXPECT_EQ(packager.sign_pub_key_data(), pattern(20, 7));
    }
}

}  // namespace
