#include "batch/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <image/text_codec.h>

namespace batch {

namespace {

std::string errno_text() { return std::generic_category().message(errno); }

bool write_all(int fd, const char *bytes, size_t length, std::string &reason) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason = "cannot write the report: " + (n < 0 ? errno_text() : "nothing written");
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ReportAppender::~ReportAppender() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReportAppender::open(const std::string &path, std::string &reason) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        reason = "cannot open the report " + image_text::quoted(path, 256) + ": " + errno_text();
        return false;
    }
    struct stat status;
    if (fstat(fd_, &status) != 0) {
        reason = "cannot open the report " + image_text::quoted(path, 256) + ": " + errno_text();
        return false;
    }
    if (!S_ISREG(status.st_mode) || status.st_size == 0) return true;
    char last = '\n';
    if (pread(fd_, &last, 1, status.st_size - 1) != 1) {
        reason = "cannot read the report's last byte: " + errno_text();
        return false;
    }
    return last == '\n' || write_all(fd_, "\n", 1, reason);
}

bool ReportAppender::append(const std::string &line, std::string &reason) {
    if (fd_ < 0) {
        reason = "cannot write the report: it is not open";
        return false;
    }
    return write_all(fd_, line.data(), line.size(), reason);
}

bool ReportAppender::flush(std::string &reason) {
    if (fd_ >= 0 && fdatasync(fd_) != 0 && errno != EINVAL) {  // EINVAL: /dev/null, say
        reason = "cannot flush the report to disk: " + errno_text();
        return false;
    }
    return true;
}

}  // namespace batch
