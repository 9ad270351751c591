// Opening the manifest: a regular file only, because the batch reads it twice (a check of the
// whole manifest before any image, then the rows), and a pipe or FIFO would give other bytes
// the second time or block the opening.
#pragma once

#include <fileio/descriptor.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace batch {

// The manifest file as one reading found it. A later reading that finds another file, or this one
// with another length or change time, may have read other rows than the check did.
struct ManifestStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// The stamp of the open manifest fd; false, errno set, when it cannot be examined.
bool stamp_manifest(int fd, ManifestStamp &stamp);
bool operator==(const ManifestStamp &a, const ManifestStamp &b);

// The manifest opened read-only (close-on-exec), or no descriptor with the reason set.
fileio::Descriptor open_manifest(const std::string &path, std::string &reason);

}  // namespace batch
