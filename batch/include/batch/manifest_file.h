// Opening the manifest: a regular file only, because the batch reads it twice (a check of the
// whole manifest before any image, then the rows), and a pipe or FIFO would give other bytes
// the second time or block the opening.
#pragma once

#include <string>

namespace batch {

// A read-only descriptor (close-on-exec) for the caller to close, or -1 with the reason set.
int open_manifest(const std::string &path, std::string &reason);

}  // namespace batch
