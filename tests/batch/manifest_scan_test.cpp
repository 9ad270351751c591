// The whole-manifest check that runs before any image: what refuses the batch, and what only
// fails a row.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <batch/manifest_scan.h>

#include "tool_runner.h"

namespace {

class ManifestScan : public ::testing::Test {
  protected:
    std::string write(const std::string &text) {
        const std::string path = dir_.path() / "manifest.csv";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string scan_refusal(const std::string &text) {
        batch::ManifestSummary summary;
        std::string reason;
        EXPECT_FALSE(batch::scan_manifest(write(text), summary, reason)) << text;
        return reason;
    }
    tool_runner::TempDir dir_;
};

TEST_F(ManifestScan, CountsRowsAndColumns) {
    batch::ManifestSummary summary;
    std::string reason;
    // Rows that will fail on their own (a bad name, no key, the same bad name twice) do not
    // stop the batch.
    ASSERT_TRUE(batch::scan_manifest(write("firmware_key,device,note\n"
                                           "/k/a,a,\n/k/b,b,\n,c,\n/k/x,a/b,\n/k/y,a/b,\n"
                                           ",,\n,,\n"),
                                     summary, reason))
        << reason;
    EXPECT_EQ(summary.rows, 7u);
    EXPECT_TRUE(summary.firmware_key_column);
    EXPECT_FALSE(summary.public_key_column);
}

TEST_F(ManifestScan, RefusesTheWholeBatchWithAReason) {
    struct Case {
        std::string manifest;
        std::string reason;
    };
    const Case cases[] = {
        {"", "the manifest is empty: no header row"},
        {"device,public_key\r\n", "the manifest has a header row but no device rows"},
        {"name,public_key\na,04\n", "the manifest's header row names no device column"},
        {"device\na\n", "the manifest's header row names neither a public_key nor a firmware_key"},
        {"device,firmware_key\na,k\nb,k\nc,k\nb,k2\n",
         "the manifest names device \"b\" twice, in row 1 (line 3) and row 3 (line 5)"},
        {"device,firmware_key\n\"dup\",k\ndup,k\n", "the manifest names device \"dup\" twice"},
        {"device,firmware_key\na,\"k\n", "manifest line 3: a quoted field is not closed"},
    };
    for (const auto &c : cases) {
        const std::string reason = scan_refusal(c.manifest);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
}

// The duplicate check keeps digests, not names: many distinct names pass, one repeat among
// them is still found exactly.
TEST_F(ManifestScan, FindsOneDuplicateAmongManyNames) {
    std::string manifest = "device,firmware_key\n";
    for (int i = 0; i < 20000; ++i) manifest += "device-" + std::to_string(i) + ",k\n";
    batch::ManifestSummary summary;
    std::string reason;
    ASSERT_TRUE(batch::scan_manifest(write(manifest), summary, reason)) << reason;
    EXPECT_EQ(summary.rows, 20000u);
    manifest += "device-12345,k\n";
    EXPECT_EQ(scan_refusal(manifest),
              "the manifest names device \"device-12345\" twice, in row 12345 (line 12347) and "
              "row 20000 (line 20002)");
}

TEST_F(ManifestScan, RefusesAnUnreadableManifest) {
    batch::ManifestSummary summary;
    std::string reason;
    const std::string missing = dir_.path() / "missing.csv";
    EXPECT_FALSE(batch::scan_manifest(missing, summary, reason));
    EXPECT_EQ(reason, "cannot read the manifest \"" + missing + "\": No such file or directory");

    // A FIFO would block the opening and could not be read twice.
    const std::string fifo = dir_.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(batch::scan_manifest(fifo, summary, reason));
    EXPECT_EQ(reason, "cannot read the manifest \"" + fifo + "\": not a regular file");

    EXPECT_FALSE(batch::scan_manifest(dir_.path(), summary, reason));
    EXPECT_NE(reason.find("not a regular file"), std::string::npos) << reason;
}

}  // namespace
