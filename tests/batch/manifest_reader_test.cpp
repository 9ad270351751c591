// The manifest as spreadsheets, scripts and people write it: CSV quoting, either line end, a
// byte-order mark, columns in any order, and the faults that make a whole manifest unusable.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <batch/manifest_reader.h>

#include "batch_inputs.h"

namespace {

using batch_inputs::read_manifest;

// Feeds manifest texts to the reader and checks the rows, line numbers and refusal reasons that
// come back. Well-formed texts go mainly through expect_rows, which compares the result of
// read_manifest with a list of Expected; refused texts are matched on part of the error text,
// which is empty on success. The tests of repeated calls, read errors and memory drive
// batch::ManifestReader directly over a descriptor, because they depend on single calls to next.
struct Expected {
    uint64_t line;
    std::string device;
    std::string public_key;
    std::string firmware_key;
};

void expect_rows(const std::string &manifest, const std::vector<Expected> &expected) {
    // Every chunk size gives the same rows: a quote, a CRLF or the byte-order mark split
    // across reads must not change what is read.
    for (const size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64 * 1024}}) {
        const auto read = read_manifest(manifest, chunk);
        // An ASSERT here leaves only this helper, so later expect_rows calls in the same test
        // still run. The size check below also guards the indexing of read.rows.
        ASSERT_EQ(read.error, "") << "chunk " << chunk;
        ASSERT_EQ(read.rows.size(), expected.size()) << "chunk " << chunk;
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto &row = read.rows[i];
            // The index counts delivered rows from 0, while the line counts from 1 with the header
            // included, so the two drift apart over blank lines and multi-line fields.
            EXPECT_EQ(row.index, i) << "chunk " << chunk;
            EXPECT_EQ(row.line, expected[i].line) << "row " << i << ", chunk " << chunk;
            EXPECT_EQ(row.device, expected[i].device) << "row " << i << ", chunk " << chunk;
            EXPECT_EQ(row.public_key, expected[i].public_key) << "row " << i;
            EXPECT_EQ(row.firmware_key, expected[i].firmware_key) << "row " << i;
        }
    }
}

TEST(ManifestReader, ColumnsInAnyOrderUnknownOnesIgnored) {
    // Fields are matched by header position. The third row ends after two fields, so its device is
    // empty, yet it is still delivered; the fourth has seven fields for five columns and the last
    // two are dropped.
    expect_rows(
        "note,firmware_key,serial,device,public_key\n"
        "first,/keys/a.bin,1,a,\n"
        "second,,2,b,04ab\n"
        "short,/keys/c.bin\n"
        "long,/keys/d.bin,4,d,,extra,more\n",
        {{2, "a", "", "/keys/a.bin"},
         {3, "b", "04ab", ""},
         {4, "", "", "/keys/c.bin"},
         {5, "d", "", "/keys/d.bin"}});
    expect_rows("device,public_key\nx,04\n", {{2, "x", "04", ""}});
    expect_rows("firmware_key,device\nk,x\n", {{2, "x", "", "k"}});
}

TEST(ManifestReader, CrlfLfBlankLinesAndAByteOrderMark) {
    const std::vector<Expected> rows = {{2, "a", "", "k1"}, {3, "b", "", "k2"}};
    expect_rows("device,firmware_key\na,k1\nb,k2\n", rows);
    expect_rows("device,firmware_key\r\na,k1\r\nb,k2\r\n", rows);
    // The last row has no line end and must still be delivered.
    expect_rows("device,firmware_key\r\na,k1\r\nb,k2", rows);
    // The mark is a literal of its own because a hex escape takes every hex digit that follows:
    // joined up, \xBF would swallow the "de" of "device".
    expect_rows(
        "\xEF\xBB\xBF"
        "device,firmware_key\r\na,k1\r\nb,k2\r\n",
        rows);
    // Blank lines give no row but still count as lines: the header is 1, a is 3 after one blank,
    // and b is 6 after a CRLF blank and an LF blank.
    expect_rows("device,firmware_key\n\na,k1\n\r\n\nb,k2\n\n\n",
                {{3, "a", "", "k1"}, {6, "b", "", "k2"}});
    // A mark anywhere else is data: here it spoils the first column's name.
    const auto late = read_manifest(
        "\n\xEF\xBB\xBF"
        "device,firmware_key\na,k\n");
    EXPECT_NE(late.error.find("no device column"), std::string::npos) << late.error;
}

