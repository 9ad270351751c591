// Appending to a report that a killed run left behind: the next reading sees every new line.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <batch/report_file.h>
#include <batch/report_index.h>
#include <batch/report_line.h>

#include "tool_runner.h"

namespace {

batch::ReportEntry ok_entry(const std::string &device, uint8_t first_byte) {
    batch::ReportEntry entry;
    entry.device = device;
    entry.status = batch::DeviceStatus::ok;
    entry.image = device + ".bin";
    entry.sha256[0] = first_byte;
    return entry;
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

batch::ReportIndex index_of(const std::string &path) {
    batch::ReportIndex index;
    std::string reason;
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_TRUE(index.read(fd, reason)) << reason;
    ::close(fd);
    return index;
}

TEST(ReportAppender, CreatesAndAppends) {
    tool_runner::TempDir dir;
    const std::string path = dir.path() / "report.jsonl";
    const std::string first = batch::report_line(ok_entry("a", 1));
    const std::string second = batch::report_line(ok_entry("b", 2));
    {
        batch::ReportAppender report;
        std::string reason;
        ASSERT_TRUE(report.open(path, reason)) << reason;
        ASSERT_TRUE(report.append(first, reason)) << reason;
    }
    {
        batch::ReportAppender report;
        std::string reason;
        ASSERT_TRUE(report.open(path, reason)) << reason;
        ASSERT_TRUE(report.append(second, reason)) << reason;
    }
    EXPECT_EQ(contents(path), first + second);
}

TEST(ReportAppender, EndsATornLastLineBeforeTheFirstNewOne) {
    tool_runner::TempDir dir;
    const std::string path = dir.path() / "report.jsonl";
    const std::string kept = batch::report_line(ok_entry("a", 1));
    const std::string torn = batch::report_line(ok_entry("b", 2));
    std::ofstream(path, std::ios::binary) << kept << torn.substr(0, torn.size() / 2);
    ASSERT_TRUE(index_of(path).torn_tail());

    batch::ReportAppender report;
    std::string reason;
    ASSERT_TRUE(report.open(path, reason)) << reason;
    ASSERT_TRUE(report.append(batch::report_line(ok_entry("b", 3)), reason)) << reason;
    const auto index = index_of(path);
    EXPECT_FALSE(index.torn_tail());
    EXPECT_EQ(index.lines(), 3u);
    EXPECT_EQ(index.skipped_lines(), 1u);
    ASSERT_TRUE(index.ok_image_sha256("a"));
    ASSERT_TRUE(index.ok_image_sha256("b"));
    EXPECT_EQ((*index.ok_image_sha256("b"))[0], 3);
}

TEST(ReportAppender, FailuresHaveReasons) {
    tool_runner::TempDir dir;
    batch::ReportAppender report;
    std::string reason;
    const std::string missing = dir.path() / "no" / "report.jsonl";
    EXPECT_FALSE(report.open(missing, reason));
    EXPECT_EQ(reason, "cannot open the report \"" + missing + "\": No such file or directory");
    EXPECT_FALSE(report.append("{}\n", reason));
    EXPECT_EQ(reason, "cannot write the report: it is not open");

    ASSERT_TRUE(report.open("/dev/full", reason)) << reason;
    EXPECT_FALSE(report.append("{}\n", reason));
    EXPECT_EQ(reason, "cannot write the report: No space left on device");
}

}  // namespace
