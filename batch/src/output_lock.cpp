#include "batch/output_lock.h"

#include <fcntl.h>
#include <fileio/file_io.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>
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

// The folder itself is locked as well (flock on its own descriptor), shared by every batch in
// it for its whole run: the lock file can be removed or replaced under a running batch, and a
// newcomer would then lock a file of its own; a folder cannot be removed while it holds images. A
// newcomer that is allowed by the lock file asks for the folder alone; when a batch holds it but no
// one holds anything in the lock file, that file is not the running batch's one, and the newcomer
// cannot tell whether it may share the folder: it is refused.
enum class FolderLock {
    alone,       // held exclusively: no batch runs here
    taken,       // another batch holds it
    unsupported  // the file system locks no folders (an NFS client says EBADF, others ENOLCK or
                 // EINVAL): the lock file alone decides, as it did, so that a batch on shared
                 // storage (Slurm, Kubernetes volumes) still runs
};

FolderLock lock_folder_alone(int folder) {
    int locked;
    do {
        locked = flock(folder, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return FolderLock::alone;
    return errno == EWOULDBLOCK ? FolderLock::taken : FolderLock::unsupported;
}

// From alone or taken to shared. Non-blocking: an exclusive holder now is a batch that locked
// the folder alone through another lock file in the moment since this one looked, and it runs.
bool share_folder(int folder) {
    int locked;
    do {
        locked = flock(folder, LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

std::string shard_text(const Shard &shard) {
    return shard.count == 1
               ? std::string("an unsharded batch")
               : "shard " + std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

off_t count_byte(const Shard &shard) { return kCountBase + static_cast<off_t>(shard.count); }
off_t index_byte(const Shard &shard) { return kIndexBase + static_cast<off_t>(shard.index); }

// The pid of a batch whose locks in fd's file keep this shard out: any other count, an unsharded
// run, or this very shard; for an unsharded run, anyone. 0 when none, -1 when the system cannot
// say.
pid_t conflicting_holder(int fd, const Shard &shard) {
    if (shard.count <= 1) return holder(fd, 1, 0);
    pid_t other = holder(fd, kCountBase, count_byte(shard) - kCountBase);
    if (other == 0) other = holder(fd, count_byte(shard) + 1, kIndexBase - count_byte(shard) - 1);
    if (other == 0) other = holder(fd, index_byte(shard), 1);
    return other;
}

std::string in_use(const std::string &folder, const Shard &shard, pid_t other) {
    std::string reason = "out_dir " + folder + " is in use by another quorvex-batch";
    if (other > 0) reason += " (pid " + std::to_string(other) + ")";
    return reason + "; " + shard_text(shard) +
           " may share a folder only with the other shards of the same count";
}

// The lock file in the folder open as dir, opened with flags (a link is not followed, a FIFO not
// waited for): a regular file, or false with the reason (errno kept, ENOENT for a missing one).
bool open_lock_file(int dir, int flags, const std::string &folder, fileio::Descriptor &file,
                    std::string &reason) {
    file.reset(::openat(dir, kLockFileName, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st;
    if (!file.valid() || fstat(file.get(), &st) != 0) {
        const int error = errno;
        reason = "out_dir " + folder + ": cannot open its lock file " + kLockFileName + ": " +
                 text::errno_text(error);
        errno = error;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason =
            "out_dir " + folder + ": its lock file " + kLockFileName + " is not a regular file";
        errno = EINVAL;
        return false;
    }
    return true;
}

std::string too_many_shards(const std::string &folder) {
    return "out_dir " + folder + ": a shard count above " + std::to_string(kMaxLockedShardCount) +
           " cannot be locked";
}

}  // namespace

bool OutputLock::probe(const std::string &out_dir, const Shard &shard, std::string &reason) {
    const std::string folder = fileio::shown_path(out_dir);
    if (shard.count > kMaxLockedShardCount) {
        reason = too_many_shards(folder);
        return false;
    }
    const fileio::Descriptor dir(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return true;  // no folder yet (or none to open): no batch runs in it
    // Read-only: a lock is asked about (F_GETLK), never taken, so the file is not made either.
    fileio::Descriptor file;
    if (!open_lock_file(dir.get(), O_RDONLY, folder, file, reason)) return errno == ENOENT;
    const pid_t other = conflicting_holder(file.get(), shard);
    if (other == 0) return true;
    reason = in_use(folder, shard, other);
    return false;
}

bool OutputLock::acquire(const std::string &out_dir, const Shard &shard, std::string &reason) {
    const std::string folder = fileio::shown_path(out_dir);
    if (shard.count > kMaxLockedShardCount) {
        reason = too_many_shards(folder);
        return false;
    }
    folder_.reset(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid()) {
        reason = "out_dir " + folder + ": cannot open it: " + text::errno_text(errno);
        return false;
    }
    // In the folder just opened, whatever happens to its path meanwhile.
    if (!open_lock_file(folder_.get(), O_RDWR | O_CREAT, folder, fd_, reason)) return false;
    if (!take_gate(fd_.get())) {
        reason = "out_dir " + folder + ": cannot lock it: " + text::errno_text(errno);
        return false;
    }
    const bool sharded = shard.count > 1;
    pid_t other = conflicting_holder(fd_.get(), shard);
    bool ok = other == 0;
    FolderLock folder_lock = FolderLock::unsupported;
    bool file_replaced = false;
    if (ok) {
        folder_lock = lock_folder_alone(folder_.get());
        // Only the shards this one may join hold the file now (the checks above): none at all
        // while the folder is held means that the running batch's lock file is another one.
        file_replaced = folder_lock == FolderLock::taken && holder(fd_.get(), 1, 0) == 0;
        ok = !file_replaced;
    }
    if (ok) {
        ok = sharded ? take(fd_.get(), F_RDLCK, count_byte(shard), 1) &&
                           take(fd_.get(), F_WRLCK, index_byte(shard), 1)
                     : take(fd_.get(), F_WRLCK, 1, 0);
        if (!ok) other = -1;
    }
    if (ok && folder_lock != FolderLock::unsupported && !share_folder(folder_.get())) {
        ok = false;
        file_replaced = true;
    }
    take(fd_.get(), F_UNLCK, 0, 1);
    if (ok) return true;
    if (file_replaced) {
        reason = "out_dir " + folder + " is in use by a quorvex-batch whose lock file " +
                 kLockFileName +
                 " was removed or replaced (the folder is locked, that file is not); refusing to "
                 "share the folder until that batch ends";
    } else {
        reason = in_use(folder, shard, other);
    }
    // Closing releases every lock of this process on the file, and the folder's.
    release();
    return false;
}

void OutputLock::release() {
    // The folder first: a batch seen in the folder but in no lock file would be taken for one
    // whose lock file was removed.
    folder_.reset();
    fd_.reset();
}

}  // namespace batch
