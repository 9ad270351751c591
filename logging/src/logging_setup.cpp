#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <glog/logging.h>

#include <logging/logging_setup.h>

namespace {

constexpr const char *kLogDirVariable = "QUORVEX_LOG_DIR";

// The working directory, or false with errno set.
bool working_directory(std::string &cwd) {
    char *path = getcwd(nullptr, 0);
    if (path == nullptr) return false;
    cwd = path;
    std::free(path);
    return true;
}

// Makes dir and its missing parents, as mkdir -p does. False with errno set when dir is not a
// directory at the end (ENOTDIR when something else stands there).
bool make_directories(const std::string &dir) {
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// The settings both setups share. Set before initialising, so that the file headers describe
// the same line format.
void start_glog(bool colour) {
    FLAGS_log_year_in_prefix = false;
    google::InitGoogleLogging("");
    google::SetStderrLogging(google::GLOG_WARNING);
    FLAGS_colorlogtostderr = colour;
    FLAGS_logbuflevel = 0;
    FLAGS_max_log_size = 100;
    FLAGS_stop_logging_if_full_disk = true;
}

// No severity goes to a file: glog's documented meaning of an empty base file name.
void write_no_log_files() {
    for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
}

}  // namespace

void setup_logging() {
    std::string problem;
    std::string cwd;
    if (!working_directory(cwd)) {
        problem = std::string("cannot determine the working directory: ") +
                  text::errno_text(errno) + "; log files go to glog's default directory";
    } else {
        std::string log_dir = cwd + "/log_quorvex/";
        struct stat st;
        // Whatever stands there already (directory, file, link) is left alone.
        if (lstat(log_dir.c_str(), &st) != 0 && mkdir(log_dir.c_str(), 0777) != 0 &&
            errno != EEXIST) {
            // The working directory's name is outside text: escaped, it cannot add a line.
            const std::string reason = text::errno_text(errno);
            problem = "cannot create log directory " + text::escaped(log_dir) + ": " + reason +
                      "; log files are not written";
        }
        FLAGS_log_dir = log_dir;
    }
    start_glog(true);
    if (!problem.empty()) std::cerr << "quorvex: " << problem << std::endl;
}

void setup_tool_logging(const char *tool) {
    const char *setting = std::getenv(kLogDirVariable);
    const std::string wanted = setting == nullptr ? "log_quorvex" : setting;
    const bool no_files = setting != nullptr && (wanted.empty() || wanted == "none");

    std::string problem;
    std::string log_dir = wanted;
    std::string cwd;
    if (!no_files && log_dir[0] != '/') {
        if (working_directory(cwd)) {
            log_dir = cwd + "/" + log_dir;
        } else {
            problem = "cannot create log directory " + text::escaped(wanted) +
                      ": the working directory is unknown (" + text::errno_text(errno) + ")";
        }
    }
    if (!no_files && problem.empty() && !make_directories(log_dir))
        problem = "cannot create log directory " + text::escaped(log_dir) + ": " +
                  text::errno_text(errno);
    if (!no_files && problem.empty()) FLAGS_log_dir = log_dir;

    start_glog(isatty(STDERR_FILENO) == 1);
    if (no_files || !problem.empty()) write_no_log_files();
    if (!problem.empty())
        std::cerr << tool << ": " << problem << "; log files are not written" << std::endl;
}
