// The packaging run's failures, end to end: each refused input ends the run at its step with
// the loader's reason, the run's message and the exit code (255 for -1, 254 for -2), and no
// image is written.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packaging_inputs.h"

namespace {

using packaging_inputs::Bytes;
using packaging_inputs::PackagingWorkspace;

// One row of the failure table: the row's prepare step changes a fresh workspace, the run gets
// args, and the rest is what that run must leave behind. Rows share no files, so a row can be
// added or moved without touching the others.
struct FailureCase {
    const char *name;
    // Null when the files the workspace starts with are enough; the loop tests it before calling,
    // since calling an empty std::function throws.
    std::function<void(PackagingWorkspace &)> prepare;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> errors;  // the ERROR log, in order
    // Where it is given, it shows how far the run got: a firmware key that is a directory stops
    // after "1", one of the wrong size after "1" and "2".
    const char *stdout_text;          // nullptr: not checked
};

// The adjacent literals join into one string that is compared whole with the logged line, so the
// space that ends the first piece matters. Two rows share it: a scalar must lie from 1 to the
// group order minus 1, and 32 bytes of 0xFF are above that range.
const std::string kInvalidKey =
    "quorvex.cpp] firmware key is invalid: not a P-256 private scalar (0 or not below the group "
    "order)";

// Builds the rows roughly in the order of the run's steps: random number, firmware key, signature
// keys, firmware, output directory, base address, encryption. File names in args are relative to
// the workspace, which is how a file written by prepare is the one the run opens.
std::vector<FailureCase> failure_cases() {
    using packaging_inputs::plain_firmware;
    // Only bytes 64 and 65 are changed, so the refusal is due to the tag and not to the length.
    // The lambda that writes this buffer captures it by value, because it runs after this function
    // has returned.
    Bytes wrong_tag = plain_firmware(64);
    wrong_tag[64] = 'd';
    wrong_tag[65] = 'g';
    // For the random number and the keys, a missing path is caught by main.cpp alone and gives 255
    // with one line. A path that exists but does not load gives 254 with two lines, the loader's
    // reason first. A directory passes the existence check and so takes the second way.
    return {
        {"rand_number missing",
         nullptr,
         PackagingWorkspace::args({"--rand_number", "none.bin"}),
         255,
         {"main.cpp] rand_number file not exist!"},
         ""},
        {"everything missing: the first step decides",
         nullptr,
         {"-e", "none.key", "-s", "none.der", "-p", "none.pem", "-f", "none.fw", "-o", "out.bin",
          "-i", "1", "-r", "none.rand"},
         255,
         {"main.cpp] rand_number file not exist!"},
         ""},
        {"rand_number 31 bytes",
         [](PackagingWorkspace &w) { w.write("r.bin", Bytes(31, 1)); },
         PackagingWorkspace::args({"--rand_number", "r.bin"}),
         254,
         {"quorvex.cpp] invalid random size! should be 32 bytes",
          "main.cpp] Load rand_number failed!"},
         ""},
        {"firmware_key missing",
         nullptr,
         PackagingWorkspace::args_with("--firmware_key", "none.bin"),
         255,
         {"main.cpp] firmware_key file not exist!"},
         ""},
        {"firmware_key a directory",
         [](PackagingWorkspace &w) { mkdir(w.file("d").c_str(), 0755); },
         PackagingWorkspace::args_with("--firmware_key", "d"),
         254,
         {"quorvex.cpp] open firmware key file failed!", "main.cpp] LoadFirmwareKey failed!"},
         "1\n"},
        {"firmware_key 64 bytes",
         [](PackagingWorkspace &w) { w.write("k.bin", Bytes(64, 1)); },
         PackagingWorkspace::args_with("--firmware_key", "k.bin"),
         254,
         {"quorvex.cpp] invalid fwkey size!", "main.cpp] LoadFirmwareKey failed!"},
         "1\n2\n"},
        {"signature_key missing",
         nullptr,
         PackagingWorkspace::args_with("--signature_key", "none"),
         255,
         {"main.cpp] signature_key file not exist!"},
         nullptr},
        {"signature_pub_key missing",
         nullptr,
         PackagingWorkspace::args_with("--signature_pub_key", "none"),
         255,
         {"main.cpp] signature_key file not exist!"},
         nullptr},
        {"signature_key a directory",
         [](PackagingWorkspace &w) { mkdir(w.file("d").c_str(), 0755); },
         PackagingWorkspace::args_with("--signature_key", "d"),
         254,
         {"quorvex.cpp] sign_key_path open failed!", "main.cpp] LoadSignatureKeyPair failed!"},
         nullptr},
        {"ori_firmware missing",
         nullptr,
         PackagingWorkspace::args_with("--ori_firmware", "none"),
         255,
         {"main.cpp] ori_firmware file not exist!"},
         nullptr},
        {"ori_firmware 47 bytes",
         [](PackagingWorkspace &w) { w.write("short.bin", Bytes(47, 'D')); },
         PackagingWorkspace::args_with("--ori_firmware", "short.bin"),
         255,
         {"quorvex.cpp] firmware is too short!", "main.cpp] ori_firmware file wrong format!"},
         nullptr},
        {"ori_firmware tag d g",
         [wrong_tag](PackagingWorkspace &w) { w.write("tag.bin", wrong_tag); },
         PackagingWorkspace::args_with("--ori_firmware", "tag.bin"),
         255,
         {"quorvex.cpp] firmware info not correct!", "main.cpp] ori_firmware file wrong format!"},
         nullptr},
        {"a file in the way of the output directory",
         [](PackagingWorkspace &w) { w.write("blocker", Bytes(1, 0)); },
         PackagingWorkspace::args_with("--output", "blocker/sub/out.bin"),
         255,
         {"main.cpp] creating path : blocker/subfailed!"},
         nullptr},
        {"base_addr above 32 bits",
         nullptr,
         PackagingWorkspace::args({"--base_addr", "100000000"}),
         255,
         {"quorvex.cpp] invalid load_addr !100000000",
          "main.cpp] failed to parse base addr!100000000"},
         nullptr},
        {"PEM key without a trailing zero byte",
         nullptr,
         PackagingWorkspace::args_with("--signature_key",
                                       packaging_inputs::kData + "/test_only_rsa2048_pkcs1.pem"),
         255,
         {"quorvex.cpp] firmwareCipher_init failed!", "main.cpp] EncryptAndSign failed!"},
         nullptr},
        {"empty body",
         [](PackagingWorkspace &w) { w.write("fw.bin", plain_firmware(0)); },
         PackagingWorkspace::args(),
         255,
         {"quorvex.cpp] firmwareCipher_ecies failed!", "main.cpp] EncryptAndSign failed!"},
         nullptr},
        {"body of 1,048,449 bytes",
         [](PackagingWorkspace &w) { w.write("fw.bin", plain_firmware(1048449)); },
         PackagingWorkspace::args(),
         255,
         {"quorvex.cpp] firmwareCipher_ecies failed!", "main.cpp] EncryptAndSign failed!"},
         nullptr},
        {"firmware key of zeros",
         [](PackagingWorkspace &w) { w.write("key.bin", Bytes(32, 0)); },
         PackagingWorkspace::args(),
         255,
         {kInvalidKey, "main.cpp] EncryptAndSign failed!"},
         nullptr},
        {"firmware key of 0xFF bytes",
         [](PackagingWorkspace &w) { w.write("key.bin", Bytes(32, 0xFF)); },
         PackagingWorkspace::args(),
         255,
         {kInvalidKey, "main.cpp] EncryptAndSign failed!"},
         nullptr},
    };
}

TEST(PackagingRun, EachFailureEndsTheRunAtItsStep) {
    for (const FailureCase &c : failure_cases()) {
        SCOPED_TRACE(c.name);
        // Made anew in each pass, so that the directory "d" or an overwritten fw.bin of one row is
        // not there for the next.
        PackagingWorkspace w;
        if (c.prepare) c.prepare(w);
        const tool_runner::RunResult result = w.run(c.args);
        // A run that did not exit by itself has no exit code worth comparing. A failed ASSERT
        // leaves the whole test, so the later rows are then not run.
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.exit_code, c.exit_code);
        // Compares the whole list, so an extra, missing or reordered ERROR line fails too. The
        // console check below drops the source name first: in "main.cpp] rand_number file not
        // exist!" the "] " is at index 8, so the search is for the text from index 10 on.
        EXPECT_EQ(packaging_inputs::logged(w.path(), "ERROR"), c.errors);
        // The guard is needed because a std::string must not be compared with a null char pointer.
        if (c.stdout_text != nullptr) {
            EXPECT_EQ(result.out, c.stdout_text);
        }
        // The console shows the same errors.
        for (const std::string &error : c.errors)
            EXPECT_NE(result.err.find(error.substr(error.find("] ") + 2)), std::string::npos)
                << error;
        // Here stat has to fail: success would mean that out.bin exists.
        struct stat st;
        EXPECT_NE(stat(w.file("out.bin").c_str(), &st), 0) << "an image was written";
    }
}

