// Reads a FIFO in a thread until its writer closes it, as a consumer of a tool's output would.
// Gives up after a deadline, so that a tool that never opens the FIFO cannot hang the test.
#ifndef QUORVEX_TESTS_FIFO_READER_H
#define QUORVEX_TESTS_FIFO_READER_H

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tool_runner.h"

namespace fifo_reader {

class FifoReader {
  public:
    explicit FifoReader(std::string path) : path_(std::move(path)), thread_([this] { read(); }) {}
    ~FifoReader() { finish(); }
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;

    // Waits for the writer's end (or the deadline) and returns everything read.
    const tool_runner::Bytes &finish() {
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

  private:
    void read() {
        // Non-blocking, so the open does not wait for a writer; Linux reports a hang-up only
        // once a writer has come and gone.
        const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) bytes_.insert(bytes_.end(), buffer, buffer + n);
            if (n <= 0 && (p.revents & POLLHUP) != 0) break;
        }
        close(fd);
    }

    std::string path_;
    tool_runner::Bytes bytes_;
    std::thread thread_;
};

}  // namespace fifo_reader

#endif
