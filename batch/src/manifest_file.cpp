/*
 * Opens the manifest and stamps it with its identity, size and times, so that two stamps taken at
 * different moments tell whether the file changed between them.
 */
#include "batch/manifest_file.h"

#include <fcntl.h>
#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>

#include <cerrno>
#include <system_error>

namespace batch {

fileio::Descriptor open_manifest(const std::string &path, std::string &reason) {
    fileio::Descriptor file;
    struct stat status;
    const fileio::ReadResult opened = fileio::open_regular_file(path, file, status);
    if (opened.status != fileio::ReadStatus::read)
        reason = fileio::read_failure("the manifest", path, opened);
    return file;
}

// Asks the open descriptor, not the path, so a file renamed over the manifest does not alter the
// stamp's identity.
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
    // The change time also catches a rewrite that keeps the size and sets the modification time
    // back.
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
}

}  // namespace batch