// quorvex's messages are fixed texts; where one names no cause, the INFO line after it does.
TEST(PackagingRun, AFailureWithoutItsCauseInTheTextIsFollowedByIt) {
    const struct {
        const char *name;
        std::function<void(PackagingWorkspace &)> prepare;
        std::vector<std::string> args;
        // Expected as the first line of the ERROR log, and again in the INFO log, where its place
        // is used to find the cause.
        std::string error;
        std::string cause;
    } cases[] = {
        {"firmware key a directory",
         [](PackagingWorkspace &w) { mkdir(w.file("d").c_str(), 0755); },
         PackagingWorkspace::args_with("--firmware_key", "d"),
         "quorvex.cpp] open firmware key file failed!", "quorvex.cpp] cause: not a regular file"},
        {"signature key unreadable",
         [](PackagingWorkspace &w) { mkdir(w.file("d").c_str(), 0755); },
         PackagingWorkspace::args_with("--signature_key", "d"),
         "quorvex.cpp] sign_key_path open failed!", "quorvex.cpp] cause: not a regular file"},
        {"an RSA-1024 signing key", nullptr,
         PackagingWorkspace::args_with("--signature_key",
                                       packaging_inputs::kData + "/test_only_rsa1024.der"),
         "quorvex.cpp] firmwareCipher_init failed!",
         "quorvex.cpp] cause: the key is not RSA-2048 with a public exponent below 2^24 (its "
         "modulus has 1024 bits)"},
        {"an output in a file's place",
         [](PackagingWorkspace &w) { w.write("blocker", Bytes(1, 0)); },
         PackagingWorkspace::args({"--random_output", "blocker/r.bin"}),
         "quorvex.cpp] failed to open file: blocker/r.bin", "quorvex.cpp] cause: Not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PackagingWorkspace w;
        if (c.prepare) c.prepare(w);
        // Any failure will do here, as this test is about the log lines; exact exit codes are
        // checked by the table test.
        EXPECT_NE(w.run(c.args).exit_code, 0);
        const std::vector<std::string> errors = packaging_inputs::logged(w.path(), "ERROR");
        // front() on an empty vector is undefined, so the test must stop here if nothing was
        // logged.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), c.error);
        // The INFO log holds the ERROR lines as well, in one sequence with the INFO lines. That is
        // what makes "the line after the error" a meaningful position; the ERROR log alone does
        // not contain the cause.
        const std::vector<std::string> info = packaging_inputs::logged(w.path(), "INFO");
        const auto error_at = std::find(info.begin(), info.end(), c.error);
        ASSERT_NE(error_at, info.end());
        // Both end checks come before the dereference: the first makes error_at + 1 a valid
        // iterator, the second makes sure it points at a line.
        ASSERT_NE(error_at + 1, info.end());
        // The cause must follow directly; a line logged between the two would fail this.
        EXPECT_EQ(*(error_at + 1), c.cause);
    }
}

// A path is outside text: every message shows it escaped, so that none can colour the console or
// forge a log line, in the log files and on the console alike.
TEST(PackagingRun, PathsInMessagesAreEscaped) {
    // Holds two control characters, an escape that starts a colour sequence and a newline followed
    // by text shaped like a log line. The newline is written \n because a hex escape would take
    // the E0101 after it as further hex digits.
    const std::string hostile = "out\x1b[31mred\nE0101 00:00:00.000000 1 main.cpp:1] FORGED";
    // Each control character becomes four printable ones, a backslash, x and two hex digits, and
    // the rest stays as it is. The forged text is therefore still there, but in the middle of a
    // line.
    const std::string shown = "out\\x1b[31mred\\x0aE0101 00:00:00.000000 1 main.cpp:1] FORGED";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"firmware key", PackagingWorkspace::args_with("--firmware_key", hostile + "/k"),
         "main.cpp] firmware_key file not exist!"},
        {"output", PackagingWorkspace::args_with("--output", "out/" + hostile + "/o.bin"),
         "main.cpp] creating path : out/" + shown + "failed!"},
        {"base address", PackagingWorkspace::args({"--base_addr", "1" + hostile}), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PackagingWorkspace w;
        // Makes creating a folder under "out" fail, so that the output case has to name its path
        // in a message.
        w.write("out", Bytes(1, 0));  // a file where the folder would be
        const tool_runner::RunResult result = w.run(c.args);
        // quorvex colours its own ERROR lines; the path's colour never reaches the console.
        EXPECT_EQ(result.err.find("\x1b[31m"), std::string::npos) << result.err;
        // The leading newline is part of the search, since an escaped path may well show E0101
        // within a line; only one that begins a line would pass for a log entry.
        EXPECT_EQ(result.err.find("\nE0101"), std::string::npos) << result.err;
        for (const char *severity : {"INFO", "ERROR"}) {
            for (const std::string &line : packaging_inputs::logged(w.path(), severity)) {
                // Stricter than the console check: the log files may hold no escape character at
                // all, not even one from quorvex's own colours.
                EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
                // rfind with position 0 can match only at the start, so this asks whether the line
                // begins with E0101. Lines from logged() begin with the source name, as in
                // "main.cpp] ...", so such a line would be the forged one.
                EXPECT_NE(line.rfind("E0101", 0), 0u) << line;
            }
        }
        // Only a case that gives a text is searched for it; the scans above run for all three.
        if (!c.error.empty()) {
            const std::vector<std::string> errors = packaging_inputs::logged(w.path(), "ERROR");
            EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end())
                << testing::PrintToString(errors);
        }
    }
}

