// A file descriptor that is closed when its owner goes out of scope: one owner for every
// descriptor a tool opens, so that no early return leaks one.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fileio {

class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor held, if any, and holds fd instead (errno kept). A failed close is
    // not told: for a descriptor only read, or one whose writes already failed, it changes
    // nothing. A save closes with close() instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // Closes the descriptor now and says how: false, errno set, when close failed (a write-back
    // error of a network file system, say), which a save must report. Holds none afterwards,
    // either way: Linux frees the number even when close fails, so it is never closed again.
    bool close() {
        if (fd_ < 0) return true;
        return ::close(std::exchange(fd_, -1)) == 0;
    }

  private:
    int fd_ = -1;
};

}  // namespace fileio
