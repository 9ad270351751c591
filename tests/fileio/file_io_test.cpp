// The tools' one reader and one saver (fileio), used directly: what the reader opens and why it
// refuses the rest, short reads, the saver's hidden temporary, its clean-up, its modes and what it
// writes in place. The tools' own tests keep only what each adds: its message, the mode it asks
// for, its exit code.
#include <fcntl.h>
#include <fileio/file_io.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fifo_reader.h"
#include "file_snapshot.h"
#include "tool_runner.h"

namespace {

using tool_runner::Bytes;
using tool_runner::TempDir;

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

fileio::SaveResult save(const std::string &path, const Bytes &bytes, mode_t mode = 0644,
                        bool keep_existing_mode = false) {
    return fileio::save_file(path, {{bytes.data(), bytes.size()}}, mode, keep_existing_mode);
}

TEST(InputFile, ReadsARegularFileWhole) {
    TempDir dir;
    const Bytes contents = {1, 2, 3, 4, 5, 6, 7};
    tool_runner::write_file(dir.file("in"), contents);
    fileio::InputFile file;
    ASSERT_TRUE(file.open(dir.file("in")));
    EXPECT_EQ(file.size(), contents.size());
    Bytes read(contents.size());
    ASSERT_TRUE(file.read_from_start(read.data(), read.size()));
    EXPECT_EQ(read, contents);
    // Again from the start, and a prefix.
    Bytes prefix(3);
    ASSERT_TRUE(file.read_from_start(prefix.data(), prefix.size()));
    EXPECT_EQ(prefix, (Bytes{1, 2, 3}));
    file.close();
    EXPECT_FALSE(file.read_from_start(prefix.data(), prefix.size()));
}

// Nothing to read as a file is refused at once (alarm ends the test if the open waits for a
// FIFO's writer), with open_error() 0; a path that cannot be opened gives its errno.
TEST(InputFile, RefusesWhatIsNoFileWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("sock");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);

    alarm(10);
    struct Refused {
        std::string path;
        int error;
    };
    for (const Refused &r : {Refused{dir.file("fifo"), 0}, Refused{dir.path().string(), 0},
                             Refused{socket_path, ENXIO}, Refused{dir.file("missing"), ENOENT}}) {
        SCOPED_TRACE(r.path);
        fileio::InputFile file;
        EXPECT_FALSE(file.open(r.path));
        EXPECT_EQ(file.open_error(), r.error) << std::strerror(file.open_error());
        EXPECT_EQ(file.size(), 0u);
    }
    alarm(0);
    close(socket_fd);
}

TEST(InputFile, ReportsAnUnreadableFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir dir;
    tool_runner::write_file(dir.file("secret"), Bytes(4, 1));
    ASSERT_EQ(chmod(dir.file("secret").c_str(), 0), 0);
    fileio::InputFile file;
    EXPECT_FALSE(file.open(dir.file("secret")));
    EXPECT_EQ(file.open_error(), EACCES);
}

// A device is no input file, not even one with an end to seek to: it could be a whole disk.
TEST(InputFile, RefusesADevice) {
    fileio::InputFile file;
    EXPECT_FALSE(file.open("/dev/null"));
    EXPECT_EQ(file.open_error(), 0);
}

TEST(InputFile, DetectsAFileThatShrankAfterOpening) {
    TempDir dir;
    tool_runner::write_file(dir.file("in"), Bytes(100, 7));
    fileio::InputFile file;
    ASSERT_TRUE(file.open(dir.file("in")));
    ASSERT_EQ(file.size(), 100u);
    ASSERT_EQ(truncate(dir.file("in").c_str(), 60), 0);
    Bytes read(100);
    errno = 0;
    EXPECT_FALSE(file.read_from_start(read.data(), read.size()));
    EXPECT_EQ(errno, EIO);
}

