// quorvex-batch given bad input: rows that fail alone with a reason, manifests and inputs that
// refuse the whole batch before any image, CSV as spreadsheets write it, and hostile paths.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fleet.h"
#include "signal_runs.h"

namespace {

using fleet::Fleet;

TEST(BatchInput, BadRowsFailAloneEachWithItsReason) {
    Fleet fleet(2);
    std::string off_curve = fleet.devices[1].public_hex;
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';
    std::string bad_hex = fleet.devices[1].public_hex;
    bad_hex[40] = 'g';
    struct Case {
        std::string device, public_key, firmware_key, reason;
    } cases[] = {
        {"bad-hex", bad_hex, "", "other than a hexadecimal digit at position 41"},
        {"short", "04abcd", "", "is 6 characters long, not 130"},
        {"off-curve", off_curve, "", "is not a point on P-256"},
        {"compressed", "02" + fleet.devices[1].public_hex.substr(2), "", "does not start with 04"},
        {"a/b", fleet.devices[1].public_hex, "", "has '/' at position 2"},
        {"..", fleet.devices[1].public_hex, "", "starts with a dot"},
        {"both", fleet.devices[1].public_hex, "keys/dev-1.key",
         "both of public_key and firmware_key"},
        {"neither", "", "", "neither of public_key and firmware_key"},
        {"no-key-file", "", "keys/missing.key",
         "firmware_key \"keys/missing.key\": No such file or directory"},
        {"short-key-file", "", "fw.bin", "firmware_key \"fw.bin\": it has 304 bytes, not 32"},
    };
    std::string manifest =
        "device,public_key,firmware_key\ngood," + fleet.devices[0].public_hex + ",\n";
    for (const Case &c : cases)
        manifest += c.device + "," + c.public_key + "," + c.firmware_key + "\n";
    tool_runner::write_text(fleet.file("manifest.csv"), manifest);

    const auto result = fleet.run({"-j", "1"});
    EXPECT_EQ(result.exit_code, 2) << result.err;
    const auto lines = fleet.report();
    ASSERT_EQ(lines.size(), 1 + std::size(cases));
    for (const fleet::Line &line : lines) {
        if (line.device == "good") {
            EXPECT_EQ(line.status, "ok");
            continue;
        }
        const Case *c = nullptr;
        for (const Case &candidate : cases)
            if (candidate.device == line.device) c = &candidate;
        ASSERT_NE(c, nullptr) << line.device;
        SCOPED_TRACE(c->device);
        EXPECT_EQ(line.status, "failed");
        EXPECT_NE(line.error.find(c->reason), std::string::npos) << line.error;
        EXPECT_EQ(line.error.rfind("row ", 0), 0u) << line.error;
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out/" + c->device + ".bin")));
    }
    // One ERROR line per failed row in the log, naming its row.
    const std::string log = tool_runner::read_log(fleet.path(), "ERROR");
    size_t errors = 0;
    for (size_t at = log.find("] row "); at != std::string::npos; at = log.find("] row ", at + 1))
        ++errors;
    EXPECT_EQ(errors, std::size(cases)) << log;
    EXPECT_EQ(log.find(fleet.devices[1].public_hex), std::string::npos);
}

TEST(BatchInput, RefusalsOfTheWholeBatchComeBeforeAnyImage) {
    Fleet fleet(2);
    const std::string good = fleet.devices[0].public_hex;
    struct Case {
        const char *name;
        std::string manifest;  // written as manifest.csv unless empty with a missing file
        std::vector<std::string> extra;
        std::string reason;
    } cases[] = {
        {"duplicate",
         "device,public_key\nx," + good + "\ny," + good + "\nx," + good + "\n",
         {},
         "names device \"x\" twice"},
        {"no device column", "name,public_key\nx," + good + "\n", {}, "no device column"},
        {"no key column", "device,key\nx," + good + "\n", {}, "neither a public_key nor"},
        {"empty", "", {}, "the manifest is empty"},
        {"header only", "device,public_key\r\n", {}, "no device rows"},
        {"unclosed quote", "device,public_key\n\"x," + good + "\n", {}, "not closed"},
        {"missing manifest", "-", {"-m", "nowhere.csv"}, "nowhere.csv"},
        {"missing firmware",
         "device,public_key\nx," + good + "\n",
         {"-f", "none.bin"},
         "cannot read ori_firmware \"none.bin\": No such file or directory"},
        {"firmware without tag",
         "device,public_key\nx," + good + "\n",
         {"-f", "keys/dev-0.key"},
         "ori_firmware \"keys/dev-0.key\" is too short to hold its 48-byte information header"},
        {"missing key",
         "device,public_key\nx," + good + "\n",
         {"-s", "none.der"},
         "cannot read signature_key \"none.der\": No such file or directory"},
        {"EC key",
         "device,public_key\nx," + good + "\n",
         {"-s", std::string(QUORVEX_TEST_DATA) + "/test_only_ec_p256.der"},
         "test_only_ec_p256.der\" refused: the key is not an RSA key"},
        {"RSA-1024 key",
         "device,public_key\nx," + good + "\n",
         {"-s", std::string(QUORVEX_TEST_DATA) + "/test_only_rsa1024.der"},
         "test_only_rsa1024.der\" refused: the key is not RSA-2048 with a public exponent below "
         "2^24 (its modulus has 1024 bits)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.manifest != "-") tool_runner::write_text(fleet.file("manifest.csv"), c.manifest);
        const auto result = fleet.run(c.extra);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        // One failure, one line: the batch says it in its own words, once.
        const std::regex error_line("(^|\n)(\x1b\\[0;31m)?E[0-9]{4} ");
        EXPECT_EQ(
            std::distance(std::sregex_iterator(result.err.begin(), result.err.end(), error_line),
                          std::sregex_iterator()),
            1)
            << result.err;
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out"))) << "made the output folder";
    }
}

// A spreadsheet's export: a byte-order mark, CRLF line ends, quoted fields (one with a comma and
// a line break in an unknown column), columns in another order, a blank line.
TEST(BatchInput, ReadsCsvAsSpreadsheetsWriteIt) {
    Fleet fleet(3);
    const auto &d = fleet.devices;
    const std::string manifest =
        "\xEF\xBB\xBF"
        "firmware_key,note,\"device\",public_key\r\n"
        ",\"first, \"\"quoted\"\"\r\nand broken\",\"dev-0\",\"" +
        d[0].public_hex + "\"\r\n" + d[1].key_file + ",,dev-1,\r\n\r\n" + ",plain,dev-2," +
        d[2].public_hex + "\r\n";
    tool_runner::write_text(fleet.file("manifest.csv"), manifest);
    const auto result = fleet.run({"-j", "1"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = fleet.report();
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].device, d[i].name);
        EXPECT_EQ(lines[i].status, "ok") << lines[i].error;
    }
}

// What a careless command line can point at each other: nothing is overwritten, and nothing
// reports success that did not happen.
TEST(BatchInput, RefusesToOverwriteItsOwnInputs) {
    Fleet fleet(2);
    const std::string manifest = tool_runner::read_text(fleet.manifest("manifest.csv"));

    auto same = fleet.run({"-r", "manifest.csv"});
    EXPECT_EQ(same.exit_code, 3);
    EXPECT_NE(same.err.find("the report \"manifest.csv\" is the manifest, refusing to write to it"),
              std::string::npos)
        << same.err;
    EXPECT_EQ(tool_runner::read_text(fleet.file("manifest.csv")), manifest);

    tool_runner::write_text(fleet.file("a-file"), "x");
    auto file_out = fleet.run({"-o", "a-file"});
    EXPECT_EQ(file_out.exit_code, 3);
    EXPECT_NE(file_out.err.find("is not a folder"), std::string::npos) << file_out.err;

    // The report, and the manifest itself, where an image is to go: those rows fail, the rest
    // are made, and both files stay what they were.
    tool_runner::fs::create_directories(fleet.file("out"));
    tool_runner::write_text(fleet.file("out/dev-1.bin"), manifest);
    auto inside = fleet.run({"-j", "1", "-m", "out/dev-1.bin", "-r", "out/dev-0.bin"});
    EXPECT_EQ(inside.exit_code, 2) << inside.err;
    EXPECT_EQ(tool_runner::read_text(fleet.file("out/dev-1.bin")), manifest);
    const auto lines = fleet.report("out/dev-0.bin");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].error.find("is the report, refusing"), std::string::npos) << lines[0].error;
    EXPECT_NE(lines[1].error.find("is the manifest, refusing"), std::string::npos)
        << lines[1].error;

    // A link under an image's name is not followed out of the folder; a FIFO as the report is
    // refused before it could block the run.
    tool_runner::fs::remove_all(fleet.file("out"));
    tool_runner::fs::create_directories(fleet.file("out"));
    tool_runner::write_text(fleet.file("elsewhere"), "keep");
    tool_runner::fs::create_symlink(fleet.file("elsewhere"), fleet.file("out/dev-0.bin"));
    auto linked = fleet.run({"-j", "1"});
    EXPECT_EQ(linked.exit_code, 2) << linked.err;
    EXPECT_EQ(tool_runner::read_text(fleet.file("elsewhere")), "keep");
    EXPECT_NE(linked.err.find("is a symbolic link"), std::string::npos) << linked.err;
    ASSERT_EQ(mkfifo(fleet.file("fifo").c_str(), 0600), 0);
    auto fifo = fleet.run({"-j", "1", "-r", "fifo"});
    EXPECT_EQ(fifo.exit_code, 3) << fifo.err;
}

