#include <fcntl.h>
#include <fileio/descriptor.h>
#include <fileio/standard_streams.h>
#include <unistd.h>

#include <cerrno>

namespace fileio {

bool ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lower ones are open by now, so the lowest free number open() takes is fd. A bare
        // number on purpose: it is to stay open as the process's standard stream, never closed.
        const int opened = open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened == fd) continue;
        const Descriptor misplaced(opened);  // any other number is closed again
        return false;
    }
    return true;
}

}  // namespace fileio
