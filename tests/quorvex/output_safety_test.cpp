// What quorvex's outputs may and may not do to the files around them, beyond the shared saver's
// own tests: never replace an input or the other output, put an output on the redirected console
// after the console's lines, leave no temporary when a signal ends the run, keep an old image
// whole when the disk is full, and never take a closed standard descriptor for a file.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_snapshot.h"
#include "packaging_inputs.h"
#include "save_interposer.h"
#include "signal_runs.h"
#include "tool_runner.h"
#include "workspace.h"

namespace {

namespace fs = std::filesystem;
using file_snapshot::node;
using file_snapshot::NodeState;
using file_snapshot::snapshot;
using packaging_inputs::plain_firmware;
using packaging_inputs::test_firmware_key;
using tool_runner::Bytes;

constexpr int kExitRefused = 255;  // -1
constexpr uint32_t kBodyBytes = 256;
constexpr size_t kImageBytes = kBodyBytes + SECURE_HEADER_BYTES;
constexpr int kNobody = 65534;

Bytes random_numbers() {
    Bytes numbers(32);
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint8_t>(0x40 + 3 * i);
    return numbers;
}

// Every input in one working directory (the key files copied in, so that a run that wrongly
// overwrites one harms only the copy), and an old file under both output names.
struct Packaging : workspace::Workspace {
    std::map<std::string, std::string> options = {
        {"firmware_key", "key.bin"},       {"signature_key", "sign.der"},
        {"signature_pub_key", "sign.pem"}, {"ori_firmware", "fw.bin"},
        {"rand_number", "rand.bin"},       {"output", "out.bin"},
        {"random_output", "rnd.bin"},      {"product_id", "4660"}};

    explicit Packaging(uint32_t body_bytes = kBodyBytes) {
        write("key.bin", test_firmware_key());
        write("fw.bin", plain_firmware(body_bytes));
        write("rand.bin", random_numbers());
        write("sign.der", tool_runner::read_file(packaging_inputs::kSignKey));
        write("sign.pem", tool_runner::read_file(packaging_inputs::kSignPubKey));
        write_text("out.bin", "old image");
        write_text("rnd.bin", "old random numbers");
    }

    std::vector<std::string> args() const {
        std::vector<std::string> list;
        for (const auto &[name, value] : options) list.push_back("--" + name + "=" + value);
        return list;
    }

