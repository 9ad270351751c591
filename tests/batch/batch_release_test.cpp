// --resume bound to the release: an ok line records what made its image, and a run into the same
// folder keeps an image only when all of it is what this run would use. A new firmware, product
// id, signer or base address remakes every device; a re-keyed device remakes only itself; the
// same inputs remake none.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fleet.h"

namespace {

using fleet::Fleet;

bool first_two_by_file(size_t i) { return i < 2; }

// The devices of the lines a run appended, after the first `before` lines.
std::set<std::string> devices_after(const Fleet &fleet, size_t before) {
    std::set<std::string> devices;
    const auto lines = fleet.report();
    for (size_t i = before; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].status, "ok") << lines[i].error;
        devices.insert(lines[i].device);
    }
    return devices;
}

struct ReleaseChange {
    const char *what;
    // Changes the fleet's inputs; returns the options of the changed run.
    std::vector<std::string> (*change)(Fleet &fleet);
    std::set<std::string> remade;
};

const ReleaseChange kChanges[] = {
    {"the same inputs", [](Fleet &) { return std::vector<std::string>{}; }, {}},
    {"the default base address given explicitly",
     [](Fleet &) {
         return std::vector<std::string>{"-a", "0x01000000"};
     },
     {}},
    {"another firmware",
     [](Fleet &fleet) {
         tool_runner::Bytes firmware = tool_runner::read_file(fleet.file("fw.bin"));
         firmware[3] ^= 0x40;
         tool_runner::write_file(fleet.file("fw.bin"), firmware);
         return std::vector<std::string>{};
     },
     {"dev-0", "dev-1", "dev-2", "dev-3"}},
    {"another product id",
     [](Fleet &) {
         return std::vector<std::string>{"-i", "8"};
     },
     {"dev-0", "dev-1", "dev-2", "dev-3"}},
    {"another signer",
     [](Fleet &) {
         return std::vector<std::string>{
             "-s", std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_other.der"};
     },
     {"dev-0", "dev-1", "dev-2", "dev-3"}},
    {"another base address",
     [](Fleet &) {
         return std::vector<std::string>{"-a", "0x00F00000"};
     },
     {"dev-0", "dev-1", "dev-2", "dev-3"}},
    {"another product id, and one device's line edited to say it",
     [](Fleet &fleet) {
         fleet.edit_report("dev-1", "product_id", 8);
         return std::vector<std::string>{"-i", "8"};
     },
     {"dev-0", "dev-1", "dev-2", "dev-3"}},
    {"a re-keyed device of each key form",
     [](Fleet &fleet) {
         const fleet::Device other = fleet::make_device(9);
         tool_runner::write_file(fleet.file(fleet.devices[1].key_file), other.scalar);
         std::string manifest = tool_runner::read_text(fleet.file("manifest.csv"));
         const std::string old_point = fleet.devices[3].public_hex;
         manifest.replace(manifest.find(old_point), old_point.size(),
                          fleet::make_device(10).public_hex);
         tool_runner::write_text(fleet.file("manifest.csv"), manifest);
         return std::vector<std::string>{};
     },
     {"dev-1", "dev-3"}},
};

TEST(BatchRelease, ResumeRemakesExactlyTheDevicesWhoseInputsChanged) {
    for (const ReleaseChange &c : kChanges) {
        SCOPED_TRACE(c.what);
        Fleet fleet(4);
        fleet.manifest("manifest.csv", first_two_by_file);
        const auto first = fleet.run({"-j", "2"});
        ASSERT_EQ(first.exit_code, 0) << first.err;
        const size_t before = fleet.report().size();
        ASSERT_EQ(before, 4u);

        std::vector<std::string> options = c.change(fleet);
        options.insert(options.end(), {"-j", "2", "--resume"});
        const auto resumed = fleet.run(options);
        ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
        EXPECT_EQ(devices_after(fleet, before), c.remade);
        const size_t kept = 4 - c.remade.size();
        std::string summary = "4/4 done, 0 failed";
        if (kept > 0) summary += ", " + std::to_string(kept) + " already done";
        if (!c.remade.empty()) summary += ", " + std::to_string(c.remade.size()) + " remade";
        EXPECT_NE(resumed.err.find(summary), std::string::npos) << resumed.err;
    }
}

// The binding fields as they stand in each ok line, for a pipeline (and --resume) to check.
TEST(BatchRelease, OkLinesNameWhatMadeTheImage) {
    Fleet fleet(2);
    fleet.manifest("manifest.csv", first_two_by_file);
    ASSERT_EQ(fleet.run({"-j", "1"}).exit_code, 0);
    std::ifstream in(fleet.file("out/report.jsonl"));
    std::string text;
    std::vector<nlohmann::json> lines;
    while (std::getline(in, text)) lines.push_back(nlohmann::json::parse(text));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &line : lines) {
        EXPECT_EQ(line.at("firmware_sha256"), fleet::to_hex(fleet.firmware_sha256.data(), 32));
        EXPECT_EQ(line.at("product_id"), fleet::kProductId);
        EXPECT_EQ(line.at("base_addr"), "0x01000000");
        EXPECT_EQ(line.at("record_sha256").get<std::string>().size(), 64u);
        // The device key's fingerprint: SHA-256 of its SEC1 point, whichever form the row gave.
        const fleet::Device &device =
            line.at("device") == "dev-0" ? fleet.devices[0] : fleet.devices[1];
        const tool_runner::Bytes point = hex_text::from_hex(device.public_hex);
        EXPECT_EQ(line.at("device_key_sha256"), fleet::to_hex(fleet::sha256(point).data(), 32));
    }
    // A key file and a public point of one device give the same fingerprint.
    Fleet by_point(2);
    by_point.manifest("manifest.csv");
    ASSERT_EQ(by_point.run({"-j", "1"}).exit_code, 0);
    std::ifstream again(by_point.file("out/report.jsonl"));
    std::getline(again, text);
    const auto line = nlohmann::json::parse(text);
    EXPECT_EQ(line.at("device_key_sha256"),
              lines[line.at("device") == lines[0].at("device") ? 0 : 1].at("device_key_sha256"));
}

}  // namespace
