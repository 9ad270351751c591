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

// The order n of the P-256 group, most significant byte first (FIPS 186-4, D.1.2.3).
const uint8_t p256_order_big_endian[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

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

bool is_p256_private_scalar(const uint8_t value[32]) {
    bool zero = true;
    for (int i = 0; i < 32; ++i) zero = zero && value[i] == 0;
    if (zero) return false;
    for (int i = 0; i < 32; ++i) {
        uint8_t byte = value[31 - i];  // most significant first
        if (byte != p256_order_big_endian[i]) return byte < p256_order_big_endian[i];
    }
    return false;  // equal to the order
}
