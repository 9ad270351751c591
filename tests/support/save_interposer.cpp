// Test-only, never linked into a tool: loaded with LD_PRELOAD into a built tool, it puts the
// saver into the moments and faults a test cannot arrange from outside.
// - QUORVEX_TEST_STOP_AT=create, fsync or rename: stops the process (SIGSTOP) inside that call,
//   before the real one, when the file lies in the directory QUORVEX_TEST_STOP_DIR names
//   ("create" is the open that makes a file without a name there, a save's first step; "rename"
//   also stops in the linkat that names such a file; "fsync" also stops in a syncfs called on
//   such a file, the flush of a group of saves); the test then sends its signal and SIGCONT. Only
//   the first such call stops: in a tool with several workers another thread's save would otherwise
//   stop the process again before the signal is handled. With QUORVEX_TEST_HOLD_MS=N that call
//   then waits N ms once continued, before the real call: a save still under way for a test's
//   next signal.
// - QUORVEX_TEST_NO_FALLOCATE set: fallocate fails with EOPNOTSUPP, as on a file system that
//   cannot reserve space.
// - QUORVEX_TEST_NO_UNNAMED set: an open with O_TMPFILE fails with EOPNOTSUPP, as on a file
//   system that has no files without a name.
// - QUORVEX_TEST_NO_FOLDER_LOCK set: flock on a directory fails with EBADF, as an NFS client
//   answers for a lock on a folder (it locks only what is open for writing).
// - QUORVEX_TEST_FAIL=CALL:TEXT:N (CALL fstat, readdir or unlink): the Nth such call (from 1,
//   counted across threads) on a path that contains TEXT fails with EIO, as on a failing disk;
//   fstat's path is its descriptor's, readdir's its folder's. pthread_create::N: the Nth thread
//   is not started (EAGAIN), as at a process's or a container's limit of threads.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

bool wanted(const char *call) {
    const char *at = getenv("QUORVEX_TEST_STOP_AT");
    return at != nullptr && strcmp(at, call) == 0;
}

// The first matching call takes the one stop.
bool take_the_stop() {
    static std::atomic<bool> taken{false};
    return !taken.exchange(true);
}

// Whether the canonical path file lies directly in QUORVEX_TEST_STOP_DIR.
bool in_stop_directory(const char *file) {
    const char *dir = getenv("QUORVEX_TEST_STOP_DIR");
    if (dir == nullptr) return false;
    const char *slash = strrchr(file, '/');
    const size_t length = strlen(dir);
    return slash != nullptr && static_cast<size_t>(slash - file) == length &&
           strncmp(file, dir, length) == 0;
}

// Stops the process in the call that takes the one stop, then holds it as long as asked.
void stop_here() {
    raise(SIGSTOP);
    const char *hold = getenv("QUORVEX_TEST_HOLD_MS");
    if (hold != nullptr) usleep(static_cast<useconds_t>(atoi(hold)) * 1000);
}

template <typename Function>
Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace {

// Stops the process when fd's file lies in the stop directory and the stop is still to be taken.
void stop_at_flush_of(int fd) {
    if (!wanted("fsync")) return;
    char link[64], file[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, file, sizeof file - 1);
    if (n <= 0) return;
    file[n] = '\0';
    if (in_stop_directory(file) && take_the_stop()) stop_here();
}

}  // namespace

extern "C" int fsync(int fd) {
    stop_at_flush_of(fd);
    return next<int (*)(int)>("fsync")(fd);
}

extern "C" int syncfs(int fd) {
    stop_at_flush_of(fd);
    return next<int (*)(int)>("syncfs")(fd);
}

extern "C" int rename(const char *from, const char *to) {
    if (wanted("rename")) {
        char file[PATH_MAX];
        if (realpath(from, file) != nullptr && in_stop_directory(file) && take_the_stop())
            stop_here();
    }
    return next<int (*)(const char *, const char *)>("rename")(from, to);
}

// A file made without a name is named by linking its descriptor's /proc entry: the same moment.
extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    if (wanted("rename") && strncmp(from, "/proc/self/fd/", 14) == 0) {
        char file[PATH_MAX];
        const ssize_t n = readlink(from, file, sizeof file - 1);
        if (n > 0) {
            file[n] = '\0';
            if (in_stop_directory(file) && take_the_stop()) stop_here();
        }
    }
    return next<int (*)(int, const char *, int, const char *, int)>("linkat")(from_dir, from,
                                                                              to_dir, to, flags);
}

namespace {

// Only a file made without a name: the named ones the saver makes go through mkostemp, whose
// open is libc's own.
void stop_at_creation_in(const char *path, int flags) {
    if (!wanted("create") || (flags & O_TMPFILE) != O_TMPFILE) return;
    char folder[PATH_MAX];
    const char *dir = getenv("QUORVEX_TEST_STOP_DIR");
    if (dir != nullptr && realpath(path, folder) != nullptr && strcmp(folder, dir) == 0 &&
        take_the_stop())
        stop_here();
}

// The mode argument, present when the call creates a file.
mode_t mode_of(int flags, va_list arguments) {
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    stop_at_creation_in(path, flags);
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("QUORVEX_TEST_NO_UNNAMED") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

// The same call under the name a build with 64-bit file offsets uses (on 64-bit Linux the two
// are one).
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (getenv("QUORVEX_TEST_NO_FALLOCATE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, length);
}

namespace {

// The path behind a descriptor, or "" when the kernel does not say.
std::string path_of(int fd) {
    char link[64], file[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, file, sizeof file - 1);
    return n > 0 ? std::string(file, static_cast<size_t>(n)) : std::string();
}

// Whether this call of call on path is the one QUORVEX_TEST_FAIL fails (errno set then).
bool failed_here(const char *call, const std::string &path) {
    static std::atomic<unsigned long> calls{0};
    const char *setting = getenv("QUORVEX_TEST_FAIL");
    if (setting == nullptr) return false;
    const std::string text = setting;
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    if (first == std::string::npos || last == first || text.compare(0, first, call) != 0 ||
        path.find(text.substr(first + 1, last - first - 1)) == std::string::npos)
        return false;
    if (calls.fetch_add(1) + 1 != strtoul(text.c_str() + last + 1, nullptr, 10)) return false;
    errno = EIO;
    return true;
}

}  // namespace

extern "C" int fstat(int fd, struct stat *st) {
    if (failed_here("fstat", path_of(fd))) return -1;
    return next<int (*)(int, struct stat *)>("fstat")(fd, st);
}

extern "C" int fstat64(int fd, struct stat64 *st) {
    if (failed_here("fstat", path_of(fd))) return -1;
    return next<int (*)(int, struct stat64 *)>("fstat64")(fd, st);
}

extern "C" struct dirent *readdir(DIR *dir) {
    if (failed_here("readdir", path_of(dirfd(dir)))) return nullptr;
    return next<struct dirent *(*)(DIR *)>("readdir")(dir);
}

extern "C" int unlink(const char *path) {
    if (failed_here("unlink", path)) return -1;
    return next<int (*)(const char *)>("unlink")(path);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*start)(void *), void *argument) {
    if (failed_here("pthread_create", "")) return EAGAIN;
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    return next<Create>("pthread_create")(thread, attributes, start, argument);
}

extern "C" int flock(int fd, int operation) {
    struct stat st;
    if (getenv("QUORVEX_TEST_NO_FOLDER_LOCK") != nullptr && fstat(fd, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        errno = EBADF;
        return -1;
    }
    return next<int (*)(int, int)>("flock")(fd, operation);
}
