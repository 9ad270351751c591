/*
 * Reads an input file through one held descriptor and saves a list of byte pieces as one output
 * file. Opening measures the file by seeking to its end, so a read first seeks back to the start.
 * Saving resolves a symbolic link, then chooses by what stands at the target: a regular or absent
 * file is replaced by renaming a finished temporary over it, a directory is refused, and the rest
 * is written in place.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace packager_io {

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string &path) {
    close();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    off_t end = -1;
    // A pipe cannot seek, so end is -1 there and the open fails, as it does for a directory.
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = static_cast<uint64_t>(end);
    return true;
}

bool InputFile::read_from_start(uint8_t *out, size_t count) {
    if (fd_ < 0 || lseek(fd_, 0, SEEK_SET) != 0) return false;
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd_, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // End of file before count bytes is a failure too; out may then be partly filled.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void InputFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

namespace {

bool write_all(int fd, const std::vector<Piece> &pieces) {
    for (const Piece &piece : pieces) {
        size_t done = 0;
        while (done < piece.length) {
            // A write may take fewer bytes than asked: if 60 of 100 go out, the next pass sends 40
            // from offset 60.
            ssize_t n = ::write(fd, piece.data + done, piece.length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                // A write of zero bytes sets no errno, and the callers report errno.
                errno = EIO;
                return false;
            }
            done += static_cast<size_t>(n);
        }
    }
    return true;
}

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// A device, FIFO or socket cannot be replaced by rename without destroying it: write in place.
SaveResult save_in_place(const std::string &path, const std::vector<Piece> &pieces) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {SaveStatus::open_failed, errno};
    if (!write_all(fd, pieces)) {
        // Kept before close, which may overwrite errno.
        int error = errno;
        ::close(fd);
        return {SaveStatus::write_failed, error};
    }
    if (::close(fd) != 0) return {SaveStatus::write_failed, errno};
    return {SaveStatus::saved, 0};
}

SaveResult save_by_rename(const std::string &path, const std::vector<Piece> &pieces, mode_t mode) {
    // The temporary stands beside the target because rename cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return {SaveStatus::open_failed, errno};
    int error = 0;
    // The data is synced before the rename, so the target's name is not given to unwritten
    // contents.
    if (fchmod(fd, mode) != 0 || !write_all(fd, pieces) || fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return {SaveStatus::write_failed, error};
    }
    return {SaveStatus::saved, 0};
}

}  // namespace

SaveResult save_file(const std::string &path, const std::vector<Piece> &pieces,
                     mode_t new_file_mode, bool keep_existing_mode) {
    // Write through a symbolic link, as opening the path would, instead of replacing the link.
    std::string target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
    }

    // fchmod ignores the umask, so it is applied here: 0644 under umask 027 gives 0640.
    mode_t mode = new_file_mode & ~current_umask();
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {SaveStatus::open_failed, EISDIR};
        if (!S_ISREG(st.st_mode)) return save_in_place(target, pieces);
        if (keep_existing_mode) mode = st.st_mode & 07777;
    }
    return save_by_rename(target, pieces, mode);
}

}  // namespace packager_io
