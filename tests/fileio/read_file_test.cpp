// The one whole-file reader, in both its forms (a vector it sizes, a buffer the caller gives), and
// the one wording of a failed read: what each kind of path gives, without ever waiting for a
// FIFO's writer, and the sentence each ending makes.
#include <fcntl.h>
#include <fileio/file_io.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

using tool_runner::Bytes;

// Every row goes through read_file and then read_file_into with the same limit, so the two forms
// are held to one table and cannot drift apart in status, error or size.
TEST(ReadFile, EachKindOfPathEndsItsOwnWayInBothForms) {
    const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
    tool_runner::TempDir dir;
    tool_runner::write_file(dir.file("seven"), seven);
    tool_runner::write_file(dir.file("empty"), Bytes{});
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // here.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // A regular file used as a folder: looking up "file/x" beneath it fails with ENOTDIR rather
    // than ENOENT.
    tool_runner::write_file(dir.file("file"), Bytes{1});
    // The target is relative, so it resolves against the link's own folder, wherever the temporary
    // directory lies.
    ASSERT_EQ(symlink("seven", dir.file("link").c_str()), 0);
    using S = fileio::ReadStatus;
    const struct {
        const char *name;
        std::string path;
        uint64_t limit;
        S status;
        int error;
        // The size of the whole file, even when the limit cuts the contents: with limit 3 the
        // seven-byte file gives size 7 and contents {1, 2, 3}, which is how a caller can tell that
        // bytes were left out.
        uint64_t size;
        Bytes contents;
    } cases[] = {
        {"a whole file", dir.file("seven"), 100, S::read, 0, 7, seven},
        {"a file over the limit: its start", dir.file("seven"), 3, S::read, 0, 7, {1, 2, 3}},
        {"an empty file", dir.file("empty"), 100, S::read, 0, 0, {}},
        {"a link to a file", dir.file("link"), 100, S::read, 0, 7, seven},
        {"a FIFO without a writer", dir.file("fifo"), 100, S::not_regular, 0, 0, {}},
        {"a folder", dir.path().string(), 100, S::not_regular, 0, 0, {}},
        {"a device", "/dev/zero", 100, S::not_regular, 0, 0, {}},
        {"a missing file", dir.file("missing"), 100, S::open_failed, ENOENT, 0, {}},
        {"a path through a file", dir.file("file/x"), 100, S::open_failed, ENOTDIR, 0, {}},
    };
    alarm(10);  // ends the test if an open waits for the FIFO's writer
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Five marker bytes put in beforehand show whether a call replaced the vector or left it
        // alone.
        const Bytes old_contents(5, 0xee);
        std::vector<uint8_t> contents = old_contents;
        const fileio::ReadResult read = fileio::read_file(c.path, c.limit, contents);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.size, c.size);
        // A successful read replaces what was there, so the empty file must leave no marker bytes
        // behind; after any other status all five must survive.
        EXPECT_EQ(contents, c.status == fileio::ReadStatus::read ? c.contents : old_contents);

        // The buffer form has no separate limit: the buffer's size plays that part, so it is made
        // exactly c.limit bytes long.
        Bytes buffer(c.limit, 0xee);
        // No row expects 99, so the check on length fails unless the call sets it, to 0 when
        // nothing was read.
        size_t length = 99;
        const fileio::ReadResult into =
            fileio::read_file_into(c.path, buffer.data(), buffer.size(), length);
        EXPECT_EQ(into.status, c.status);
        EXPECT_EQ(into.error, c.error);
        EXPECT_EQ(into.size, c.size);
        EXPECT_EQ(length, c.contents.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length)), c.contents);
    }
    // The timer belongs to the whole process; left running, it would kill whichever test came
    // next.
    alarm(0);
}

// One sentence for each way a read ends, the path escaped and quoted whatever it holds.
TEST(ReadFailure, WordsEachEndingWithItsCause) {
    using fileio::ReadStatus;
    // UINT64_MAX leaves the size unlimited. The row with 70000 bytes holds a successful read, and
    // becomes a failure only because 70000 is above its max_bytes of 65536. In the last row the
    // escape byte, the newline and 0xff turn into \x1b, \x0a and \xff, the quote gains a
    // backslash, and the % stays as it is.
    const struct {
        std::string what;
        std::string path;
        fileio::ReadResult result;
        uint64_t max_bytes;
        std::string sentence;
    } cases[] = {
        {"the manifest",
         "in/m.csv",
         {ReadStatus::open_failed, ENOENT, 0},
         UINT64_MAX,
         "cannot read the manifest \"in/m.csv\": No such file or directory"},
        {"the manifest",
         "in/m.csv",
         {ReadStatus::open_failed, ENOTDIR, 0},
         UINT64_MAX,
         "cannot read the manifest \"in/m.csv\": Not a directory"},
        {"the manifest",
         "in/fifo",
         {ReadStatus::not_regular, 0, 0},
         UINT64_MAX,
         "cannot read the manifest \"in/fifo\": not a regular file"},
        {"the key",
         "k.der",
         {ReadStatus::read_failed, EIO, 10},
         UINT64_MAX,
         "cannot read the key \"k.der\": Input/output error"},
        {"the key",
         "k.der",
         {ReadStatus::read, 0, 70000},
         65536,
         "cannot read the key \"k.der\": larger than 65536 bytes"},
        {"",
         "k.der",
         {ReadStatus::open_failed, EACCES, 0},
         UINT64_MAX,
         "cannot read \"k.der\": Permission denied"},
        {"the key",
         "a\x1b[2J\n\"%\xff",
         {ReadStatus::open_failed, ENOENT, 0},
         UINT64_MAX,
         "cannot read the key \"a\\x1b[2J\\x0a\\\"%\\xff\": No such file or directory"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fileio::read_failure(c.what, c.path, c.result, c.max_bytes), c.sentence);
    }
    // This overload takes a bare errno, for failures that have no ReadResult.
    EXPECT_EQ(fileio::read_failure("the report", "r.jsonl", EISDIR),
              "cannot read the report \"r.jsonl\": Is a directory");
    // Without a path the sentence drops the quoted part altogether.
    EXPECT_EQ(fileio::read_failure("the manifest", EIO),
              "cannot read the manifest: Input/output error");
}

}  // namespace
