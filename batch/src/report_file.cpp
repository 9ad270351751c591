/*
 * Opens a report for one writer and appends whole lines to it. open_checked does what open and
 * open_to_check share; open then locks the file and cuts a torn last line, which sets length_, the
 * end of the last whole line. append moves length_ on after a full write and cuts back to it after
 * a failed one, so open has to succeed first. The null device is accepted as well, and there
 * regular_ is false and locking, cutting and flushing are skipped.
 */
#include "batch/report_file.h"

#include <fcntl.h>
#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace batch {

namespace {

std::string errno_text() { return text::errno_text(errno); }

bool is_dev_null(const struct stat &st) {
    struct stat null;
    // Compares device numbers and not paths, so another node of the null device counts as well.
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev;
}

}  // namespace

std::string normal_folder(const std::string &path) {
    // Works on the text alone and follows no links: a/b/../c/ becomes a/c/, and the next line
    // drops the final slash. The root has no relative part and stays as it is.
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    return normal.string();
}

// Shard 2 of 4 gives report-2-of-4.jsonl. A count of 1 gives the plain name, whatever the index.
std::string default_report_path(const std::string &out_dir, const Shard &shard) {
    const std::string name = shard.count == 1 ? std::string("report.jsonl")
                                              : "report-" + std::to_string(shard.index) + "-of-" +
                                                    std::to_string(shard.count) + ".jsonl";
    return out_dir + "/" + name;
}

// Searches backwards in chunks for the last newline and cuts what follows it. With a size of 10000
// and the last newline at offset 9989, the first chunk starts at 5904, the newline is its byte
// 4085, and length becomes 9990. On failure errno tells the cause and length may be unset.
bool cut_torn_tail(int fd, off_t size, off_t &length) {
    char chunk[4096];
    off_t end = size;
    while (end > 0) {
        const off_t start = end > static_cast<off_t>(sizeof chunk) ? end - sizeof chunk : 0;
        const auto wanted = static_cast<size_t>(end - start);
        ssize_t n;
        do {
            n = pread(fd, chunk, wanted, start);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (static_cast<size_t>(n) != wanted) {
            errno = EIO;  // shorter than fstat said: changed under us
            return false;
        }
        for (size_t i = wanted; i-- > 0;) {
            if (chunk[i] == '\n') {
                length = start + static_cast<off_t>(i) + 1;
                return length == size || ftruncate(fd, length) == 0;
            }
        }
        end = start;
    }
    // No newline in the whole file: all of it is one torn line.
    length = 0;
    return size == 0 || ftruncate(fd, 0) == 0;
}

bool ReportAppender::open_checked(const std::string &path, int flags, struct stat &st,
                                  std::string &reason, const InputCheck &is_input) {
    const std::string name = noun_ + " " + fileio::shown_path(path);
    // Not followed: a link would send the lines wherever it points, a block device included.
    // O_NONBLOCK: a FIFO put there must not hang the open.
    flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    fd_.reset(::open(path.c_str(), flags));
    // O_RDONLY is zero on Linux, so it cannot be tested as a bit; the access mode has to be masked
    // out.
    const bool check_only = (flags & O_ACCMODE) == O_RDONLY;
    if (!fd_.valid() && errno == ENOENT) {
        created_ = true;  // for a check, it would be
        // Succeeds with no descriptor and with st unfilled, so a caller that checks must look at
        // fd_ before it uses either.
        if (check_only) return true;
        // Creation is a step of its own, so that created_ tells a new file from one that was
        // there. O_EXCL makes it fail if something took the name in between.
        fd_.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666));
        created_ = fd_.valid();
    }
    if (!fd_.valid()) {
        reason = errno == ELOOP ? name + " is a symbolic link, refusing to follow it"
                                : "cannot open " + name + ": " + errno_text();
        return false;
    }
    if (fstat(fd_.get(), &st) != 0) {
        reason = "cannot open " + name + ": " + errno_text();
        return false;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    regular_ = S_ISREG(st.st_mode);
    if (!regular_ && !is_dev_null(st)) {
        reason = name + " is not a regular file; give a regular file (and follow it with tail -f)";
        return false;
    }
    if (!regular_) return true;
    // The input is recognised by device and inode, so a hard link to it under another name is
    // caught too.
    const std::optional<std::string> input = is_input ? is_input(device_, inode_) : std::nullopt;
    if (input) {
        reason = name + " is " + *input + ", refusing to write to it";
        return false;
    }
    return true;
}

