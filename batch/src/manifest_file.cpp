#include "batch/manifest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quoted_text.h"

namespace batch {

int open_manifest(const std::string &path, std::string &reason) {
    const std::string what = "cannot read the manifest " + quoted_text(path, 256) + ": ";
    // Non-blocking so that opening a FIFO does not wait for a writer; regular files ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = what + std::generic_category().message(errno);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = what + "not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace batch
