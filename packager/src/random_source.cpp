#include "random_source.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace {

int read_urandom(uint8_t *out, size_t length) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            close(fd);
            return error;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}

}  // namespace

int draw_random_bytes(uint8_t *out, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == ENOSYS ? read_urandom(out, length) : errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}
