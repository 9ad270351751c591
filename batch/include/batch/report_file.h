// Appending to the report file. Each line goes out in one write where the kernel allows, and a
// torn last line left by a killed writer is ended first, so that the first new line is not
// joined to the fragment and lost to the next reading. Not for concurrent use: one writer
// thread, or a lock around append.
#pragma once

#include <string>

namespace batch {

class ReportAppender {
  public:
    ReportAppender() = default;
    ~ReportAppender();
    ReportAppender(const ReportAppender &) = delete;
    ReportAppender &operator=(const ReportAppender &) = delete;

    // Opens path for appending, created when missing. False, reason set, when it cannot be
    // opened or its torn last line cannot be ended.
    bool open(const std::string &path, std::string &reason);

    // Appends one line as report_line makes it. False, reason set, when writing fails.
    bool append(const std::string &line, std::string &reason);

    // Waits until the lines appended so far are on disk. False, reason set, when that fails.
    bool flush(std::string &reason);

  private:
    int fd_ = -1;
};

}  // namespace batch