TEST(ManifestReader, QuotedFieldsAreReadAsRfc4180Says) {
    expect_rows(
        "\"device\",\"firmware_key\"\n"
        "\"a\",\"/keys/with,comma.bin\"\n"
        "b,\"/keys/with \"\"quotes\"\".bin\"\n"
        "\"multi\nline\",\"/keys/x\r\ny\"\n"
        "c,\"\"\n"
        "\" d \", e \n",
        {{2, "a", "", "/keys/with,comma.bin"},
         {3, "b", "", "/keys/with \"quotes\".bin"},
         {4, "multi\nline", "", "/keys/x\r\ny"},  // lines 4 to 6
         {7, "c", "", ""},
         {8, " d ", "", " e "}});
    // A quoted header name counts; a zero byte is data like any other.
    static const char with_zero[] = "device,\"firmware_key\"\n\"a\0b\",k\n";
    // The explicit length keeps the bytes after the embedded zero, where a plain C string
    // conversion would stop; the 1 subtracted is the literal's own terminator.
    expect_rows(std::string(with_zero, sizeof with_zero - 1),
                {{2, std::string("a\0b", 3), "", "k"}});
}

TEST(ManifestReader, RefusesTheWholeManifestWithAReason) {
    struct Case {
        std::string manifest;
        std::string reason_part;
    };
    // Column names must match exactly, so device_id is not device. Control bytes in a quoted
    // header name appear escaped in the reason, a line feed as \x0a. A quote inside an unquoted
    // field, or anything but a comma or line end after a closing quote, is malformed.
    const Case cases[] = {
        {"", "empty"},
        {"\xEF\xBB\xBF", "empty"},
        {"\n\r\n\n", "empty"},
        {"firmware_key,public_key\nk,\n", "no device column"},
        {"device_id,firmware_key\nk,\n",
         "no device column (found \"device_id\", \"firmware_key\")"},
        {"\"dev\nice\",x\x1b\n", "(found \"dev\\x0aice\", \"x\\x1b\")"},
        {"device,notes\na,b\n", "neither a public_key nor a firmware_key column"},
        {"device,firmware_key,device\na,k,b\n", "names the device column twice"},
        {"device,public_key,firmware_key,public_key\n", "names the public_key column twice"},
        {"device,firmware_key\na,k\nb,k\"x\n", "manifest line 3: malformed CSV"},
        {"device,firmware_key\na,\"k\"x\n", "manifest line 2: malformed CSV"},
        {"device,firmware_key\na,\"k\" \n", "manifest line 2: malformed CSV"},
        {"device,firmware_key\n\"a\n\nb,k\n", "quoted field is not closed"},
        {"device,firmware_key\na,\"k", "quoted field is not closed"},
        {"device,firmware_key\na," + std::string(128 * 1024, 'k') + "\n",
         "manifest line 2: a field is longer"},
    };
    for (const auto &c : cases) {
        for (const size_t chunk : {size_t{1}, size_t{7}, size_t{64 * 1024}}) {
            const auto read = read_manifest(c.manifest, chunk);
            EXPECT_NE(read.error.find(c.reason_part), std::string::npos)
                << c.manifest.substr(0, 60) << " (chunk " << chunk << "): " << read.error;
        }
    }
}