    using workspace::Workspace::run;
    // quorvex with the options.
    tool_runner::RunResult run(const tool_runner::ChildSetup &setup = {}) const {
        return run(QUORVEX_BINARY, args(), {}, setup);
    }
};

// ---- An output never replaces an input or the other output ----

struct SameFileCase {
    std::string what;
    std::map<std::string, std::string> options;              // replaced in the run's options
    std::vector<std::pair<std::string, std::string>> links;  // made first: link, target
    std::string named;  // the option the message must name beside the output
};

std::vector<SameFileCase> same_file_cases() {
    const std::map<std::string, std::string> inputs = {{"rand_number", "rand.bin"},
                                                       {"firmware_key", "key.bin"},
                                                       {"signature_key", "sign.der"},
                                                       {"signature_pub_key", "sign.pem"},
                                                       {"ori_firmware", "fw.bin"}};
    std::vector<SameFileCase> cases;
    for (const char *output : {"output", "random_output"}) {
        std::map<std::string, std::string> targets = inputs;
        // The other output; out.bin and rnd.bin exist, so the pair is also checked by inode.
        targets[output == std::string("output") ? "random_output" : "output"] =
            output == std::string("output") ? "rnd.bin" : "out.bin";
        for (const auto &[input, file] : targets) {
            // The image's output is checked first, so a pair of outputs is named from its side.
            const std::string named = inputs.count(input) ? input : "random_output";
            cases.push_back({std::string(output) + " is " + input, {{output, file}}, {}, named});
            cases.push_back({std::string(output) + " links to " + input,
                             {{output, "link.bin"}},
                             {{"link.bin", file}},
                             named});
        }
    }
    // Both outputs to one name that does not exist yet: compared as paths.
    cases.push_back({"both outputs to one new file",
                     {{"output", "new.bin"}, {"random_output", "./new.bin"}},
                     {},
                     "random_output"});
    cases.push_back({"both outputs to a new file in a missing directory",
                     {{"output", "made/new.bin"}, {"random_output", "made/../made/new.bin"}},
                     {},
                     "random_output"});
    cases.push_back({"an output through a dangling link to the other",
                     {{"output", "dangling.bin"}, {"random_output", "new.bin"}},
                     {{"dangling.bin", "new.bin"}},
                     "random_output"});
    return cases;
}

TEST(SameFileTest, OutputOverAnInputOrTheOtherOutputIsRefusedAndNothingChanges) {
    for (const SameFileCase &c : same_file_cases()) {
        SCOPED_TRACE(c.what);
        Packaging run;
        for (const auto &[link, target] : c.links) fs::create_symlink(target, run.file(link));
        for (const auto &[name, value] : c.options) run.options[name] = value;
        const auto before = snapshot(run.path());
        const tool_runner::RunResult result = run.run();
        EXPECT_EQ(result.exit_code, kExitRefused) << result.err;
        const std::string errors = tool_runner::read_log(run.path(), "ERROR");
        EXPECT_NE(errors.find("is the same file as " + c.named + " "), std::string::npos) << errors;
        EXPECT_NE(result.err.find("refusing to overwrite it!"), std::string::npos) << result.err;
        EXPECT_EQ(snapshot(run.path()), before) << "a refused run changed a file";
    }
}

// ---- An output on the redirected console joins the console's lines ----

// The saver writes the process's own standard output where it stands (fileio's tests); the tool
// must have flushed its own lines to it first.
TEST(WriteThroughTest, AnOutputOnTheRedirectedConsoleFollowsTheConsoleLines) {
    for (const char *option : {"output", "random_output"}) {
        const bool image = option == std::string("output");
        SCOPED_TRACE(std::string(option) + " to /dev/stdout, redirected to a file");
        Packaging run;
        const std::string console = run.file("console.txt");
        tool_runner::write_text(console, "");
        run.options[option] = "/dev/stdout";
        const NodeState before = node(console);
        tool_runner::ChildSetup redirected;
        redirected.stdout_file = console;
        const tool_runner::RunResult result = run.run(redirected);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // Written where it stands; the random numbers, a secret, make the file their owner's
        // alone (the saver's tests).
        const NodeState after = node(console);
        EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        EXPECT_EQ(after.st.st_mode & 07777, image ? before.st.st_mode & 07777 : 0600);
        const Bytes written = tool_runner::read_file(console);
        const std::string text(written.begin(), written.end());
        EXPECT_EQ(text.rfind("1\n2\n", 0), 0u) << "the console lines were lost";
        EXPECT_GE(written.size(), (image ? kImageBytes : 32) + 4);
        if (!image) {
            const Bytes numbers = random_numbers();
            EXPECT_NE(std::search(written.begin(), written.end(), numbers.begin(), numbers.end()),
                      written.end());
        }
    }
}

// ---- A signal between writing and renaming leaves no temporary ----

struct SignalCase {
    const char *what;
    const char *option;  // the output whose saving is stopped, in its own directory
    const char *call;    // where it stops
    int signal_number;
    std::vector<int> ignored;  // as the run was started
    bool replaced;             // the old file is replaced (else kept as it was)
};

TEST(SignalTest, SignalAtTheRenameLeavesNoTemporary) {
    const SignalCase cases[] = {
        {"random numbers, SIGTERM before the rename", "random_output", "fsync", SIGTERM, {}, false},
        {"random numbers, SIGINT before the rename", "random_output", "fsync", SIGINT, {}, false},
        {"random numbers, SIGHUP before the rename", "random_output", "fsync", SIGHUP, {}, false},
        {"image, SIGTERM before the rename", "output", "fsync", SIGTERM, {}, false},
        {"random numbers, SIGTERM during the rename", "random_output", "rename", SIGTERM, {}, true},
        // nohup: an ignored SIGHUP stays ignored, and the run completes.
        {"random numbers, ignored SIGHUP", "random_output", "fsync", SIGHUP, {SIGHUP}, true},
    };
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(c.what);
        Packaging run;
        fs::create_directory(run.file("saved"));
        const std::string old_text = "old file";
        tool_runner::write_text(run.file("saved/target.bin"), old_text);
        run.options[c.option] = "saved/target.bin";
        tool_runner::RunOptions options;
        options.working_dir = run.path();
        tool_runner::ChildSetup setup;
        setup.ignored_signals = c.ignored;
        const signal_runs::SignalledRun stopped = signal_runs::stop_and_signal(
            QUORVEX_BINARY, run.args(), options, setup, c.call, run.file("saved"), c.signal_number);

        ASSERT_TRUE(stopped.stopped) << "the run never reached " << c.call;
        // The moment is the one that matters: the temporary exists beside the old file.
        ASSERT_EQ(stopped.while_stopped.size(), 2u);
        EXPECT_EQ(stopped.while_stopped[0].rfind(".target.bin.", 0), 0u);
        if (c.ignored.empty()) {
            EXPECT_FALSE(stopped.ending.exited);
            EXPECT_EQ(stopped.ending.signal, c.signal_number) << "did not die of the signal";
        } else {
            EXPECT_TRUE(stopped.ending.exited);
            EXPECT_EQ(stopped.ending.exit_code, 0);
        }
        EXPECT_EQ(tool_runner::entries(run.file("saved")), std::vector<std::string>{"target.bin"})
            << "a temporary was left behind";
        const Bytes now = tool_runner::read_file(run.file("saved/target.bin"));
        if (!c.replaced) {
            EXPECT_EQ(std::string(now.begin(), now.end()), old_text);
        } else if (c.option == std::string("random_output")) {
            EXPECT_EQ(now, random_numbers());
        }
    }
}

