// The report file: appending to one that a killed run left behind (the next reading sees every
// new line), what may stand at its path, and a write that does not fit.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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
    int error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_TRUE(index.read(fd, error)) << std::strerror(error);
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

// A killed writer, or a full disk, leaves part of a line: it is cut off before the first new
// line, so that the report holds whole JSON lines only (jq reads every one).
TEST(ReportAppender, CutsATornLastLineBeforeTheFirstNewOne) {
    tool_runner::TempDir dir;
    const std::string path = dir.path() / "report.jsonl";
    const std::string kept = batch::report_line(ok_entry("a", 1));
    const std::string torn = batch::report_line(ok_entry("b", 2));
    const std::string cases[] = {kept + torn.substr(0, torn.size() / 2), torn.substr(0, 5), ""};
    for (const std::string &before : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
        batch::ReportAppender report;
        std::string reason;
        ASSERT_TRUE(report.open(path, reason)) << reason;
        const std::string added = batch::report_line(ok_entry("b", 3));
        ASSERT_TRUE(report.append(added, reason)) << reason;
        const std::string whole = before.substr(0, before.rfind('\n') + 1);
        EXPECT_EQ(contents(path), (before.find('\n') == std::string::npos ? "" : whole) + added);
        const auto index = index_of(path);
        EXPECT_FALSE(index.torn_tail());
        EXPECT_EQ(index.skipped_lines(), 0u);
    }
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
}

// What may stand at the report's path: a regular file, a new path or /dev/null. A link would
// send the lines anywhere (a block device too); a FIFO would hang the batch; an input would be
// destroyed.
TEST(ReportAppender, RefusesWhatIsNoReportFile) {
    tool_runner::TempDir dir;
    const std::string target = dir.path() / "target.jsonl";
    std::ofstream(target) << "";
    const std::string link = dir.path() / "link.jsonl";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = dir.path() / "fifo.jsonl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.path();
    const std::string input = dir.path() / "key.bin";
    std::ofstream(input) << "0123456789";
    struct stat st;
    ASSERT_EQ(stat(input.c_str(), &st), 0);
    const auto is_input = [&st](dev_t device, ino_t inode) {
        return device == st.st_dev && inode == st.st_ino ? std::string("the firmware") : "";
    };
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {link, "is a symbolic link, refusing to follow it"},
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {folder, "Is a directory"},
        {input, "is the firmware, refusing to write to it"},
    };
    for (const auto &c : cases) {
        batch::ReportAppender report;
        std::string reason;
        EXPECT_FALSE(report.open(c.path, reason, is_input)) << c.path;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    EXPECT_EQ(contents(input), "0123456789");
    batch::ReportAppender null_report;
    std::string reason;
    EXPECT_TRUE(null_report.open("/dev/null", reason, is_input)) << reason;
    EXPECT_TRUE(null_report.append("{}\n", reason)) << reason;
}

// A line that does not fit (a full disk; here a file size limit) is cut back: the file ends with
// its last whole line, and the failure has its reason.
TEST(ReportAppender, AShortWriteLeavesOnlyWholeLines) {
    tool_runner::TempDir dir;
    const std::string path = dir.path() / "report.jsonl";
    const std::string first = batch::report_line(ok_entry("a", 1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {first.size() + 10, first.size() + 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        batch::ReportAppender report;
        std::string reason;
        const bool opened = report.open(path, reason);
        const bool first_ok = opened && report.append(first, reason);
        const bool second_failed = first_ok && !report.append(first, reason);
        const bool worded = reason.rfind("cannot write the report: ", 0) == 0;
        _exit(opened && first_ok && second_failed && worded ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(contents(path), first);
}

// Two batches appending to one report (-r naming it from two folders) would interleave.
TEST(ReportAppender, AReportHeldByAnotherProcessIsRefused) {
    tool_runner::TempDir dir;
    const std::string path = dir.path() / "report.jsonl";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        batch::ReportAppender report;
        std::string reason;
        const char held = report.open(path, reason) ? 'y' : 'n';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    batch::ReportAppender report;
    std::string reason;
    EXPECT_FALSE(report.open(path, reason));
    EXPECT_NE(reason.find("is in use by another quorvex-batch (pid " + std::to_string(child) + ")"),
              std::string::npos)
        << reason;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(report.open(path, reason)) << reason;
}

}  // namespace
