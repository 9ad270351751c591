// What no file can be made to do: an fstat that fails, and a file that reads shorter than fstat
// said. This binary puts its own fstat in front of the C library's, so that the reader meets both,
// and checks that the errno comes back as the cause (never "not a regular file") and that what was
// read of a secret is wiped when the read fails.
#include <dlfcn.h>
#include <fileio/file_io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

std::atomic<int> g_fstat_error{0};   // fstat fails with this errno, when not 0
std::atomic<off_t> g_size_added{0};  // else it says the file is this much larger

}  // namespace

extern "C" int fstat(int fd, struct stat *info) {
    using Real = int (*)(int, struct stat *);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstat"));
    if (const int error = g_fstat_error.load()) {
        errno = error;
        return -1;
    }
    const int result = real(fd, info);
    if (result == 0 && S_ISREG(info->st_mode)) info->st_size += g_size_added.load();
    return result;
}

namespace {

using tool_runner::Bytes;

struct Faults {
    Faults(int error, off_t added) {
        g_fstat_error = error;
        g_size_added = added;
    }
    ~Faults() {
        g_fstat_error = 0;
        g_size_added = 0;
    }
};

TEST(ReadFaults, AFailedFstatGivesItsErrnoNotAKind) {
    tool_runner::TempDir dir;
    tool_runner::write_file(dir.file("key"), Bytes(32, 0x5a));
    const std::string path = dir.file("key");
    const struct {
        int error;
        std::string cause;
    } cases[] = {{EIO, "Input/output error"}, {EOVERFLOW, "Value too large for defined data type"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cause);
        std::vector<uint8_t> contents;
        fileio::ReadResult read;
        {
            const Faults faults(c.error, 0);
            read = fileio::read_file(path, 100, contents);
        }
        EXPECT_EQ(read.status, fileio::ReadStatus::open_failed);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(fileio::read_failure("the key", path, read),
                  "cannot read the key \"" + path + "\": " + c.cause);
        fileio::InputFile file;
        {
            const Faults faults(c.error, 0);
            EXPECT_FALSE(file.open(path));
        }
        EXPECT_EQ(file.open_error(), c.error);
    }
}

// The file ends before the size fstat gave: a read that fails, and its bytes wiped.
TEST(ReadFaults, AShortReadWipesWhatItRead) {
    tool_runner::TempDir dir;
    const Bytes secret(32, 0x5a);
    tool_runner::write_file(dir.file("key"), secret);
    const Faults faults(0, 16);

    Bytes buffer(100, 0xee);
    size_t length = 7;
    const fileio::ReadResult into =
        fileio::read_file_into(dir.file("key"), buffer.data(), buffer.size(), length);
    EXPECT_EQ(into.status, fileio::ReadStatus::read_failed);
    EXPECT_EQ(into.error, EIO);
    EXPECT_EQ(length, 0u);
    // The 48 bytes it meant to read are wiped; the rest of the buffer is not its to touch.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 48), Bytes(48, 0));
    EXPECT_EQ(Bytes(buffer.begin() + 48, buffer.end()), Bytes(52, 0xee));

    std::vector<uint8_t> contents = {1, 2, 3};
    const fileio::ReadResult read = fileio::read_file(dir.file("key"), 100, contents);
    EXPECT_EQ(read.status, fileio::ReadStatus::read_failed);
    EXPECT_EQ(read.error, EIO);
    EXPECT_EQ(contents, (Bytes{1, 2, 3}));
}

}  // namespace
