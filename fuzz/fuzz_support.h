// Small helpers the fuzz targets share: quiet logging and console, a reusable in-memory file,
// and an abort that names the broken property.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glog/logging.h>

namespace fuzz_support {

[[noreturn]] inline void fail(const char *target, const char *what) {
    std::fprintf(stderr, "%s: property violated: %s\n", target, what);
    std::abort();
}

// White space as the "C" locale's isspace, strtoul and the standard streams see it.
inline bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Logged failures are expected by the thousand; printing them would only slow the run. The
// messages are still formatted, so their code runs.
inline void silence_logging() { FLAGS_minloglevel = google::GLOG_FATAL; }

// The cipher library prints its public values on standard output; libFuzzer reports on
// standard error, which stays.
inline void silence_stdout() {
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
}

// One anonymous in-memory file per process, reachable by path, rewritten for every input, so
// nothing is left on disk and parallel runs never share a file.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("quorvex-fuzz-input", 0)) {
        if (fd_ < 0) fail("MemoryFile", "memfd_create failed");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    void set_contents(const uint8_t *data, size_t size) {
        if (ftruncate(fd_, 0) != 0) fail("MemoryFile", "ftruncate failed");
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) fail("MemoryFile", "pwrite failed");
            done += static_cast<size_t>(n);
        }
    }
    const std::string &path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

}  // namespace fuzz_support