// ---- Writing in place: a full disk keeps the old image whole, a sticky directory is no wall ----

// Runs quorvex as nobody in a child with its own mount namespace, the output directory a small
// tmpfs the run may not create files in: the saver must write the old image in place. The
// child reports back through files outside the tmpfs. Returns a reason to skip, or "".
struct InPlaceOutcome {
    std::string skip;
    tool_runner::RunResult result;
    Bytes after;
    bool same_inode = false;
};

InPlaceOutcome run_in_place_on_tmpfs(const Packaging &run, size_t free_bytes_left) {
    InPlaceOutcome outcome;
    if (geteuid() != 0) {
        outcome.skip = "needs root to mount a tmpfs and to run as another user";
        return outcome;
    }
    const fs::path disk = run.path() / "disk";
    const fs::path report = run.path() / "report";
    fs::create_directory(disk);
    fs::create_directory(report);
    // Nobody reads the inputs and writes its log in the working directory.
    fs::permissions(run.path(), fs::perms::all);
    for (const char *input : {"key.bin", "fw.bin", "rand.bin", "sign.der", "sign.pem"})
        fs::permissions(run.file(input), fs::perms::owner_all | fs::perms::others_read);

    tool_runner::reachable_copy(QUORVEX_BINARY);  // made here, so that the child's run finds it
    const pid_t child = fork();
    if (child == 0) {
        auto note = [&](const std::string &name, const std::string &text) {
            std::ofstream(report / name) << text;
        };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(10);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) _exit(11);
        const fs::path image = disk / "out.img";
        const Bytes old_image(5000, 0x5A);
        tool_runner::write_file(image, old_image);
        if (chown(image.c_str(), kNobody, kNobody) != 0) _exit(12);
        struct statvfs vfs;
        if (statvfs(disk.c_str(), &vfs) != 0) _exit(12);
        const size_t free_now = vfs.f_bavail * vfs.f_frsize;
        if (free_now > free_bytes_left)
            tool_runner::write_file(disk / "filler", Bytes(free_now - free_bytes_left, 0));
        struct stat st_before;
        stat(image.c_str(), &st_before);
        tool_runner::ChildSetup as_nobody;
        as_nobody.user = kNobody;
        const tool_runner::RunResult result = run.run(as_nobody);
        struct stat st_after;
        const bool there = stat(image.c_str(), &st_after) == 0;
        note("exit", std::to_string(result.exit_code));
        note("err", result.err);
        note("inode", there && st_after.st_ino == st_before.st_ino ? "same" : "other");
        std::error_code ignored;
        fs::copy_file(image, report / "after", ignored);
        fs::remove(disk / "filler", ignored);
        bool only_image = true;
        for (const auto &entry : fs::directory_iterator(disk))
            only_image = only_image && entry.path().filename() == "out.img";
        note("leftovers", only_image ? "none" : "some");
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) {
        outcome.skip = "no private mount namespace with a tmpfs here (unshare or mount refused)";
        return outcome;
    }
    if (WEXITSTATUS(status) != 0) {
        outcome.skip = "";
        outcome.result.exit_code = -1000 - WEXITSTATUS(status);
        return outcome;
    }
    outcome.result.exit_code = std::stoi(tool_runner::read_text(report / "exit"));
    outcome.result.err = tool_runner::read_text(report / "err");
    outcome.same_inode = tool_runner::read_text(report / "inode") == "same";
    outcome.after = tool_runner::read_file(report / "after");
    EXPECT_EQ(tool_runner::read_text(report / "leftovers"), "none") << "the disk kept a stray file";
    return outcome;
}

