#include "entropy/random_source.h"

#include <fcntl.h>
#include <sys/random.h>
#include <text/errno_text.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mbedtls/entropy.h>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>

namespace {

// The descriptor is closed on the one way out: this library lies below fileio, whose descriptor
// owner it so cannot use (fileio names its temporaries with these bytes).
int read_urandom(uint8_t *out, size_t length) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    size_t done = 0;
    while (error == 0 && done < length) {
        const ssize_t n = read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        if (n > 0) done += static_cast<size_t>(n);
    }
    close(fd);
    return error;
}

// getrandom with flags; 0 or the errno (ENOSYS: read /dev/urandom instead).
int get_random(uint8_t *out, size_t length, unsigned flags) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(out + done, length - done, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

constexpr char kFailed[] = "random source failed: ";

}  // namespace

namespace entropy {

int draw_random_bytes(uint8_t *out, size_t length) {
    const int error = get_random(out, length, 0);
    return error == ENOSYS ? read_urandom(out, length) : error;
}

int mbedtls_random(void *, unsigned char *out, size_t length) {
    return draw_random_bytes(out, length) == 0 ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

ScalarSource::ScalarSource(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}

// One block from the platform. Without a stop to honour it may wait for the source as
// getrandom does; with one, it asks without waiting and, while the source is not ready yet,
// looks at the stop every 10 ms.
bool ScalarSource::next_block(uint8_t out[32], std::string &error) {
    int failed = stopping_ ? get_random(out, 32, GRND_NONBLOCK) : draw_random_bytes(out, 32);
    const struct timespec step = {0, 10000000};
    while (failed == EAGAIN && stopping_ && !stopping_()) {
        nanosleep(&step, nullptr);
        failed = get_random(out, 32, GRND_NONBLOCK);
    }
    if (failed == ENOSYS) failed = read_urandom(out, 32);
    if (failed == EAGAIN) {
        error = std::string(kFailed) + "stopped while waiting for it to be ready";
        return false;
    }
    if (failed != 0) {
        error = kFailed + text::errno_text(failed);
        return false;
    }
    // The continuous test: a block equal to the one before it means a stuck source.
    const bool repeated = std::memcmp(out, previous_.data(), previous_.size()) == 0;
    std::memcpy(previous_.data(), out, previous_.size());
    if (repeated) {
        error = std::string(kFailed) +
                "it gave the same 32 bytes twice in a row (a source stuck on one value)";
        return false;
    }
    return true;
}

bool ScalarSource::draw(uint8_t out[32], std::string &error) {
    bool ok = true;
    if (!primed_) ok = next_block(out, error);  // kept for the comparison only
    primed_ = primed_ || ok;
    for (int draws = 0; ok && draws < kMaxDraws; ++draws) {
        ok = next_block(out, error);
        if (ok && p256_check_scalar(out) == FIRMWARE_CIPHER_OK) return true;
    }
    if (ok) {
        error = std::string(kFailed) + "no P-256 scalar in " + std::to_string(kMaxDraws) +
                " draws (each has a chance of about one in 2^32 to be out of range)";
    }
    bytes::wipe(out, 32);
    return false;
}

}  // namespace entropy
