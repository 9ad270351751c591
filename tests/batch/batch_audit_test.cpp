// quorvex-batch --audit: the same command line as the run, no image made; exit 0 only when every
// selected device has a last ok line for this release and its image in place is that line's and
// verifies as the release's image, else the devices that are missing, failed, stale or invalid,
// and exit 2. The report is not believed: lines edited by hand, images of another signer or that
// do not decrypt are found in the images themselves.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fleet.h"

namespace {

using fleet::Fleet;
using tool_runner::Bytes;

bool first_by_file(size_t i) { return i == 0; }

void append(Fleet &fleet, const std::string &text) {
    tool_runner::write_text(fleet.file("out/report.jsonl"),
                            tool_runner::read_text(fleet.file("out/report.jsonl")) + text);
}

// The image changed on disk and its line made to record the change: the digest matches, so only
// a check of the image itself can tell.
void change_image_and_line(Fleet &fleet, const std::string &device, const Bytes &image) {
    tool_runner::write_file(fleet.file("out/" + device + ".bin"), image);
    fleet.edit_report(device, "sha256", fleet::to_hex(fleet::sha256(image)));
}

struct AuditCase {
    const char *state;
    void (*after_run)(Fleet &fleet);  // what happens to the folder between the run and the audit
    int exit_code;
    std::string listed;  // the end of a line of the audit's output
    std::vector<std::string> audit_options = {};
    bool part_of_a_line = false;  // listed is a piece of the line, not its end
};

const AuditCase kCases[] = {
    {"complete", [](Fleet &) {}, 0,
     "audit: 4 of 4 complete, 0 missing, 0 failed, 0 stale, 0 invalid"},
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
     2, "stale dev-0: its image is missing"},
    {"a torn image",
     [](Fleet &fleet) {
         tool_runner::Bytes image = tool_runner::read_file(fleet.file("out/dev-2.bin"));
         image.resize(image.size() / 2);
         tool_runner::write_file(fleet.file("out/dev-2.bin"), image);
     },
     2, "stale dev-2: the image in place is not the one its ok line records"},
    {"a torn image whose line records it",
     [](Fleet &fleet) {
         tool_runner::Bytes image = tool_runner::read_file(fleet.file("out/dev-2.bin"));
         image.resize(image.size() - 100);
         change_image_and_line(fleet, "dev-2", image);
     },
     2, "invalid dev-2: the image is 1062 bytes, not the 1162 of this firmware's"},
    {"a line whose product id was edited",
     [](Fleet &fleet) { fleet.edit_report("dev-1", "product_id", 4660); },
     2,
     "invalid dev-1: the image is for product 7, not 4660",
     {"-i", "4660"}},
    {"an image of another signer, its digest in the line",
     [](Fleet &fleet) {
         Fleet other(4, 258);
         other.manifest("manifest.csv", first_by_file);
         ASSERT_EQ(
             other.run({"-s", std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_other.der"})
                 .exit_code,
             0);
         change_image_and_line(fleet, "dev-3", tool_runner::read_file(other.file("out/dev-3.bin")));
     },
     2,
     "is not this release's signer's",
     {},
     true},
    {"a ciphertext byte changed, its digest in the line (a device's key file)",
     [](Fleet &fleet) {
         tool_runner::Bytes image = tool_runner::read_file(fleet.file("out/dev-0.bin"));
         image[17] ^= 0x40;
         change_image_and_line(fleet, "dev-0", image);
     },
     2, "invalid dev-0: it does not decrypt to the firmware with the device's key"},
    {"a ciphertext byte changed, its digest in the line (a device's point)",
     [](Fleet &fleet) {
         tool_runner::Bytes image = tool_runner::read_file(fleet.file("out/dev-1.bin"));
         image[17] ^= 0x40;
         change_image_and_line(fleet, "dev-1", image);
     },
     2, "invalid dev-1: its RSA-PSS signature does not verify under its signer record"},
    {"a torn report line",
     [](Fleet &fleet) { append(fleet, "{\"device\":\"dev-1\",\"status\":\"fai"); }, 0,
     "audit: 4 of 4 complete, 0 missing, 0 failed, 0 stale, 0 invalid"},
};

// Each case on a fleet of 4 (dev-0 by its key file, the others by their points); bodies of 258
// bytes, so that the signature covers 2 encrypted header bytes the image does not hold.
TEST(BatchAudit, TellsACompleteReleaseFromEveryOtherState) {
    for (const AuditCase &c : kCases) {
        SCOPED_TRACE(c.state);
        Fleet fleet(4, 258);
        fleet.manifest("manifest.csv", first_by_file);
        ASSERT_EQ(fleet.run({"-j", "2"}).exit_code, 0);
        c.after_run(fleet);
        const std::string report_before = tool_runner::read_text(fleet.file("out/report.jsonl"));
        std::vector<std::string> options = {"--audit"};
        options.insert(options.end(), c.audit_options.begin(), c.audit_options.end());
        const auto audit = fleet.run(options);
        EXPECT_EQ(audit.exit_code, c.exit_code) << audit.out << audit.err;
        EXPECT_NE(audit.out.find(c.listed + (c.part_of_a_line ? "" : "\n")), std::string::npos)
            << audit.out;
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

// On many workers the listing keeps the manifest's order, the same as on one; the progress is
// on standard error (one line at the end when it is no terminal); --json gives the same as one
// object.
TEST(BatchAudit, ListsInTheManifestsOrderOnEveryWorkerCountAndInJson) {
    Fleet fleet(40);
    fleet.manifest("manifest.csv", [](size_t i) { return i % 3 == 0; });
    ASSERT_EQ(fleet.run({}).exit_code, 0);
    for (const int device : {31, 4, 17, 22, 9}) {
        tool_runner::fs::remove(fleet.file("out/dev-" + std::to_string(device) + ".bin"));
    }
    const auto one = fleet.run({"--audit", "-j", "1"});
    const auto many = fleet.run({"--audit", "-j", "8"});
    EXPECT_EQ(one.exit_code, 2);
    EXPECT_EQ(many.exit_code, 2);
    const std::string expected =
        "stale dev-4: its image is missing\nstale dev-9: its image is missing\n"
        "stale dev-17: its image is missing\nstale dev-22: its image is missing\n"
        "stale dev-31: its image is missing\n"
        "audit: 35 of 40 complete, 0 missing, 0 failed, 5 stale, 0 invalid\n";
    EXPECT_EQ(one.out, expected);
    EXPECT_EQ(many.out, expected);
    EXPECT_NE(many.err.find("40/40 done, 5 failed"), std::string::npos) << many.err;

    const auto json = fleet.run({"--audit", "--json"});
    EXPECT_EQ(json.exit_code, 2);
    const nlohmann::json object = nlohmann::json::parse(json.out);
    EXPECT_EQ(object["complete"], false);
    EXPECT_EQ(object["counts"]["devices"], 40);
    EXPECT_EQ(object["counts"]["stale"], 5);
    ASSERT_EQ(object["devices"].size(), 5u);
    EXPECT_EQ(object["devices"][0]["device"], "dev-4");
    EXPECT_EQ(object["devices"][0]["state"], "stale");
    EXPECT_EQ(object["devices"][0]["reason"], "its image is missing");
}

// The audit reads only the signer's public half: a key file it cannot read refuses the audit,
// the file named and the cause given, also where no errno says it.
TEST(BatchAudit, ASignatureKeyItCannotReadIsRefusedWithItsCause) {
    Fleet fleet(1);
    fleet.manifest("manifest.csv");
    fleet.write_text("keys/folder/.keep", "");
    ASSERT_EQ(mkfifo(fleet.file("keys/fifo").c_str(), 0600), 0);
    fleet.write("keys/huge.der", Bytes(64 * 1024 + 1, 0x30));  // past every tool's key limit
    const struct {
        std::string key;
        std::string message;
    } cases[] = {
        {"keys/none.der", "cannot read signature_key \"keys/none.der\": No such file or directory"},
        {"keys/folder", "cannot read signature_key \"keys/folder\": not a regular file"},
        {"keys/fifo", "cannot read signature_key \"keys/fifo\": not a regular file"},
        {"keys/huge.der", "cannot read signature_key \"keys/huge.der\": larger than 65536 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const auto result = fleet.run({"--audit", "-s", c.key});
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find(c.message + "\n"), std::string::npos) << result.err;
    }
}

}  // namespace