TEST(PackagingRun, AnEmptyBodyLogsTheEncryptionStatus) {
    PackagingWorkspace w(0);
    const tool_runner::RunResult result = w.run(PackagingWorkspace::args());
    EXPECT_EQ(result.exit_code, 255);
    const std::vector<std::string> info = packaging_inputs::logged(w.path(), "INFO");
    // The status is an INFO line, so the table test, which compares the ERROR log, does not cover
    // it. Its position is left open.
    EXPECT_NE(std::find(info.begin(), info.end(), "quorvex.cpp] error code: -1"), info.end());
}

TEST(PackagingRun, AFailedRunLeavesAnExistingImageAlone) {
    PackagingWorkspace w;
    // 3000 bytes differ in length from the 1160 a finished image has in the random output test
    // below, so a rewritten image could not be mistaken for this one.
    const Bytes old_image(3000, 0x77);
    tool_runner::write_file(w.file("out.bin"), old_image);
    tool_runner::write_file(w.file("key.bin"), Bytes(32, 0));  // refused in EncryptAndSign
    EXPECT_EQ(w.run(PackagingWorkspace::args()).exit_code, 255);
    // Comparing the full content also catches a run that opened the file for writing and cut it to
    // nothing before it failed.
    EXPECT_EQ(tool_runner::read_file(w.file("out.bin")), old_image);
}

