// Every secret a tool writes (quorvex's random numbers, quorvex-verify's plain firmware,
// quorvex-keys' firmware and EC keys) ends readable by its owner alone, on the paths where the
// saver cannot make a new file: over a file in a folder the user may not write, and through the
// standard output redirected to a file. Where the file's mode cannot be set (another user's file)
// nothing is written. The saver's own test covers the same paths one by one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packaging_inputs.h"
#include "tool_runner.h"
#include "workspace.h"

namespace {

namespace fs = std::filesystem;
using tool_runner::Bytes;

constexpr int kNobody = 65534;
const std::string kOld = "old contents of the output, readable by everyone";

// A secret output of one tool: the command line writing it to OUT, the exit code of a failed
// save, and the bytes it writes (made once by the same run as root into a new file).
struct SecretOutput {
    std::string what;
    std::string binary;
    std::vector<std::string> args;  // "OUT" stands for the output
    int refused;
    std::string reference;  // the file in the workspace holding what the output must hold
};

std::vector<std::string> with_output(std::vector<std::string> args, const std::string &out) {
    for (std::string &arg : args)
        if (arg == "OUT") arg = out;
    return args;
}

// The inputs of every tool, in a folder of root's that nobody may read but not write (the logs
// go to a log_quorvex/ of nobody's). closed/ is another folder of root's, for the outputs: no
// temporary can be made beside them.
class SecretWorkspace : public packaging_inputs::PackagingWorkspace {
  public:
    SecretWorkspace() {
        write("sign.der", tool_runner::read_file(packaging_inputs::kSignKey));
        write("sign.pem", tool_runner::read_file(packaging_inputs::kSignPubKey));
        write("rand.bin", Bytes(32, 0x5c));
        EXPECT_EQ(run(QUORVEX_BINARY, {"-e", "key.bin", "-s", "sign.der", "-p", "sign.pem", "-f",
                                       "fw.bin", "-r", "rand.bin", "-o", "fw.sec", "-i", "7"})
                      .exit_code,
                  0);
        EXPECT_EQ(run(QUORVEX_KEYS_BINARY, {"export-ec", "key.bin", "-o", "ec.der"}).exit_code, 0);
        for (const std::string &name : tool_runner::entries(path()))
            fs::permissions(file(name), fs::perms::owner_all | fs::perms::others_read);
        fs::permissions(path(), fs::perms::owner_all | fs::perms::others_read |
                                    fs::perms::others_exec | fs::perms::group_read |
                                    fs::perms::group_exec);
        fs::create_directory(file("log_quorvex"));
        EXPECT_EQ(chown(file("log_quorvex").c_str(), kNobody, kNobody), 0);
        fs::create_directory(file("closed"));
        fs::permissions(file("closed"),
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // The image goes to a folder of nobody's own.
        fs::create_directory(file("images"));
        EXPECT_EQ(chown(file("images").c_str(), kNobody, kNobody), 0);
    }

    // A file in closed/ with the old contents, owned by uid with that mode.
    std::string old_file(const std::string &name, uid_t uid, mode_t mode) const {
        const std::string path = file("closed/" + name);
        write_text("closed/" + name, kOld);
        EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

std::vector<SecretOutput> secret_outputs() {
    const std::vector<std::string> package = {
        "-e", "key.bin",  "-s", "sign.der",      "-p", "sign.pem", "-f", "fw.bin",
        "-r", "rand.bin", "-o", "images/fw.sec", "-i", "7",        "-n", "OUT"};
    return {
        {"quorvex's random numbers", QUORVEX_BINARY, package, 255, "rand.bin"},
        {"quorvex-verify's plain firmware",
         QUORVEX_VERIFY_BINARY,
         {"-m", "fw.sec", "-e", "key.bin", "-s", "sign.pem", "-o", "OUT"},
         3,
         "fw.bin"},
        {"quorvex-keys import-ec",
         QUORVEX_KEYS_BINARY,
         {"import-ec", "ec.der", "-o", "OUT"},
         3,
         "key.bin"},
        {"quorvex-keys export-ec",
         QUORVEX_KEYS_BINARY,
         {"export-ec", "key.bin", "-o", "OUT"},
         3,
         "ec.der"},
    };
}

struct Found {
    mode_t mode;
    ino_t inode;
};

Found found(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_mode & 07777, st.st_ino};
}

TEST(SecretModes, ASecretOverAnExistingFileIsForItsOwnerAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    for (const SecretOutput &output : secret_outputs()) {
        SCOPED_TRACE(output.what);
        SecretWorkspace work;
        const Bytes secret = work.read(output.reference);
        tool_runner::ChildSetup as_nobody;
        as_nobody.user = kNobody;
        // Cases that write: the file ends with mode 0600, in its own inode, holding the secret
        // (the standard output also carries the tool's console lines).
        struct Written {
            std::string what;
            std::string output;      // the path on the command line
            std::string file;        // the file it reaches
            bool holds_only_secret;  // else the secret among the console lines
            bool through_stdout;
        };
        const std::string own = work.old_file("own", kNobody, 0644);
        const std::string redirected = work.old_file("redirected", kNobody, 0644);
        for (const Written &c :
             {Written{"over the user's own file, no temporary possible", own, own, true, false},
              Written{"the standard output redirected to a file", "/dev/stdout", redirected, false,
                      true}}) {
            SCOPED_TRACE(c.what);
            const Found before = found(c.file);
            tool_runner::ChildSetup setup = as_nobody;
            if (c.through_stdout) setup.stdout_file = c.file;
            const tool_runner::RunResult result =
                work.run(output.binary, with_output(output.args, c.output), {}, setup);
            EXPECT_EQ(result.exit_code, 0) << result.err;
            const Found after = found(c.file);
            EXPECT_EQ(after.mode, 0600u) << std::oct << after.mode;
            EXPECT_EQ(after.inode, before.inode) << "not written in place";
            const Bytes now = tool_runner::read_file(c.file);
            if (c.holds_only_secret) {
                EXPECT_EQ(now, secret);
            } else {
                EXPECT_NE(std::search(now.begin(), now.end(), secret.begin(), secret.end()),
                          now.end());
            }
        }
        // Another user's file that the user may write but whose mode only its owner may set: no
        // byte is written, the file stays as it was, mode and all.
        const std::string others = work.old_file("others", 0, 0666);
        const tool_runner::RunResult refused =
            work.run(output.binary, with_output(output.args, others), {}, as_nobody);
        EXPECT_EQ(refused.exit_code, output.refused) << refused.err;
        EXPECT_NE(refused.err.find("Operation not permitted"), std::string::npos) << refused.err;
        EXPECT_EQ(tool_runner::read_text(others), kOld);
        EXPECT_EQ(found(others).mode, 0666u);
        EXPECT_EQ(tool_runner::entries(work.file("closed")),
                  (std::vector<std::string>{"others", "own", "redirected"}));
    }
}

}  // namespace
