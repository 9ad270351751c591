// Whether two paths name one file, so that a tool can refuse an output that would replace one of
// its inputs or its other output. Nothing here logs: the callers own the messages.
#ifndef QUORVEX_FILEIO_SAME_FILE_H
#define QUORVEX_FILEIO_SAME_FILE_H

#include <string>

namespace fileio {

// True when a and b are the same device and inode after following symbolic links, or, when
// either cannot be examined (not there yet, a dangling link), when both lead to the same
// absolute path: links followed as writing would follow them, "." and ".." resolved.
bool same_file(const std::string &a, const std::string &b);

}  // namespace fileio

#endif