// A manifest edited while the batch runs: the rows read for the images may not be those the
// check read (a device added twice, a key changed), so the batch stops, exit 3, whether the edit
// adds a row or changes a byte in place. The rows reach past the reader's first chunk, so that
// the edit, made while the first image is flushed, lands before the reading ends.
TEST(BatchInput, AManifestEditedDuringTheRunStopsTheBatch) {
    Fleet fleet(1);
    std::string text = "device,public_key,note\n";
    for (int i = 0; i < 100; ++i)
        text += "dev-" + std::to_string(i) + "," + fleet.devices[0].public_hex + "," +
                std::string(1000, 'n') + "\n";
    const std::string manifest = fleet.file("manifest.csv");
    struct Edit {
        const char *name;
        std::function<void()> apply;
    };
    const std::vector<Edit> edits = {
        {"a row appended",
         [&] {
             std::ofstream(manifest, std::ios::app)
                 << "dev-0," << fleet.devices[0].public_hex << ",x\n";
         }},
        {"a byte changed in place", [&] {
             std::fstream file(manifest, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(-2, std::ios::end);
             file.put('m');
         }}};
    for (const Edit &edit : edits) {
        SCOPED_TRACE(edit.name);
        tool_runner::write_text(manifest, text);
        tool_runner::fs::remove_all(fleet.file("out"));
        tool_runner::fs::remove_all(fleet.file("log_quorvex"));
        tool_runner::fs::create_directories(fleet.file("out"));
        const signal_runs::SignalledRun run = signal_runs::stop_then(
            QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "2"}), fleet.options(), {}, "fsync",
            fleet.file("out"), [&](pid_t) { edit.apply(); });
        ASSERT_TRUE(run.stopped);
        EXPECT_TRUE(run.ending.exited);
        EXPECT_EQ(run.ending.exit_code, 3);
        EXPECT_NE(tool_runner::read_log(fleet.path(), "ERROR")
                      .find("manifest manifest.csv changed while the batch read it"),
                  std::string::npos);
    }
}

