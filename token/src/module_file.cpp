#include "module_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shown_text.h"

namespace token {

namespace {

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why others than root and the running user may change what info describes, or "" when they
// cannot. what names it in the sentence ("the module /x", "the folder /y above the module /x").
std::string writable_by_others(const struct stat &info, const std::string &what) {
    if (info.st_uid != 0 && info.st_uid != geteuid())
        return what + " belongs to user " + std::to_string(info.st_uid) +
               ", neither root nor the user running this tool";
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
        return what + " may be written by users other than its owner (mode " +
               octal_mode(info.st_mode) + ")";
    return "";
}

// The path the descriptor's file has now, its symbolic links resolved.
bool real_path(int fd, std::string &path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(loadable_name(fd).c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/')
        return false;
    path.assign(target, static_cast<size_t>(length));
    return true;
}

}  // namespace

std::string loadable_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int open_module_file(const std::string &path, std::string &error) {
    const std::string module = "the module " + percent_encoded(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + module + ": " + std::strerror(errno);
        return -1;
    }
    struct stat info;
    std::string resolved;
    if (::fstat(fd, &info) != 0) {
        error = "cannot read what " + module + " is: " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = module + " is not a regular file";
    } else {
        error = writable_by_others(info, module);
        if (error.empty() && !real_path(fd, resolved))
            error = "cannot tell where " + module + " is (is /proc mounted?)";
    }
    // Every folder up to the root: whoever may rename one of them may swap the module.
    for (size_t slash = resolved.rfind('/'); error.empty() && slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : resolved.rfind('/', slash - 1)) {
        const std::string folder = slash == 0 ? "/" : resolved.substr(0, slash);
        struct stat folder_info;
        if (::stat(folder.c_str(), &folder_info) != 0) {
            error = "cannot check the folder " + percent_encoded(folder) + " above " + module +
                    ": " + std::strerror(errno);
        } else {
            error = writable_by_others(
                folder_info, "the folder " + percent_encoded(folder) + " above " + module);
        }
    }
    if (!error.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace token