TEST(InPlaceTest, FullDiskFailsBeforeTheOldImageIsTouched) {
    constexpr uint32_t kLargeBody = 212000;  // a new image far larger than the old one
    Packaging run(kLargeBody);
    run.options.erase("random_output");
    run.options["output"] = "disk/out.img";
    const InPlaceOutcome full = run_in_place_on_tmpfs(run, 64 * 1024);
    if (!full.skip.empty()) GTEST_SKIP() << full.skip;
    EXPECT_EQ(full.result.exit_code, kExitRefused) << full.result.err;
    EXPECT_NE(full.result.err.find("No space left on device"), std::string::npos)
        << full.result.err;
    EXPECT_TRUE(full.same_inode);
    EXPECT_EQ(full.after, Bytes(5000, 0x5A)) << "the old image was overwritten in part";

    // With room for it the same run writes the new image into the old file's inode: the test
    // above met the in-place path, not some other refusal.
    Packaging roomy(kLargeBody);
    roomy.options.erase("random_output");
    roomy.options["output"] = "disk/out.img";
    const InPlaceOutcome written = run_in_place_on_tmpfs(roomy, 512 * 1024);
    ASSERT_TRUE(written.skip.empty()) << written.skip;
    EXPECT_EQ(written.result.exit_code, 0) << written.result.err;
    EXPECT_TRUE(written.same_inode) << "the image was not written in place";
    EXPECT_EQ(written.after.size(), kLargeBody + SECURE_HEADER_BYTES);
}

// A run as nobody in a sticky directory of root's, over root's world-writable out.bin: the file
// may be opened but not renamed over, so the saver must write it in place.
tool_runner::RunResult run_in_sticky_directory(Packaging &run, tool_runner::RunOptions options) {
    run.options.erase("random_output");
    fs::permissions(run.path(), fs::perms::all | fs::perms::sticky_bit);
    for (const char *input : {"key.bin", "fw.bin", "rand.bin", "sign.der", "sign.pem"})
        fs::permissions(run.file(input), fs::perms::owner_all | fs::perms::others_read);
    fs::permissions(run.file("out.bin"), fs::perms::owner_all | fs::perms::others_all);
    options.working_dir = run.path();
    tool_runner::ChildSetup as_nobody;
    as_nobody.user = kNobody;
    return tool_runner::run(QUORVEX_BINARY, run.args(), options, as_nobody);
}

TEST(InPlaceTest, StickyDirectoryFileIsWrittenInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    Packaging run;
    const NodeState before = node(run.file("out.bin"));
    const tool_runner::RunResult result = run_in_sticky_directory(run, {});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(node(run.file("out.bin")).st.st_ino, before.st.st_ino);
    EXPECT_EQ(node(run.file("out.bin")).st.st_uid, 0u) << "still root's file";
    EXPECT_EQ(tool_runner::read_file(run.file("out.bin")).size(), kImageBytes);
    for (const std::string &name : tool_runner::entries(run.path()))
        EXPECT_NE(name.rfind(".out.bin.", 0), 0u) << "temporary left: " << name;
}

// Where no space can be reserved (fallocate fails with EOPNOTSUPP) a full disk could not be
// told apart before the old image is overwritten: the save is refused and the old file kept.
TEST(InPlaceTest, FileSystemThatCannotReserveKeepsTheOldImage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    Packaging run;
    tool_runner::RunOptions options;
    save_interposer::preload(options);
    options.set_env.push_back({"QUORVEX_TEST_NO_FALLOCATE", "1"});
    const tool_runner::RunResult result = run_in_sticky_directory(run, options);
    EXPECT_EQ(result.exit_code, kExitRefused) << result.err;
    EXPECT_NE(result.err.find("failed to write file: out.bin: Operation not supported"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(tool_runner::read_text(run.file("out.bin")), "old image");
}

// ---- A closed standard output is not given to a log file ----

TEST(StandardStreamsTest, ClosedStandardOutputKeepsConsoleLinesOutOfTheLog) {
    Packaging run;
    tool_runner::ChildSetup closed;
    closed.close_stdout = true;
    const tool_runner::RunResult result = run.run(closed);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tool_runner::read_file(run.file("out.bin")).size(), kImageBytes);
    // The progress digits and the key record digest go to standard output, never to the log.
    const std::string info = tool_runner::read_log(run.path(), "INFO");
    EXPECT_NE(info.find("firmware_key_path: key.bin"), std::string::npos) << info;
    EXPECT_EQ(info.find("\nhash:\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("\n1\n"), std::string::npos) << info;
}

}  // namespace
