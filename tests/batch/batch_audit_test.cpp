// quorvex-batch --audit: the same command line as the run, no image made; exit 0 only when every
// selected device has a last ok line for this release and its image in place, else the devices
// that are missing, failed or stale, and exit 2.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fleet.h"

namespace {

using fleet::Fleet;

bool first_by_file(size_t i) { return i == 0; }

struct AuditCase {
    const char *state;
    void (*after_run)(Fleet &fleet);  // what happens to the folder between the run and the audit
    int exit_code;
    std::string listed;  // a line of the audit's output, or empty
};

void append(Fleet &fleet, const std::string &text) {
    tool_runner::write_text(fleet.file("out/report.jsonl"),
                            tool_runner::read_text(fleet.file("out/report.jsonl")) + text);
}

const AuditCase kCases[] = {
    {"complete", [](Fleet &) {}, 0, "audit: 4 of 4 complete, 0 missing, 0 failed, 0 stale"},
    {"a device missing",
     [](Fleet &fleet) {
         std::string manifest = tool_runner::read_text(fleet.file("manifest.csv"));
         tool_runner::write_text(fleet.file("manifest.csv"),
                                 manifest + "dev-9," + fleet::make_device(9).public_hex + ",\n");
     },
     2, "missing dev-9"},
    {"a failed row",
     [](Fleet &fleet) {
         append(fleet, "{\"device\":\"dev-2\",\"status\":\"failed\",\"error\":\"x\"}\n");
     },
     2, "failed dev-2: its last report line says failed"},
    {"a stale image (another firmware)",
     [](Fleet &fleet) {
         tool_runner::Bytes firmware = tool_runner::read_file(fleet.file("fw.bin"));
         firmware[0] ^= 1;
         tool_runner::write_file(fleet.file("fw.bin"), firmware);
     },
     2, "stale dev-1: its last ok line was made from another release"},
    {"an image replaced on disk",
     [](Fleet &fleet) {
         tool_runner::Bytes image = tool_runner::read_file(fleet.file("out/dev-3.bin"));
         image[5] ^= 1;
         tool_runner::write_file(fleet.file("out/dev-3.bin"), image);
     },
     2, "stale dev-3: the image in place is not the one its ok line records"},
    {"an image removed", [](Fleet &fleet) { tool_runner::fs::remove(fleet.file("out/dev-0.bin")); },
     2, "stale dev-0: its image is missing or unreadable"},
    {"a torn report line",
     [](Fleet &fleet) { append(fleet, "{\"device\":\"dev-1\",\"status\":\"fai"); }, 0,
     "audit: 4 of 4 complete, 0 missing, 0 failed, 0 stale"},
};

TEST(BatchAudit, TellsACompleteReleaseFromEveryOtherState) {
    for (const AuditCase &c : kCases) {
        SCOPED_TRACE(c.state);
        Fleet fleet(4);
        fleet.manifest("manifest.csv", first_by_file);
        ASSERT_EQ(fleet.run({"-j", "2"}).exit_code, 0);
        c.after_run(fleet);
        const std::string report_before = tool_runner::read_text(fleet.file("out/report.jsonl"));
        const auto audit = fleet.run({"--audit"});
        EXPECT_EQ(audit.exit_code, c.exit_code) << audit.out << audit.err;
        EXPECT_NE(audit.out.find(c.listed + "\n"), std::string::npos) << audit.out;
        // An audit writes nothing: not the report, not an image.
        EXPECT_EQ(tool_runner::read_text(fleet.file("out/report.jsonl")), report_before);
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out/dev-9.bin")));
    }
}

// Shards' reports are read together: each shard's devices are in its own report.
TEST(BatchAudit, ReadsTheReportsOfEveryShard) {
    Fleet fleet(6);
    fleet.manifest("manifest.csv");
    ASSERT_EQ(fleet.run({"--shard", "0/2"}).exit_code, 0);
    const auto half = fleet.run({"--audit"});
    EXPECT_EQ(half.exit_code, 2);
    EXPECT_NE(half.out.find("audit: 3 of 6 complete, 3 missing"), std::string::npos) << half.out;
    EXPECT_EQ(fleet.run({"--audit", "--shard", "0/2"}).exit_code, 0);
    ASSERT_EQ(fleet.run({"--shard", "1/2"}).exit_code, 0);
    const auto whole = fleet.run({"--audit"});
    EXPECT_EQ(whole.exit_code, 0) << whole.out;
}

}  // namespace