std::string ReportAppender::held_by_another(const std::string &path) const {
    std::string reason =
        noun_ + " " + fileio::shown_path(path) + " is in use by another quorvex-batch";
    struct flock other {};
    other.l_type = F_WRLCK;
    other.l_whence = SEEK_SET;
    // F_GETLK overwrites the request with a lock that stands in its way. If the holder has let go
    // since, the type is F_UNLCK and the sentence stays without a pid.
    if (fcntl(fd_.get(), F_GETLK, &other) == 0 && other.l_type != F_UNLCK)
        reason += " (pid " + std::to_string(other.l_pid) + ")";
    return reason;
}

bool ReportAppender::open_to_check(const std::string &path, std::string &reason,
                                   const InputCheck &is_input) {
    struct stat st;
    if (!open_checked(path, O_RDONLY, st, reason, is_input)) return false;
    if (!fd_.valid() || !regular_) return true;
    const std::string name = noun_ + " " + fileio::shown_path(path);
    // What open would do: write to it, and lock it, which another batch's lock keeps out.
    if (access(path.c_str(), W_OK) != 0) {
        reason = "cannot open " + name + ": " + errno_text();
        return false;
    }
    struct flock other {};
    // Asks for a write lock because open takes one, and both read and write locks of others stand
    // in its way. F_GETLK only asks and leaves no lock behind.
    other.l_type = F_WRLCK;
    other.l_whence = SEEK_SET;
    if (fcntl(fd_.get(), F_GETLK, &other) == 0 && other.l_type != F_UNLCK) {
        reason = held_by_another(path);
        return false;
    }
    return true;
}

bool ReportAppender::open(const std::string &path, std::string &reason,
                          const InputCheck &is_input) {
    const std::string name = noun_ + " " + fileio::shown_path(path);
    struct stat st;
    // Read access is for cut_torn_tail, which reads the file back. O_APPEND puts each write at the
    // end, so append never seeks.
    if (!open_checked(path, O_RDWR | O_APPEND, st, reason, is_input)) return false;
    if (!regular_) return true;
    // O_NONBLOCK has served its purpose once the file is open and known to be regular.
    const int blocking = fcntl(fd_.get(), F_GETFL);
    if (blocking < 0 || fcntl(fd_.get(), F_SETFL, blocking & ~O_NONBLOCK) != 0) {
        reason = "cannot open " + name + ": " + errno_text();
        return false;
    }
    // Two batches appending to one report would interleave and break its length bookkeeping.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd_.get(), F_SETLK, &lock) != 0) {
        reason = held_by_another(path);
        return false;
    }
    if (!cut_torn_tail(fd_.get(), st.st_size, length_)) {
        reason = "cannot cut the torn last line of " + name + ": " + errno_text();
        return false;
    }
    return true;
}

// The line must bring its own newline. If 120 of 200 bytes are written at length 1000, the file is
// cut back to 1000 and length_ stays there, so the next append starts on a fresh line.
bool ReportAppender::append(const std::string &line, std::string &reason) {
    if (!fd_.valid()) {
        reason = "cannot write " + noun_ + ": it is not open";
        return false;
    }
    ssize_t n;
    do {
        n = ::write(fd_.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) {
        length_ += n;
        return true;
    }
    // A full disk or a failing one: the part written must not stay as a torn line.
    reason = "cannot write " + noun_ + ": " + (n < 0 ? errno_text() : std::string("short write"));
    if (regular_ && ftruncate(fd_.get(), length_) != 0)
        reason += "; cutting its torn line failed too: " + errno_text();
    return false;
}

bool ReportAppender::flush(std::string &reason) {
    // A report that is not open and the null device have nothing to flush and count as success.
    if (fd_.valid() && regular_ && fdatasync(fd_.get()) != 0) {
        reason = "cannot flush " + noun_ + " to disk: " + errno_text();
        return false;
    }
    return true;
}

}  // namespace batch
