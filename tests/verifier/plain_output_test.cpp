// What quorvex-verify's --plain_output may and may not do to the files around it, beyond the
// shared saver's own tests: never replace an input, keep its report in order on the redirected
// console, and leave no temporary when a signal ends the run between writing and renaming.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_snapshot.h"
#include "firmware_kit.h"
#include "signal_runs.h"
#include "verify_runs.h"

namespace {

namespace fs = std::filesystem;
using file_snapshot::node;
using tool_runner::Bytes;

constexpr int kExitInputOutput = 3;

// A packaged image and every input of a keyed, pinned check in one directory (the signing key
// copied in, so that a run that wrongly overwrites it harms only the copy).
class PlainOutputRun {
  public:
    PlainOutputRun() : plain_(firmware_kit::seeded_firmware(300, 0x01000000, 7)) {
        space_.package(plain_, "fw.sec");
        tool_runner::write_file(
            space_.file("sign.pem"),
            tool_runner::read_file(verify_runs::test_data("test_only_rsa2048_pub.pem")));
    }

    std::vector<std::string> args(const std::string &output) const {
        return {"-m", space_.file("fw.sec"),   "-e", space_.file("fw.key"),
                "-s", space_.file("sign.pem"), "-o", output};
    }
    tool_runner::RunResult verify(const std::string &output) const {
        return space_.verify(args(output));
    }

    std::string file(const std::string &name) const { return space_.file(name); }
    const fs::path &path() const { return space_.path(); }
    const Bytes &plain() const { return plain_; }

  private:
    Bytes plain_;
    verify_runs::VerifyWorkspace space_{7};
};

TEST(PlainOutputTest, OutputOverAnInputIsRefusedAndNothingChanges) {
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"image", "fw.sec"}, {"firmware_key", "fw.key"}, {"signature_key", "sign.pem"}};
    for (const auto &[option, name] : inputs) {
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(option + (through_link ? " through a link" : ""));
            PlainOutputRun run;
            std::string output = run.file(name);
            if (through_link) {
                fs::create_symlink(name, run.file("link"));
                output = run.file("link");
            }
            const auto before = file_snapshot::snapshot(run.path());
            const tool_runner::RunResult result = run.verify(output);
            EXPECT_EQ(result.exit_code, kExitInputOutput) << result.out << result.err;
            EXPECT_NE(result.err.find("quorvex-verify: --plain_output " + output +
                                      " is the same file as --" + option + " "),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(result.out, "") << "refused before any report";
            EXPECT_EQ(file_snapshot::snapshot(run.path()), before)
                << "a refused run changed a file";
        }
    }
}

// The saver writes the process's own standard output where it stands (fileio's tests); the
// verifier's report must be out before the firmware, and its closing line after it.
TEST(PlainOutputTest, OnTheRedirectedConsoleTheFirmwareStandsBetweenReportAndClosingLine) {
    PlainOutputRun run;
    const std::string console = run.file("console.txt");
    tool_runner::write_text(console, "");
    const auto before = node(console);
    tool_runner::ChildSetup redirected;
    redirected.stdout_file = console;
    const tool_runner::RunResult result = tool_runner::run(
        QUORVEX_VERIFY_BINARY, run.args("/dev/stdout"), {run.path(), {}, {}}, redirected);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Written where it stands, and for its owner alone: the plain firmware is a secret.
    EXPECT_EQ(node(console).st.st_ino, before.st.st_ino);
    EXPECT_EQ(node(console).st.st_mode & 07777, 0600u);
    // The report first, then the firmware where the report ended, then the closing line.
    const Bytes written = tool_runner::read_file(console);
    const std::string text(written.begin(), written.end());
    EXPECT_EQ(text.rfind("image: ", 0), 0u) << "the report was lost";
    const std::string plain(run.plain().begin(), run.plain().end());
    const size_t at = text.find(plain);
    ASSERT_NE(at, std::string::npos) << "the firmware is not in the file";
    EXPECT_EQ(text.substr(at + plain.size()),
              "plain firmware: /dev/stdout (" + std::to_string(plain.size()) + " bytes)\n");
}

// Stopped once the decrypted firmware is in its temporary and not yet renamed: the signal
// removes the temporary, and the run dies of the signal.
TEST(PlainOutputTest, SignalBeforeTheRenameLeavesNoTemporary) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        PlainOutputRun run;
        fs::create_directory(run.file("saved"));
        tool_runner::write_text(run.file("saved/plain.bin"), "old");
        const signal_runs::SignalledRun stopped = signal_runs::stop_and_signal(
            QUORVEX_VERIFY_BINARY, run.args(run.file("saved/plain.bin")), {}, {}, "fsync",
            run.file("saved"), signal_number);
        ASSERT_TRUE(stopped.stopped) << "the run never reached the flush";
        ASSERT_EQ(stopped.while_stopped.size(), 2u);
        EXPECT_EQ(stopped.while_stopped[0].rfind(".plain.bin.", 0), 0u)
            << "the temporary is not hidden: " << stopped.while_stopped[0];
        EXPECT_FALSE(stopped.ending.exited);
        EXPECT_EQ(stopped.ending.signal, signal_number);
        EXPECT_EQ(tool_runner::entries(run.file("saved")), std::vector<std::string>{"plain.bin"})
            << "a temporary was left behind";
        EXPECT_EQ(tool_runner::read_text(run.file("saved/plain.bin")), "old");
    }
}

}  // namespace