TEST(SaveFile, CreatesANewFileWithItsModeAndNothingElse) {
    TempDir dir;
    const Bytes first = {1, 2}, second = {3, 4, 5};
    const std::string path = dir.file("out.bin");
    const fileio::SaveResult result = fileio::save_file(
        path, {{first.data(), first.size()}, {second.data(), second.size()}}, 0640, false);
    ASSERT_EQ(result.status, fileio::SaveStatus::saved);
    EXPECT_EQ(tool_runner::read_file(path), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(mode_of(path), 0640 & ~current_umask());
    EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(SaveFile, ReplacesAFileKeepingOrResettingItsMode) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    tool_runner::write_file(path, Bytes(5000, 0xEE));
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    ASSERT_EQ(save(path, Bytes(3, 1), 0600, true).status, fileio::SaveStatus::saved);
    EXPECT_EQ(tool_runner::read_file(path), Bytes(3, 1));
    EXPECT_EQ(mode_of(path), 0604u);
    ASSERT_EQ(save(path, Bytes(2, 2), 0600, false).status, fileio::SaveStatus::saved);
    EXPECT_EQ(tool_runner::read_file(path), Bytes(2, 2));
    EXPECT_EQ(mode_of(path), 0600 & ~current_umask());
    EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(SaveFile, RefusesPathsThatCannotBeCreated) {
    TempDir dir;
    const fileio::SaveResult missing = save(dir.file("no/such/dir/out.bin"), Bytes(1, 1));
    EXPECT_EQ(missing.status, fileio::SaveStatus::open_failed);
    EXPECT_EQ(missing.error, ENOENT);
    const fileio::SaveResult directory = save(dir.path().string(), Bytes(1, 1));
    EXPECT_EQ(directory.status, fileio::SaveStatus::open_failed);
    EXPECT_EQ(directory.error, EISDIR);
    EXPECT_TRUE(tool_runner::entries(dir.path()).empty());
}

// What a rename would destroy or misplace is written where it stands: the process's own stream
// at its current position, a FIFO, a device, the file at the end of a link (the link kept). What
// opening refuses (a loop of links, an empty name) is refused the same way, nothing made.
TEST(SaveFile, WritesInPlaceWhatARenameWouldReplace) {
    struct stat full;
    if (stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode)) GTEST_SKIP() << "no /dev/full";
    const Bytes bytes = {0x51, 0x52, 0x53, 0x54};
    {
        SCOPED_TRACE("one of the process's own descriptors, through /dev/fd");
        TempDir dir;
        tool_runner::write_text(dir.file("console.txt"), "console line\n");
        const int fd = open(dir.file("console.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const file_snapshot::NodeState before = file_snapshot::node(dir.file("console.txt"));
        EXPECT_EQ(save("/dev/fd/" + std::to_string(fd), bytes).status, fileio::SaveStatus::saved);
        close(fd);
        file_snapshot::expect_same_node(before, file_snapshot::node(dir.file("console.txt")));
        EXPECT_EQ(tool_runner::read_text(dir.file("console.txt")), "console line\nQRST");
        EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"console.txt"});
    }
    {
        SCOPED_TRACE("a FIFO with a reader");
        TempDir dir;
        const std::string fifo = dir.file("pipe");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const file_snapshot::NodeState before = file_snapshot::node(fifo);
        fifo_reader::FifoReader reader(fifo);
        EXPECT_EQ(save(fifo, bytes).status, fileio::SaveStatus::saved);
        EXPECT_EQ(reader.finish(), bytes);
        file_snapshot::expect_same_node(before, file_snapshot::node(fifo));
        EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"pipe"});
    }
    {
        SCOPED_TRACE("devices");
        const file_snapshot::NodeState before = file_snapshot::node("/dev/null");
        EXPECT_EQ(save("/dev/null", bytes).status, fileio::SaveStatus::saved);
        file_snapshot::expect_same_node(before, file_snapshot::node("/dev/null"));
        const fileio::SaveResult on_full = save("/dev/full", bytes);
        EXPECT_EQ(on_full.status, fileio::SaveStatus::write_failed);
        EXPECT_EQ(on_full.error, ENOSPC);
        ASSERT_EQ(stat("/dev/full", &full), 0);
        EXPECT_TRUE(S_ISCHR(full.st_mode));
    }
    {
        SCOPED_TRACE("a link to a file in another folder");
        TempDir dir;
        tool_runner::fs::create_directory(dir.file("kept"));
        tool_runner::write_text(dir.file("kept/file.bin"), "old");
        tool_runner::fs::create_symlink("kept/file.bin", dir.file("link.bin"));
        const file_snapshot::NodeState before = file_snapshot::node(dir.file("link.bin"));
        EXPECT_EQ(save(dir.file("link.bin"), bytes).status, fileio::SaveStatus::saved);
        file_snapshot::expect_same_node(before, file_snapshot::node(dir.file("link.bin")));
        EXPECT_EQ(tool_runner::read_file(dir.file("kept/file.bin")), bytes);
        EXPECT_EQ(tool_runner::entries(dir.file("kept")), std::vector<std::string>{"file.bin"});
        EXPECT_EQ(tool_runner::entries(dir.path()), (std::vector<std::string>{"kept", "link.bin"}));
    }
    {
        SCOPED_TRACE("a loop of links, an empty name");
        TempDir dir;
        tool_runner::fs::create_symlink("loop", dir.file("loop"));
        const fileio::SaveResult loop = save(dir.file("loop"), bytes);
        EXPECT_EQ(loop.status, fileio::SaveStatus::open_failed);
        EXPECT_EQ(loop.error, ELOOP);
        EXPECT_TRUE(tool_runner::fs::is_symlink(dir.file("loop"))) << "the link was replaced";
        const fileio::SaveResult empty = save("", bytes);
        EXPECT_EQ(empty.status, fileio::SaveStatus::open_failed);
        EXPECT_EQ(empty.error, ENOENT);
        EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"loop"});
    }
}

