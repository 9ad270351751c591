// quorvex-verify's output holds outside text (the image's path, key paths, a token's URI, the
// words of its own command line) only escaped: no such text can add a line to the text report
// or to a message, nor send escape codes to a terminal. The JSON report stays JSON.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firmware_kit.h"
#include "verify_runs.h"

namespace {

using tool_runner::Bytes;
using verify_runs::test_data;
using verify_runs::VerifyWorkspace;

// A name that, printed as it is, ends the image line and forges a passing result above the real
// one.
const std::string kForgingName = "evil\nresult: pass (14 passed, 0 skipped)";
const std::string kForgingShown = "evil\\x0aresult: pass (14 passed, 0 skipped)";

std::vector<std::string> lines_starting(const std::string &text, const std::string &start) {
    std::vector<std::string> found;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        if (line.rfind(start, 0) == 0) found.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return found;
}

// The image for another product: the real result is fail, and the one result line says so.
TEST(OutsideText, AnImageNameCannotForgeAResultLine) {
    VerifyWorkspace space;
    space.package(firmware_kit::seeded_firmware(64, 0x01000000, 2), "fw.sec");
    std::filesystem::copy_file(space.file("fw.sec"), space.file(kForgingName));
    const std::vector<std::string> args = {
        "-m", space.file(kForgingName), "-i", "4661", "-s", test_data("test_only_rsa2048_pub.pem")};

    const tool_runner::RunResult text = space.verify(args);
    EXPECT_EQ(text.exit_code, 2) << text.out;
    EXPECT_EQ(lines_starting(text.out, "result:"),
              std::vector<std::string>{"result: fail (1 failed, 9 passed, 4 skipped)"})
        << text.out;
    EXPECT_EQ(text.out.rfind("image: " + space.file(kForgingShown) + " (968 bytes)\n", 0), 0u)
        << text.out;

    // The JSON report carries the name as it is, in a JSON string.
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    const tool_runner::RunResult json = space.verify(json_args);
    EXPECT_EQ(json.exit_code, 2);
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
    const nlohmann::json report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["image"], space.file(kForgingName));
    EXPECT_EQ(report["result"], "fail");
}

// The line that names the written plain firmware.
TEST(OutsideText, ThePlainOutputLineShowsItsPathEscaped) {
    VerifyWorkspace space;
    const std::string digest =
        space.package(firmware_kit::seeded_firmware(64, 0x01000000, 2), "fw.sec");
    const std::string output = space.file("plain\nresult: pass\x1b[0m.bin");
    const tool_runner::RunResult run = space.verify(
        {"-m", space.file("fw.sec"), "-e", space.file("fw.key"), "-k", digest, "-o", output});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(std::filesystem::exists(output));
    EXPECT_EQ(lines_starting(run.out, "result:").size(), 1u) << run.out;
    EXPECT_NE(run.out.find("\nplain firmware: " + space.file("plain\\x0aresult: pass\\x1b[0m.bin") +
                           " (112 bytes)\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

// Every message that names an input or repeats an argument: one line, the outside text escaped.
TEST(OutsideText, MessagesShowPathsUrisAndArgumentsEscaped) {
    VerifyWorkspace space;
    const std::string digest =
        space.package(firmware_kit::seeded_firmware(64, 0x01000000, 2), "fw.sec");
    const std::string image = space.file("fw.sec");
    const std::string hostile = "a\nresult: pass\x1b[2J";
    const std::string shown = "a\\x0aresult: pass\\x1b[2J";
    tool_runner::write_file(space.file(hostile + ".key"), Bytes(31, 1));
    std::filesystem::copy_file(test_data("test_only_ec_p256.der"), space.file(hostile + ".der"));
    std::filesystem::copy_file(image, space.file(hostile + ".sec"));
    struct MessageCase {
        const char *what;
        std::vector<std::string> args;
        int exit_code;
        std::string message;  // the first line of standard error, exactly
    };
    const MessageCase cases[] = {
        {"a missing image",
         {"-m", space.file(hostile)},
         3,
         "quorvex-verify: cannot read the image \"" + space.file(shown) +
             "\": No such file or directory"},
        {"a short firmware key",
         {"-m", image, "-e", space.file(hostile + ".key")},
         3,
         "quorvex-verify: the firmware key " + space.file(shown + ".key") +
             " has 31 bytes, not 32"},
        {"a signature key that is no RSA key",
         {"-m", image, "-s", space.file(hostile + ".der")},
         3,
         "quorvex-verify: the signature key \"" + space.file(shown + ".der") +
             "\": not an RSA key"},
        {"a token URI",
         {"-m", image, "-s", "pkcs11:object=" + hostile + ";pin-value=1234"},
         3,
         // A URI is shown as a URI writes its bytes: percent-encoded; an attribute it does not
         // know (a PIN in the path) not at all.
         "quorvex-verify: the signature key pkcs11:object=a%0Aresult:%20pass%1B[2J;"
         "(unknown)=(hidden): unknown attribute \"pin-value\" in the pkcs11 URI"},
        {"the plain output over the image",
         {"-m", space.file(hostile + ".sec"), "-e", space.file("fw.key"), "-k", digest, "-o",
          space.file(hostile + ".sec")},
         3,
         "quorvex-verify: --plain_output " + space.file(shown + ".sec") +
             " is the same file as --image " + space.file(shown + ".sec") +
             ", refusing to overwrite it"},
        {"the plain output into a missing folder",
         {"-m", image, "-e", space.file("fw.key"), "-k", digest, "-o",
          space.file(hostile + "/plain.bin")},
         3,
         "quorvex-verify: failed to open file: \"" + space.file(shown + "/plain.bin") +
             "\": No such file or directory"},
        {"a refused value",
         {"-m", image, "--product_id=" + hostile},
         1,
         "option value is invalid: --product_id=" + shown},
        {"an undefined option", {"-m", image, "--" + hostile}, 1, "undefined option: --" + shown},
        {"an undefined letter", {"-m", image, "-\x1b"}, 1, "undefined short option: -\\x1b"},
    };
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.what);
        const tool_runner::RunResult run = space.verify(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message) << run.err;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        EXPECT_EQ(lines_starting(run.err, "result:").size(), 0u) << run.err;
        // Nothing but the usage follows a refused command line.
        if (c.exit_code == 1) {
            EXPECT_EQ(run.err.find("\nusage: "), c.message.size()) << run.err;
        } else {
            EXPECT_EQ(run.err, c.message + "\n");
        }
    }
}

}  // namespace
