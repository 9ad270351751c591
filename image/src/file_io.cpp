#include "image/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace image_io {

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string &path) {
    close();
    int fd;
    // Non-blocking, so that a FIFO without a writer cannot hang the run: it is refused below.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        open_error_ = errno;
        return false;
    }
    struct stat st;
    off_t end = -1;
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        open_error_ = errno;
    } else if (!S_ISDIR(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        end = lseek(fd, 0, SEEK_END);
    }
    if (end < 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = static_cast<uint64_t>(end);
    regular_ = S_ISREG(st.st_mode);
    return true;
}

bool InputFile::read_from_start(uint8_t *out, size_t count) {
    if (fd_ < 0 || lseek(fd_, 0, SEEK_SET) != 0) return false;
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd_, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // the file shrank between measuring and reading it
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void InputFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    regular_ = false;
    open_error_ = 0;
}

namespace {

bool write_all(int fd, const std::vector<Piece> &pieces) {
    for (const Piece &piece : pieces) {
        size_t done = 0;
        while (done < piece.length) {
            ssize_t n = ::write(fd, piece.data + done, piece.length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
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
        int error = errno;
        ::close(fd);
        return {SaveStatus::write_failed, error};
    }
    if (::close(fd) != 0) return {SaveStatus::write_failed, errno};
    return {SaveStatus::saved, 0};
}

// Follows symbolic links to the path that opening for writing would create or replace, also
// when the last link dangles (realpath refuses a missing target).
std::string link_target(const std::string &path) {
    namespace fs = std::filesystem;
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on a chain of links
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error))) break;
        const fs::path next = fs::read_symlink(current, error);
        if (error) break;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current.string();
}

// The temporary is a hidden file beside the target, so that a run killed before the rename
// leaves nothing that a listing or a glob of the output's name would pick up. A name too long to
// carry the extra characters gets a fixed one.
std::string temporary_name(const std::string &path) {
    const std::filesystem::path target = path;
    std::string name = "." + target.filename().string() + ".XXXXXX";
    if (name.size() > NAME_MAX) name = ".quorvex.XXXXXX";
    return (target.parent_path() / name).string();
}

SaveResult save_by_rename(const std::string &path, const std::vector<Piece> &pieces, mode_t mode) {
    std::string temporary = temporary_name(path);
    int fd = mkstemp(temporary.data());
    if (fd < 0) return {SaveStatus::open_failed, errno};
    int error = 0;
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
    // An empty name opens nothing; without this the temporary would be made and the rename fail.
    if (path.empty()) return {SaveStatus::open_failed, ENOENT};
    const mode_t new_mode = new_file_mode & ~current_umask();
    struct stat st;
    // What the path names, following links as opening it would.
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return {SaveStatus::open_failed, errno};  // a link loop, say
        // Nothing there yet, or a dangling link: create the file the link points to.
        return save_by_rename(link_target(path), pieces, new_mode);
    }
    if (S_ISDIR(st.st_mode)) return {SaveStatus::open_failed, EISDIR};
    // A device, FIFO or socket cannot be replaced by rename without destroying it.
    if (!S_ISREG(st.st_mode)) return save_in_place(path, pieces);
    // Replacing a file by rename must not sidestep that file's own permissions.
    if (access(path.c_str(), W_OK) != 0) return {SaveStatus::open_failed, errno};
    const SaveResult renamed = save_by_rename(link_target(path), pieces,
                                              keep_existing_mode ? st.st_mode & 07777 : new_mode);
    // A writable file in a directory where no temporary can be made is written in place, as
    // opening it would.
    if (renamed.status == SaveStatus::open_failed &&
        (renamed.error == EACCES || renamed.error == EPERM)) {
        return save_in_place(path, pieces);
    }
    return renamed;
}

}  // namespace image_io