// save (mode 0600) as user in a child process, which the descriptors the test holds open are
// handed to; what it returned. The child ends after 10 s, should the save wait for a FIFO's reader.
fileio::SaveResult save_as(uid_t user, const std::string &path, const Bytes &bytes,
                           bool keep_existing_mode) {
    int result_pipe[2];
    if (pipe(result_pipe) != 0) return {fileio::SaveStatus::open_failed, errno};
    const pid_t pid = fork();
    if (pid == 0) {
        close(result_pipe[0]);
        alarm(10);
        fileio::SaveResult result = {fileio::SaveStatus::open_failed, EPERM};
        if (setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0)
            result = save(path, bytes, 0600, keep_existing_mode);
        const int words[2] = {static_cast<int>(result.status), result.error};
        _exit(write(result_pipe[1], words, sizeof words) == sizeof words ? 0 : 1);
    }
    close(result_pipe[1]);
    int words[2] = {-1, 0};
    const bool read_all = read(result_pipe[0], words, sizeof words) == sizeof words;
    close(result_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!read_all || !WIFEXITED(status)) return {fileio::SaveStatus::open_failed, -1};
    return {static_cast<fileio::SaveStatus>(words[0]), words[1]};
}

// A save that gives its file a mode of its own (every secret's) leaves no one else able to read
// it on any path where the file is written where it stands, not only through the temporary: the
// mode is set before the first byte, and another user's file (whose mode the user cannot set, or
// whose owner would read it) gets no byte. A FIFO only loses what the mode does not give; a
// device keeps its mode. The user is mostly nobody, the folder root's: no temporary can be made
// in it. A save that keeps the mode of the
// file it replaces keeps it on these paths too.
TEST(SaveFile, AFileWrittenWhereItStandsGetsTheModeFirstOrNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to save as another user";
    constexpr uid_t kNobody = 65534;
    const mode_t secret = 0600 & ~current_umask();
    const Bytes bytes = {0x51, 0x52, 0x53, 0x54};
    const std::string old_text = "old, readable by all";
    const Bytes old(old_text.begin(), old_text.end());
    struct Case {
        std::string what;
        std::string made;  // "file" or "fifo"
        uid_t owner;
        mode_t mode;
        bool through_descriptor;  // saved to /dev/fd/N, N opened on it by root to append
        uid_t saver;
        bool keep_existing_mode;
        bool saved;
        mode_t mode_after;
    };
    const std::vector<Case> cases = {
        {"the user's own file, in place", "file", kNobody, 0644, false, kNobody, false, true,
         secret},
        {"the user's own file, its mode kept", "file", kNobody, 0644, false, kNobody, true, true,
         0644},
        {"another user's file that the user may write", "file", 0, 0666, false, kNobody, false,
         false, 0666},
        {"the user's own file, through /dev/fd", "file", kNobody, 0644, true, kNobody, false, true,
         secret},
        {"another user's file, through /dev/fd", "file", 0, 0644, true, kNobody, false, false,
         0644},
        // Root may set any file's mode, but its owner would still read the secret.
        {"another user's file, through /dev/fd, saved by root", "file", kNobody, 0644, true, 0,
         false, false, 0644},
        {"the user's own FIFO, readable by all", "fifo", kNobody, 0646, false, kNobody, false, true,
         0646 & secret},
        {"another user's FIFO, readable by all", "fifo", 0, 0666, false, kNobody, false, false,
         0666},
        {"the user's own FIFO, through /dev/fd", "fifo", kNobody, 0644, true, kNobody, false, true,
         0644 & secret},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string path = dir.file("out");
        if (c.made == "file") {
            tool_runner::write_file(path, old);
        } else {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const file_snapshot::NodeState before = file_snapshot::node(path);
        std::unique_ptr<fifo_reader::FifoReader> reader;
        // A refused save never opens the FIFO, and a reader would wait for its writer in vain.
        if (c.made == "fifo" && c.saved) reader = std::make_unique<fifo_reader::FifoReader>(path);
        int fd = -1;
        if (c.through_descriptor) {
            fd = open(path.c_str(), O_WRONLY | O_APPEND);  // as ">>" opens it
            ASSERT_GE(fd, 0);
        }
        const fileio::SaveResult result = save_as(
            c.saver, fd >= 0 ? "/dev/fd/" + std::to_string(fd) : path, bytes, c.keep_existing_mode);
        if (fd >= 0) close(fd);
        if (c.saved) {
            EXPECT_EQ(result.status, fileio::SaveStatus::saved) << std::strerror(result.error);
        } else {
            EXPECT_EQ(result.status, fileio::SaveStatus::write_failed);
            EXPECT_EQ(result.error, EPERM) << std::strerror(result.error);
        }
        const file_snapshot::NodeState after = file_snapshot::node(path);
        EXPECT_EQ(after.st.st_ino, before.st.st_ino) << "replaced, not written in place";
        EXPECT_EQ(after.st.st_mode & 07777, c.mode_after) << std::oct << after.st.st_mode;
        if (reader) {
            EXPECT_EQ(reader->finish(), bytes);
        }
        if (c.made == "file") {
            Bytes expected = c.saved && !c.through_descriptor ? Bytes() : old;
            if (c.saved) expected.insert(expected.end(), bytes.begin(), bytes.end());
            EXPECT_EQ(tool_runner::read_file(path), expected);
        }
        EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"out"});
    }
    // A device keeps its mode: its node is the system's.
    const file_snapshot::NodeState null_before = file_snapshot::node("/dev/null");
    EXPECT_EQ(save_as(kNobody, "/dev/null", bytes, false).status, fileio::SaveStatus::saved);
    file_snapshot::expect_same_node(null_before, file_snapshot::node("/dev/null"));
}