// An empty path opens nothing: the same refusal as any path that cannot be opened, no file made.
TEST(PackagingRun, AnEmptyOutputPathIsRefusedAsUnopenable) {
    struct Case {
        const char *option;
        std::vector<std::string> args;
        std::vector<std::string> errors;
        // The complete listing of the workspace after the run, in alphabetical order. out.bin is
        // in the second list only, because the image is saved before the random numbers are.
        std::vector<std::string> entries;
    } cases[] = {
        {"--output",
         PackagingWorkspace::args_with("--output", ""),
         {"quorvex.cpp] failed to open file: ", "main.cpp] SaveSecureFirmwareAs failed!"},
         {"fw.bin", "key.bin", "log_quorvex"}},
        {"--random_output",
         PackagingWorkspace::args({"--random_output", ""}),
         {"quorvex.cpp] failed to open file: ", "main.cpp] SaveRandomAs failed!"},
         {"fw.bin", "key.bin", "log_quorvex", "out.bin"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        PackagingWorkspace w;
        EXPECT_EQ(w.run(c.args).exit_code, 255);
        EXPECT_EQ(packaging_inputs::logged(w.path(), "ERROR"), c.errors);
        EXPECT_EQ(tool_runner::entries(w.path()), c.entries);
    }
}

// Three ways for the write to fail. "taken" is a directory and cannot be opened as a file. The
// parent of "blocker/r.bin" exists, though as a file, so no folder is created and the open fails.
// The parent of "blocker/sub/r.bin" does not exist, and creating it fails in main.cpp before any
// open.
TEST(PackagingRun, ARandomOutputThatCannotBeWrittenFailsAfterTheImage) {
    struct Case {
        const char *path;
        std::vector<std::string> errors;
    } cases[] = {
        {"taken", {"quorvex.cpp] failed to open file: taken", "main.cpp] SaveRandomAs failed!"}},
        {"blocker/r.bin",
         {"quorvex.cpp] failed to open file: blocker/r.bin", "main.cpp] SaveRandomAs failed!"}},
        {"blocker/sub/r.bin", {"main.cpp] creating path : blocker/subfailed!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        PackagingWorkspace fresh;
        mkdir(fresh.file("taken").c_str(), 0755);
        tool_runner::write_file(fresh.file("blocker"), Bytes(1, 0));
        const tool_runner::RunResult result =
            fresh.run(PackagingWorkspace::args({"--random_output", c.path}));
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(packaging_inputs::logged(fresh.path(), "ERROR"), c.errors);
        // 256 + 904 = 1160 bytes: the image is complete although the run reports 255, so a failing
        // exit code does not mean that out.bin is absent.
        EXPECT_EQ(tool_runner::read_file(fresh.file("out.bin")).size(), 256u + 904u);
    }
}

}  // namespace

namespace {

// False for a missing path as well as for one that is not a directory. st is read only after stat
// has succeeded, as it is not filled in otherwise.
bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The output directory is made after the plain firmware is loaded and before the base address
// is read; the random numbers are written only after the image.
TEST(PackagingRun, CreatesTheOutputDirectoryAtItsStep) {
    {
        SCOPED_TRACE("the run stops at the firmware: no directory yet");
        PackagingWorkspace w;
        const auto args = PackagingWorkspace::with(
            PackagingWorkspace::args_with("--ori_firmware", "none"), "--output", "new/out.bin");
        EXPECT_EQ(w.run(args).exit_code, 255);
        // The exact list shows that the run stopped at the firmware, so the missing directory
        // below is due to the order of steps and not to some earlier refusal.
        EXPECT_EQ(packaging_inputs::logged(w.path(), "ERROR"),
                  std::vector<std::string>{"main.cpp] ori_firmware file not exist!"});
        EXPECT_FALSE(is_directory(w.file("new")));
    }
    {
        SCOPED_TRACE("the run stops at the base address: the directory is there");
        PackagingWorkspace w;
        const auto args = PackagingWorkspace::with(
            PackagingWorkspace::args({"--base_addr", "100000000"}), "--output", "new/out.bin");
        EXPECT_EQ(w.run(args).exit_code, 255);
        // Read once into one vector, because the two iterators below can be compared only if they
        // point into the same one.
        const std::vector<std::string> info = packaging_inputs::logged(w.path(), "INFO");
        const auto created = std::find(info.begin(), info.end(),
                                       "main.cpp] output path not exist, creating path: new");
        const auto refused =
            std::find(info.begin(), info.end(), "main.cpp] failed to parse base addr!100000000");
        EXPECT_NE(created, info.end());
        // A smaller iterator is an earlier line, so the directory was created before the base
        // address was refused.
        EXPECT_LT(created, refused);
        EXPECT_TRUE(is_directory(w.file("new")));
    }
    {
        SCOPED_TRACE("the encryption fails: no random numbers written");
        PackagingWorkspace w;
        tool_runner::write_file(w.file("key.bin"), Bytes(32, 0));
        EXPECT_EQ(w.run(PackagingWorkspace::args({"--random_output", "saved/r.bin"})).exit_code,
                  255);
        // Saving to saved/r.bin would first need the folder "saved", so its absence shows that the
        // run never came to that step.
        EXPECT_FALSE(is_directory(w.file("saved")));
        // out.bin is not in the list either: the encryption failed before there was an image to
        // save.
        EXPECT_EQ(tool_runner::entries(w.path()),
                  (std::vector<std::string>{"fw.bin", "key.bin", "log_quorvex"}));
    }
}

}  // namespace