// The ERROR lines of a run's log, messages only.
std::vector<std::string> logged_errors(const Fleet &fleet) {
    std::vector<std::string> messages;
    std::istringstream log(tool_runner::read_log(fleet.path(), "ERROR"));
    for (std::string text; std::getline(log, text);) {
        tool_runner::LogLine line;
        if (tool_runner::parse_log_line(text, line)) messages.push_back(line.message);
    }
    return messages;
}

// -a takes only a whole hexadecimal number at or below the firmware's image_addr (0x01000000
// here). Before, each text was read with strtoul's rules: "0x1O000000" made every image for
// 0x00000001 with exit 0, "zz", "" and "0x" for 0, " 0x10", "0x10 " and "+0x10" for 0x10, "-1"
// for 0xFFFFFFFF, and 0x01000001 wrapped the counter base to 0xFFFFFFFF, all with exit 0.
TEST(BatchInput, BaseAddressIsAWholeHexadecimalNumberNotAboveTheImage) {
    const std::string refused = " is no base address: ";
    struct Case {
        std::string base_addr;
        const char *report_base;  // the ok lines' base_addr; nullptr: refused with exit 1
        std::string error;        // the one ERROR line when refused
    } cases[] = {
        {"0x01000000", "0x01000000", ""},
        {"01000000", "0x01000000", ""},
        {"0X00f00000", "0x00F00000", ""},
        {"0x1O000000", nullptr,
         "--base_addr \"0x1O000000\"" + refused + "'O' (character 4) is not a hexadecimal digit"},
        {"zz", nullptr,
         "--base_addr \"zz\"" + refused + "'z' (character 1) is not a hexadecimal digit"},
        {"", nullptr, "--base_addr \"\"" + refused + "it is empty"},
        {"0x", nullptr, "--base_addr \"0x\"" + refused + "no hexadecimal digit follows 0x"},
        {"0x100000000", nullptr,
         "--base_addr \"0x100000000\"" + refused + "its value is above 0xFFFFFFFF"},
        {" 0x10", nullptr,
         "--base_addr \" 0x10\"" + refused + "' ' (character 1) is not a hexadecimal digit"},
        {"0x10 ", nullptr,
         "--base_addr \"0x10 \"" + refused + "' ' (character 5) is not a hexadecimal digit"},
        {"+0x10", nullptr,
         "--base_addr \"+0x10\"" + refused + "'+' (character 1) is not a hexadecimal digit"},
        {"-1", nullptr,
         "--base_addr \"-1\"" + refused + "'-' (character 1) is not a hexadecimal digit"},
        {"1\nE0101 00:00:00 FORGED", nullptr,
         "--base_addr \"1\\x0aE0101 00:00:00 FORGED\"" + refused +
             "\\x0a (character 2) is not a hexadecimal digit"},
        {"0x01000001", nullptr,
         "ori_firmware \"fw.bin\" and --base_addr: the base address 0x01000001 is above image_addr "
         "0x01000000, so the counter base (image_addr - base address) would wrap around to "
         "0xFFFFFFFF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("-a \"" + c.base_addr + "\"");
        Fleet fleet(2);
        fleet.manifest("manifest.csv");
        const auto result = fleet.run({"-a", c.base_addr, "-j", "1"});
        if (c.report_base == nullptr) {
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_EQ(logged_errors(fleet), std::vector<std::string>{c.error});
            EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out")));
            continue;
        }
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::istringstream report(tool_runner::read_text(fleet.file("out/report.jsonl")));
        size_t ok_lines = 0;
        for (std::string line; std::getline(report, line); ++ok_lines) {
            const nlohmann::json object = nlohmann::json::parse(line);
            EXPECT_EQ(object.at("status"), "ok");
            EXPECT_EQ(object.at("base_addr"), c.report_base);
        }
        EXPECT_EQ(ok_lines, 2u);
    }
}