// quorvex's fixed line for a failed save (the path as given, a failed open without its cause),
// the cause alone that it adds, and the full sentence of the other tools, which always names the
// cause and quotes the path.
TEST(SaveFailure, EveryFormNamesThePathAndTheFullOneAlwaysTheCause) {
    using fileio::SaveStatus;
    const struct {
        std::string path;
        fileio::SaveResult result;
        std::string fixed;
        std::string cause;
        std::string full;
    } cases[] = {
        {"fw.bin/x",
         {SaveStatus::open_failed, ENOTDIR},
         "failed to open file: fw.bin/x",
         "Not a directory",
         "failed to open file: \"fw.bin/x\": Not a directory"},
        {"out/image.bin",
         {SaveStatus::open_failed, ENOENT},
         "failed to open file: out/image.bin",
         "No such file or directory",
         "failed to open file: \"out/image.bin\": No such file or directory"},
        {"/dev/full",
         {SaveStatus::write_failed, ENOSPC},
         "failed to write file: /dev/full: No space left on device",
         "No space left on device",
         "failed to write file: \"/dev/full\": No space left on device"},
        {"out/k.bin",
         {SaveStatus::refused, EEXIST},
         "refusing to replace file: out/k.bin",
         "File exists",
         "refusing to replace file: \"out/k.bin\": File exists"},
        {"a\x1b\n\"",
         {SaveStatus::open_failed, EACCES},
         "failed to open file: a\x1b\n\"",
         "Permission denied",
         "failed to open file: \"a\\x1b\\x0a\\\"\": Permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.full);
        EXPECT_EQ(fileio::save_failure(c.path, c.result), c.fixed);
        EXPECT_EQ(fileio::save_failure_cause(c.result), c.cause);
        EXPECT_EQ(fileio::save_failure_with_cause(c.path, c.result), c.full);
    }
}

// Every way a save fails comes back with the errno that tells why, whatever its kind: the one
// a failed open used to drop from its line among them.
TEST(SaveFile, EveryFailureCarriesItsErrno) {
    TempDir dir;
    tool_runner::write_file(dir.file("fw.bin"), Bytes(4, 1));
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
    const struct {
        const char *name;
        std::string path;
        fileio::SaveStatus status;
        int error;
    } cases[] = {
        {"a path through a file", dir.file("fw.bin/x"), fileio::SaveStatus::open_failed, ENOTDIR},
        {"a missing folder", dir.file("no/out.bin"), fileio::SaveStatus::open_failed, ENOENT},
        {"a folder", dir.file("folder"), fileio::SaveStatus::open_failed, EISDIR},
        {"a loop of links", dir.file("loop"), fileio::SaveStatus::open_failed, ELOOP},
        {"an empty name", "", fileio::SaveStatus::open_failed, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fileio::SaveResult result = save(c.path, Bytes(1, 1));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    }
}

// Runs save in a child process under a file size limit of limit bytes, with SIGXFSZ ignored
// (the write fails with EFBIG) or not (the child dies in the write, before any clean-up).
// Returns the child's wait status.
int save_under_limit(const std::string &path, const Bytes &bytes, rlim_t limit,
                     bool ignore_signal) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, ignore_signal ? SIG_IGN : SIG_DFL);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        struct rlimit small;
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = limit;
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(100);
        const fileio::SaveResult result = save(path, bytes);
        _exit(result.status == fileio::SaveStatus::write_failed && result.error == EFBIG ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SaveFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    tool_runner::write_file(path, Bytes(100, 0x11));
    const int status = save_under_limit(path, Bytes(4096, 0x22), 1000, true);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
    EXPECT_EQ(tool_runner::read_file(path), Bytes(100, 0x11));
    EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"out.bin"});
}

