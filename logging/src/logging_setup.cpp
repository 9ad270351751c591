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

void setup_logging() {
    std::string problem;
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        problem = std::string("cannot determine the working directory: ") +
                  text::errno_text(errno) + "; log files go to glog's default directory";
    } else {
        std::string log_dir = std::string(cwd) + "/log_quorvex/";
        std::free(cwd);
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

    // Set before initialising, so that the file headers describe the same line format.
    FLAGS_log_year_in_prefix = false;
    google::InitGoogleLogging("");
    google::SetStderrLogging(google::GLOG_WARNING);
    FLAGS_colorlogtostderr = true;
    FLAGS_logbuflevel = 0;
    FLAGS_max_log_size = 100;
    FLAGS_stop_logging_if_full_disk = true;

    if (!problem.empty()) std::cerr << "quorvex: " << problem << std::endl;
}
