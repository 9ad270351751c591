#include "batch/manifest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>

#include <cerrno>
#include <system_error>

namespace batch {

fileio::Descriptor open_manifest(const std::string &path, std::string &reason) {
    const std::string what = "cannot read the manifest " + text::quoted(path, 256) + ": ";
    // Non-blocking so that opening a FIFO does not wait for a writer; regular files ignore it.
    fileio::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        reason = what + text::errno_text(errno);
        return file;
    }
    struct stat status;
    if (fstat(file.get(), &status) != 0) {
        reason = what + "cannot examine it: " + text::errno_text(errno);
        file.reset();
    } else if (!S_ISREG(status.st_mode)) {
        reason = what + "not a regular file";
        file.reset();
    }
    return file;
}

bool stamp_manifest(int fd, ManifestStamp &stamp) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modified = status.st_mtim;
    stamp.changed = status.st_ctim;
    return true;
}

bool operator==(const ManifestStamp &a, const ManifestStamp &b) {
    const auto same = [](const timespec &x, const timespec &y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
}

}  // namespace batch