// The temporary, seen by killing the writer in the middle: a hidden file beside the target,
// ".NAME.quorvex-tmp-XXXXXX", or ".quorvex-tmp-XXXXXX" for a name too long to carry the extra
// characters. is_temporary_name knows the first form, and never a user's own dot-file.
TEST(SaveFile, TheTemporaryIsHiddenBesideTheTarget) {
    struct NameCase {
        std::string name;
        std::string temporary_prefix;
    };
    const std::string long_name(250, 'n');
    for (const NameCase &c :
         {NameCase{"out.bin", ".out.bin.quorvex-tmp-"}, NameCase{long_name, ".quorvex-tmp-"}}) {
        SCOPED_TRACE(c.temporary_prefix);
        TempDir dir;
        const std::string path = dir.file(c.name);
        tool_runner::write_file(path, Bytes(100, 0x11));
        const int status = save_under_limit(path, Bytes(4096, 0x22), 1000, false);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        EXPECT_EQ(tool_runner::read_file(path), Bytes(100, 0x11));
        const std::vector<std::string> names = tool_runner::entries(dir.path());
        ASSERT_EQ(names.size(), 2u);
        const std::string &temporary = names[0] == c.name ? names[1] : names[0];
        EXPECT_EQ(temporary.rfind(c.temporary_prefix, 0), 0u) << temporary;
        EXPECT_EQ(temporary.size(), c.temporary_prefix.size() + 6) << temporary;
        EXPECT_TRUE(c.name != "out.bin" || fileio::is_temporary_name(temporary, c.name));
        EXPECT_EQ(fileio::temporary_target(temporary),
                  c.name == "out.bin" ? std::optional<std::string>(c.name) : std::nullopt);
    }
    for (const char *other : {".out.bin.backup", ".out.bin.Ab12Cd", ".out.bin.quorvex-tmp-Ab12C",
                              ".out.bin.quorvex-tmp-Ab12C!", ".out.bin.quorvex-tmp-Ab12Cde",
                              ".other.bin.quorvex-tmp-Ab12Cd", "out.bin.quorvex-tmp-Ab12Cd"}) {
        EXPECT_FALSE(fileio::is_temporary_name(other, "out.bin")) << other;
        const std::optional<std::string> target = fileio::temporary_target(other);
        EXPECT_TRUE(!target || *target != "out.bin") << other;
    }
    EXPECT_EQ(fileio::temporary_target(".other.bin.quorvex-tmp-Ab12Cd"), "other.bin");
    EXPECT_EQ(fileio::temporary_target(".quorvex-tmp-Ab12Cd"), std::nullopt);
}

