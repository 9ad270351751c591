/*
 * Fills buffers from the kernel's random source and draws P-256 scalars from it. Functions return
 * 0 or an errno value, which random_source_failure turns into text.
 */
#include "packager/random_source.h"

#include <fcntl.h>
#include <fileio/errno_text.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>

namespace {

int read_urandom(uint8_t *out, size_t length) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // End of file counts as EIO: returning 0 would pass off a partly filled buffer as random.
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
        // A kernel without getrandom gives ENOSYS; the whole buffer is then filled from
        // /dev/urandom.
        if (n < 0) return errno == ENOSYS ? read_urandom(out, length) : errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int draw_p256_scalar(uint8_t out[32]) {
    // An unsuitable draw is replaced whole, not reduced, which keeps the accepted scalars evenly
    // spread.
    do {
        const int error = draw_random_bytes(out, FIRMWARE_CIPHER_SCALAR_BYTES);
        if (error != 0) {
            bytes::wipe(out, FIRMWARE_CIPHER_SCALAR_BYTES);
            return error;
        }
    } while (p256_check_scalar(out) != FIRMWARE_CIPHER_OK);
    return 0;
}

std::string random_source_failure(int error) {
    return "random source failed: " + fileio::errno_text(error);
}