// Without -a the default 0x01000000 is checked the same way against the firmware's own address.
TEST(BatchInput, TheDefaultBaseAddressAboveTheImageIsRefused) {
    Fleet fleet(1);
    fleet.manifest("manifest.csv");
    fleet.write("fw.bin", firmware_kit::plain_firmware(fleet.plain, 0x00800000));
    const auto refused = fleet.run({});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(
        logged_errors(fleet),
        std::vector<std::string>{
            "ori_firmware \"fw.bin\" and the default base address: the base address 0x01000000 "
            "is above image_addr 0x00800000, so the counter base (image_addr - base "
            "address) would wrap around to 0xFF800000"});
    EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out")));
    // Equal to image_addr: the counter base 0.
    const auto made = fleet.run({"-a", "0x00800000"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    ASSERT_EQ(fleet.report().size(), 1u);
    EXPECT_EQ(fleet.report()[0].status, "ok");
}

TEST(BatchInput, CommandLineRefusals) {
    Fleet fleet(1);
    fleet.manifest("manifest.csv");
    for (const std::vector<std::string> &extra :
         std::vector<std::vector<std::string>>{{"--shard", "1/1"},
                                               {"--shard", "-1/2"},
                                               {"--shard", "1/0"},
                                               {"--shard", "1/2/3"},
                                               {"--shard", " 0/2"},
                                               {"-j", "0"},
                                               {"-j", "129"},
                                               {"-i", "65536"},
                                               {"-a", "100000000"}}) {
        SCOPED_TRACE(extra[0] + " " + extra[1]);
        const auto result = fleet.run(extra);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out")));
    }
    const auto help = fleet.run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char *option : {"--manifest", "--ori_firmware", "--signature_key", "--out_dir",
                               "--product_id", "--base_addr", "--jobs", "--shard", "--report",
                               "--resume", "--audit", "--version", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

}  // namespace