// Saves on several threads at once under a strict umask: every file gets the mask. A saver that
// reads the mask by setting it leaves it at 0 for a moment, and a save on another thread in that
// moment makes a file anyone may read.
TEST(SaveFile, ConcurrentSavesEachGetTheUmask) {
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kSaves = 150;
    const mode_t old_mask = umask(077);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&dir, t] {
            for (int i = 0; i < kSaves; ++i)
                save(dir.file(std::to_string(t) + "-" + std::to_string(i)), Bytes(16, 1), 0644);
        });
    }
    for (std::thread &thread : threads) thread.join();
    umask(old_mask);
    int unmasked = 0;
    for (const std::string &name : tool_runner::entries(dir.path()))
        unmasked += mode_of(dir.file(name)) != 0600;
    EXPECT_EQ(unmasked, 0);
    EXPECT_EQ(tool_runner::entries(dir.path()).size(), size_t{kThreads * kSaves});
}

// A name too long for the usual temporary still saves, through the fixed one, with the mode asked.
TEST(SaveFile, SavesANameNearNameMax) {
    TempDir dir;
    const std::string long_name(250, 'n');
    ASSERT_EQ(save(dir.file(long_name), Bytes(7, 3), 0600).status, fileio::SaveStatus::saved);
    EXPECT_EQ(tool_runner::read_file(dir.file(long_name)), Bytes(7, 3));
    EXPECT_EQ(mode_of(dir.file(long_name)), 0600 & ~current_umask());
    EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{long_name});
}

// Staged saves, committed as a group the way the batch commits its images: nothing under a
// new target's name until the commit, then every file whole with save_file's modes, nothing left
// over. The group spans two file systems when /dev/shm is one of its own.
TEST(StagedSave, CommitsAGroupTogetherAndLeavesNothingBehind) {
    TempDir dir;
    const std::string kept = dir.file("kept.bin");
    tool_runner::write_file(kept, Bytes(100, 0x11));
    ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
    TempDir shm_dir("/dev/shm");
    const std::vector<std::string> paths = {dir.file("new.bin"), kept, dir.file("other.bin"),
                                            shm_dir.file("elsewhere.bin")};
    std::vector<Bytes> contents;
    std::vector<std::unique_ptr<fileio::StagedSave>> staged;
    for (size_t i = 0; i < paths.size(); ++i) {
        contents.push_back(Bytes(4096 + i, static_cast<uint8_t>(0x40 + i)));
        staged.push_back(std::make_unique<fileio::StagedSave>());
        ASSERT_EQ(staged.back()
                      ->stage(paths[i], {{contents[i].data(), contents[i].size()}}, 0644, true)
                      .status,
                  fileio::SaveStatus::saved);
    }
    EXPECT_EQ(tool_runner::read_file(kept), Bytes(100, 0x11));
    EXPECT_FALSE(tool_runner::fs::exists(paths[0]));
    // kept.bin and the temporary that replaces it; the new files have no name until the commit.
    EXPECT_EQ(tool_runner::entries(dir.path()).size(), 2u);
    EXPECT_EQ(tool_runner::entries(shm_dir.path()).size(), 0u);

    std::vector<fileio::StagedSave *> group;
    for (auto &save : staged) group.push_back(save.get());
    std::vector<size_t> order;
    fileio::commit_together(group, [&](size_t i, const fileio::SaveResult &result) {
        EXPECT_EQ(result.status, fileio::SaveStatus::saved) << std::strerror(result.error);
        // Each file is in place when its own callback runs, before the rest of the group.
        EXPECT_EQ(tool_runner::read_file(paths[i]), contents[i]);
        if (i + 1 < paths.size()) {
            const std::string &next = paths[i + 1];
            const Bytes now =
                tool_runner::fs::exists(next) ? tool_runner::read_file(next) : Bytes{};
            EXPECT_NE(now, contents[i + 1]);
        }
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
    staged.clear();
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(tool_runner::read_file(paths[i]), contents[i]);
    EXPECT_EQ(mode_of(kept), 0600u);
    EXPECT_EQ(mode_of(paths[0]), 0644u & ~current_umask());
    EXPECT_EQ(tool_runner::entries(dir.path()),
              (std::vector<std::string>{"kept.bin", "new.bin", "other.bin"}));
    EXPECT_EQ(tool_runner::entries(shm_dir.path()), std::vector<std::string>{"elsewhere.bin"});
}

TEST(StagedSave, ADroppedStageLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    tool_runner::write_file(path, Bytes(100, 0x11));
    {
        fileio::StagedSave staged;
        const Bytes bytes(64, 0x22);
        ASSERT_EQ(staged.stage(path, {{bytes.data(), bytes.size()}}, 0644, false).status,
                  fileio::SaveStatus::saved);
        EXPECT_EQ(tool_runner::entries(dir.path()).size(), 2u);
    }
    EXPECT_EQ(tool_runner::read_file(path), Bytes(100, 0x11));
    EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"out.bin"});
}

