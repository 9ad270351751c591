// Collects what the code under test logs through glog, so tests can check messages and their
// severities. glog itself is set to write no files and to keep the console quiet.
#ifndef QUORVEX_TESTS_PACKAGER_LOG_CAPTURE_H
#define QUORVEX_TESTS_PACKAGER_LOG_CAPTURE_H

#include <string>
#include <vector>

#include <glog/logging.h>

class LogCapture : public google::LogSink {
  public:
    struct Line {
        google::LogSeverity severity;
        std::string file;  // base name of the source file
        std::string message;
    };

    LogCapture() {
        static bool initialised = [] {
            google::InitGoogleLogging("packager_test");
            for (int s = google::GLOG_INFO; s < google::NUM_SEVERITIES; ++s)
                google::SetLogDestination(s, "");
            FLAGS_stderrthreshold = google::GLOG_FATAL;
            return true;
        }();
        (void)initialised;
        google::AddLogSink(this);
    }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity severity, const char *, const char *base_filename, int,
              const google::LogMessageTime &, const char *message, size_t length) override {
        lines.push_back({severity, base_filename, std::string(message, length)});
    }

    // Whether a line of this severity and exactly this text was logged.
    bool has(google::LogSeverity severity, const std::string &message) const {
        for (const Line &line : lines)
            if (line.severity == severity && line.message == message) return true;
        return false;
    }

    // The messages of one severity, in order.
    std::vector<std::string> messages(google::LogSeverity severity) const {
        std::vector<std::string> out;
        for (const Line &line : lines)
            if (line.severity == severity) out.push_back(line.message);
        return out;
    }

    void clear() { lines.clear(); }

    std::vector<Line> lines;
};

#endif
