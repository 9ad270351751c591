#include "batch/output_lock.h"

#include <fcntl.h>
#include <fileio/errno_text.h>
#include <fileio/outside_text.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace batch {

namespace {

// Process-owned (POSIX) record locks on byte ranges of the lock file, so that the kernel names
// the holder's pid. Layout:
//   byte 0                 the gate: held for a moment while a run checks and takes its locks,
//                          so that the check and the taking are one step for every run
//   byte 1 + N             shared, by every shard I/N of a count N
//   byte kIndexBase + I    exclusive, by the shard I
//   bytes 1 to the end     exclusive, by an unsharded run: it conflicts with every shard
constexpr off_t kCountBase = 1;
constexpr off_t kIndexBase = static_cast<off_t>(kMaxLockedShardCount) + 2;

struct flock range(short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;  // 0: to the end of any file
    return lock;
}

// The pid holding a lock that conflicts with a write lock on the range, 0 when none does, -1
// when the system cannot say.
pid_t holder(int fd, off_t start, off_t length) {
    struct flock lock = range(F_WRLCK, start, length);
    if (fcntl(fd, F_GETLK, &lock) != 0) return -1;
    return lock.l_type == F_UNLCK ? 0 : lock.l_pid;
}

bool take(int fd, short type, off_t start, off_t length) {
    struct flock lock = range(type, start, length);
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// The gate is held for microseconds: wait up to about five seconds for another run's check.
bool take_gate(int fd) {
    const struct timespec step = {0, 5000000};
    for (int tries = 0; tries < 1000; ++tries) {
        if (take(fd, F_WRLCK, 0, 1)) return true;
        if (errno != EACCES && errno != EAGAIN) return false;
        nanosleep(&step, nullptr);
    }
    errno = EAGAIN;
    return false;
}

std::string shard_text(const Shard &shard) {
    return shard.count == 1
               ? std::string("an unsharded batch")
               : "shard " + std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

}  // namespace

bool OutputLock::acquire(const std::string &out_dir, const Shard &shard, std::string &reason) {
    const std::string folder = fileio::quoted(out_dir, 256);
    if (shard.count > kMaxLockedShardCount) {
        reason = "out_dir " + folder + ": a shard count above " +
                 std::to_string(kMaxLockedShardCount) + " cannot be locked";
        return false;
    }
    const std::string path = out_dir + "/" + kLockFileName;
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st;
    if (!fd_.valid() || fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = !fd_.valid() ? errno : EINVAL;
        reason = "out_dir " + folder + ": cannot open its lock file " + kLockFileName + ": " +
                 fileio::errno_text(error);
        return false;
    }
    if (!take_gate(fd_.get())) {
        reason = "out_dir " + folder + ": cannot lock it: " + fileio::errno_text(errno);
        return false;
    }
    const bool sharded = shard.count > 1;
    const off_t count_byte = kCountBase + static_cast<off_t>(shard.count);
    const off_t index_byte = kIndexBase + static_cast<off_t>(shard.index);
    pid_t other = 0;
    if (!sharded) {
        other = holder(fd_.get(), 1, 0);
    } else {
        // Any other count, an unsharded run, or this very shard.
        other = holder(fd_.get(), kCountBase, count_byte - kCountBase);
        if (other == 0) other = holder(fd_.get(), count_byte + 1, kIndexBase - count_byte - 1);
        if (other == 0) other = holder(fd_.get(), index_byte, 1);
    }
    bool ok = other == 0;
    if (ok) {
        ok = sharded ? take(fd_.get(), F_RDLCK, count_byte, 1) &&
                           take(fd_.get(), F_WRLCK, index_byte, 1)
                     : take(fd_.get(), F_WRLCK, 1, 0);
        if (!ok) other = -1;
    }
    take(fd_.get(), F_UNLCK, 0, 1);
    if (ok) return true;
    reason = "out_dir " + folder + " is in use by another quorvex-batch";
    if (other > 0) reason += " (pid " + std::to_string(other) + ")";
    reason += "; " + shard_text(shard) +
              " may share a folder only with the other shards of the same count";
    fd_.reset();  // closing releases every lock of this process on the file
    return false;
}

}  // namespace batch