// A link at the path: followed as save_file follows it, or replaced by the new file so that the
// file it points to (outside the folder, say) is never written.
TEST(StagedSave, FollowsOrReplacesALink) {
    using Links = fileio::StagedSave::Links;
    for (const Links links : {Links::follow, Links::replace}) {
        const bool follow = links == Links::follow;
        SCOPED_TRACE(follow ? "follow" : "replace");
        TempDir dir;
        const std::string elsewhere = dir.file("elsewhere.bin");
        const std::string path = dir.file("image.bin");
        tool_runner::write_file(elsewhere, Bytes(100, 0x11));
        tool_runner::fs::create_symlink(elsewhere, path);
        const Bytes bytes(64, 0x22);
        fileio::StagedSave staged;
        ASSERT_EQ(staged.stage(path, {{bytes.data(), bytes.size()}}, 0644, true, links).status,
                  fileio::SaveStatus::saved);
        ASSERT_EQ(staged.commit().status, fileio::SaveStatus::saved);
        EXPECT_EQ(tool_runner::fs::is_symlink(path), follow);
        EXPECT_EQ(tool_runner::read_file(path), bytes);
        EXPECT_EQ(tool_runner::read_file(elsewhere), follow ? bytes : Bytes(100, 0x11));
        EXPECT_EQ(tool_runner::entries(dir.path()),
                  (std::vector<std::string>{"elsewhere.bin", "image.bin"}));
    }
}