TEST(ManifestReader, RowsBeforeAFaultAreDeliveredAndTheFaultStays) {
    batch_inputs::TextFile file("device,firmware_key\na,k\nb\"x,k\n");
    batch::ManifestReader reader(file.fd());
    batch::ManifestRow row;
    ASSERT_EQ(reader.next(row), batch::ManifestReader::Next::row);
    EXPECT_EQ(row.device, "a");
    EXPECT_TRUE(reader.has_firmware_key_column());
    EXPECT_FALSE(reader.has_public_key_column());
    EXPECT_EQ(reader.next(row), batch::ManifestReader::Next::error);
    // Asking again after a fault must repeat the error, not resume at a later line or report a
    // normal end.
    EXPECT_EQ(reader.next(row), batch::ManifestReader::Next::error);
    EXPECT_NE(reader.error().find("manifest line 3: malformed CSV"), std::string::npos)
        << reader.error();
}

TEST(ManifestReader, AFieldOf64KiBIsStillRead) {
    // Exactly the maximum length, so the limit itself is accepted; the refusal case above uses 128
    // KiB.
    const std::string path(batch::ManifestReader::kMaxFieldBytes, 'k');
    const auto read = read_manifest("device,firmware_key\na," + path + "\n");
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.rows.size(), 1u);
    EXPECT_EQ(read.rows[0].firmware_key, path);
}

TEST(ManifestReader, AReadErrorIsAReason) {
    // Opening a directory read-only succeeds but reading from it fails with EISDIR, which gives a
    // dependable read error.
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    batch::ManifestReader reader(directory);
    batch::ManifestRow row;
    EXPECT_EQ(reader.next(row), batch::ManifestReader::Next::error);
    EXPECT_NE(reader.error().find("cannot read the manifest: Is a directory"), std::string::npos)
        << reader.error();
    ::close(directory);
}

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEX_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested #if because a compiler without __has_feature could not
// parse it on the same line as the defined check.
#define QUORVEX_OWN_MALLOC 0
#endif
#endif
#ifndef QUORVEX_OWN_MALLOC
#define QUORVEX_OWN_MALLOC 1
#endif

// Half a million rows through a pipe, as a manifest is streamed: the heap in use while reading
// stays near where it started.
TEST(ManifestReader, MemoryDoesNotGrowWithTheManifest) {
    if (!QUORVEX_OWN_MALLOC) GTEST_SKIP() << "the sanitizer's allocator keeps no glibc counts";
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    constexpr int kRows = 500000;
    // A pipe holds little, so writing everything before reading would block forever. The thread
    // closes its end when done, which is how the reader sees the end of input.
    std::thread writer([fd = pipe_ends[1]] {
        std::string text = "device,public_key,firmware_key,note\r\n";
        for (int i = 0; i < kRows; ++i) {
            text += "device-" + std::to_string(i) + ",,/keys/device-" + std::to_string(i) +
                    ".bin,\"a note, quoted\"\r\n";
            // Rows are sent in batches of just over 60000 bytes; the second condition flushes the
            // final, shorter batch.
            if (text.size() > 60000 || i + 1 == kRows) {
                // A write may accept only part of the text, so each pass continues from the bytes
                // already sent.
                for (size_t done = 0; done < text.size();) {
                    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
                text.clear();
            }
        }
        ::close(fd);
    });
    const size_t before = mallinfo2().uordblks;
    // Starting at before keeps the unsigned difference below from wrapping if the heap shrinks.
    size_t peak = before;
    uint64_t rows = 0;
    {
        batch::ManifestReader reader(pipe_ends[0]);
        batch::ManifestRow row;
        while (reader.next(row) == batch::ManifestReader::Next::row) {
            if (++rows % 1000 == 0) peak = std::max(peak, mallinfo2().uordblks);
        }
        // The loop ends on a fault as well as at the end of input; only the empty error tells them
        // apart.
        EXPECT_EQ(reader.error(), "");
    }
    // Joined before the read end is closed, since writing to a pipe with no reader raises SIGPIPE.
    writer.join();
    ::close(pipe_ends[0]);
    EXPECT_EQ(rows, static_cast<uint64_t>(kRows));
    // The 64 KiB chunk, the field buffer and one row; the writer thread's text is below 64 KiB.
    EXPECT_LT(peak - before, 512u * 1024u);
}

}  // namespace
