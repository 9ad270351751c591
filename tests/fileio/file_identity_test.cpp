// The pieces the tools use to protect the files around them: whether two paths name one file,
// and the guard that keeps a closed standard descriptor from going to the first file opened.
#include <fcntl.h>
#include <fileio/same_file.h>
#include <fileio/standard_streams.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

// Runs the cases from inside the directory, so that relative paths mean what they would to a
// tool started there.
class InDirectory {
  public:
    explicit InDirectory(const fs::path &dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~InDirectory() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

TEST(SameFileCheckTest, PathsAreComparedAsTheFilesTheyName) {
    tool_runner::TempDir dir;
    tool_runner::write_text(dir.file("file.bin"), "contents");
    tool_runner::write_text(dir.file("copy.bin"), "contents");
    fs::create_hard_link(dir.file("file.bin"), dir.file("hard.bin"));
    fs::create_symlink("file.bin", dir.file("link.bin"));
    fs::create_directory(dir.file("real"));
    fs::create_directory_symlink("real", dir.file("alias"));
    fs::create_symlink("real/new.bin", dir.file("dangling.bin"));
    fs::create_symlink("dangling.bin", dir.file("chain.bin"));
    const InDirectory inside(dir.path());

    struct Case {
        const char *a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {"file.bin", "./file.bin", true},
        {"file.bin", dir.file("file.bin"), true},
        {"file.bin", "hard.bin", true},
        {"file.bin", "link.bin", true},
        {"file.bin", "copy.bin", false},  // same bytes, another file
        // Not there yet: the paths that writing would create.
        {"new.bin", dir.file("new.bin"), true},
        {"new.bin", "real/../new.bin", true},
        {"alias/new.bin", "real/new.bin", true},
        {"dangling.bin", "real/new.bin", true},
        {"chain.bin", "alias/new.bin", true},
        {"missing/../new.bin", "new.bin", true},  // the tool creates the directory first
        {"missing/.", "missing", true},           // a folder not made yet, named two ways
        {"missing/", "./missing", true},
        {"new.bin", "other.bin", false},
        {"real/new.bin", "new.bin", false},
        {"file.bin", "new.bin", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fileio::same_file(c.a, c.b), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(fileio::same_file(c.b, c.a), c.same) << c.b << " and " << c.a;
    }
}

// In a child, closes the given descriptors, runs the guard, and checks that the closed ones are
// /dev/null, the open ones untouched, and the next file opened no standard descriptor.
int guarded_child(const std::vector<int> &closed) {
    struct stat null_device, before[3];
    if (stat("/dev/null", &null_device) != 0) return 10;
    for (int fd = 0; fd < 3; ++fd) fstat(fd, &before[fd]);
    for (int fd : closed) close(fd);
    if (!fileio::ensure_standard_descriptors()) return 11;
    for (int fd = 0; fd < 3; ++fd) {
        struct stat now;
        if (fstat(fd, &now) != 0) return 12;
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (was_closed && (!S_ISCHR(now.st_mode) || now.st_rdev != null_device.st_rdev)) return 13;
        if (!was_closed && (now.st_ino != before[fd].st_ino || now.st_dev != before[fd].st_dev))
            return 14;
    }
    const int next = open("/dev/zero", O_RDONLY);
    return next > 2 ? 0 : 15;
}

TEST(StandardDescriptorsTest, ClosedOnesAreOpenedOnDevNullAndOpenOnesKept) {
    const std::vector<std::vector<int>> cases = {{0, 1, 2}, {1}, {0, 2}, {2}, {}};
    for (const std::vector<int> &closed : cases) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(guarded_child(closed));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "closed: " << ::testing::PrintToString(closed);
    }
}

}  // namespace