// What save_file writes in place (a FIFO, a device) or refuses (a folder) is not staged: a rename
// over it would replace the node itself.
TEST(StagedSave, RefusesWhatIsNoRegularFile) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    const Bytes bytes(16, 0x33);
    for (const std::string &path :
         {dir.file("fifo"), dir.file("folder"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        fileio::StagedSave staged;
        EXPECT_EQ(staged.stage(path, {{bytes.data(), bytes.size()}}, 0644, false).status,
                  fileio::SaveStatus::open_failed);
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(tool_runner::entries(dir.path()), (std::vector<std::string>{"fifo", "folder"}));
}

// A new file staged and never committed has no name: a process killed outright (SIGKILL, which
// no handler sees) leaves nothing in the folder.
TEST(StagedSave, ANewFileLeavesNothingWhenTheProcessIsKilled) {
    TempDir dir;
    const std::string path = dir.file("new.bin");
    const pid_t pid = fork();
    if (pid == 0) {
        const Bytes bytes(4096, 0x5a);
        static fileio::StagedSave staged;  // never destroyed: the kill ends the process
        if (staged.stage(path, {{bytes.data(), bytes.size()}}, 0644, false).status !=
            fileio::SaveStatus::saved)
            _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the stage failed";
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{});
}

// stage_checked looks at the path only when it names the file: whatever holds the name then
// (there before the stage or put there since) is shown to may_replace, and replaced only when
// it allows, a regular file keeping its mode and a link replaced, never followed. A refused save
// leaves what is there as it was, and nothing beside it.
TEST(StagedSave, ACheckedSaveReplacesOnlyWhatItMayAtTheCommit) {
    enum class Holder { nothing, file, link };
    struct CheckedCase {
        const char *what;
        Holder holder;
        bool allowed;
        fileio::SaveStatus expected;
    };
    const CheckedCase cases[] = {
        {"a free name", Holder::nothing, false, fileio::SaveStatus::saved},
        {"a file it may replace", Holder::file, true, fileio::SaveStatus::saved},
        {"a file it may not replace", Holder::file, false, fileio::SaveStatus::refused},
        {"a link it may replace", Holder::link, true, fileio::SaveStatus::saved},
        {"a link it may not replace", Holder::link, false, fileio::SaveStatus::refused},
    };
    for (const CheckedCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("image.bin");
        const std::string elsewhere = dir.file("elsewhere.bin");
        tool_runner::write_file(elsewhere, Bytes(10, 0x11));
        const Bytes bytes(64, 0x22);
        int asked = 0;
        mode_t seen = 0;
        fileio::StagedSave staged;
        ASSERT_EQ(staged
                      .stage_checked(path, {{bytes.data(), bytes.size()}}, 0644,
                                     [&](const struct stat &found) {
                                         ++asked;
                                         seen = found.st_mode;
                                         return c.allowed;
                                     })
                      .status,
                  fileio::SaveStatus::saved);
        if (c.holder == Holder::file) {
            tool_runner::write_file(path, Bytes(100, 0x33));
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        } else if (c.holder == Holder::link) {
            tool_runner::fs::create_symlink(elsewhere, path);
        }
        const fileio::SaveResult result = staged.commit();
        EXPECT_EQ(result.status, c.expected) << std::strerror(result.error);
        EXPECT_EQ(result.error, c.expected == fileio::SaveStatus::refused ? EEXIST : 0);
        EXPECT_EQ(asked, c.holder == Holder::nothing ? 0 : 1);
        if (c.holder == Holder::file) {
            EXPECT_TRUE(S_ISREG(seen));
        } else if (c.holder == Holder::link) {
            EXPECT_TRUE(S_ISLNK(seen));
        }
        EXPECT_EQ(tool_runner::read_file(elsewhere), Bytes(10, 0x11));
        EXPECT_EQ(tool_runner::entries(dir.path()),
                  (std::vector<std::string>{"elsewhere.bin", "image.bin"}));
        if (c.expected == fileio::SaveStatus::refused) {
            EXPECT_EQ(tool_runner::fs::is_symlink(path), c.holder == Holder::link);
            if (c.holder == Holder::file) {
                EXPECT_EQ(tool_runner::read_file(path), Bytes(100, 0x33));
            }
            continue;
        }
        EXPECT_FALSE(tool_runner::fs::is_symlink(path));
        EXPECT_EQ(tool_runner::read_file(path), bytes);
        EXPECT_EQ(mode_of(path), c.holder == Holder::file ? 0600u : 0644u & ~current_umask());
    }
}

// A save that found nothing at the path, whose name is taken before the commit, replaces what
// took it as a rename would, keeping a regular file's mode when asked to.
TEST(StagedSave, ANameTakenBeforeTheCommitIsReplaced) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    const Bytes bytes(64, 0x22);
    fileio::StagedSave staged;
    ASSERT_EQ(staged.stage(path, {{bytes.data(), bytes.size()}}, 0644, true).status,
              fileio::SaveStatus::saved);
    tool_runner::write_file(path, Bytes(100, 0x33));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(staged.commit().status, fileio::SaveStatus::saved);
    EXPECT_EQ(tool_runner::read_file(path), bytes);
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(tool_runner::entries(dir.path()), std::vector<std::string>{"out.bin"});
}

}  // namespace
