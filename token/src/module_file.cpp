#include "module_file.h"

#include <fileio/file_io.h>
#include <limits.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace token {

namespace {

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// True, with why, when others than root and the running user may change what info describes.
// what names it in the sentence ("the module "/x"", "the folder "/y" above the module "/x"").
bool writable_by_others(const struct stat &info, const std::string &what, std::string &why) {
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
        why = what + " belongs to user " + std::to_string(info.st_uid) +
              ", neither root nor the user running this tool";
        return true;
    }
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
        why = what + " may be written by users other than its owner (mode " +
              octal_mode(info.st_mode) + ")";
        return true;
    }
    return false;
}

// The path the descriptor's file has now, its symbolic links resolved.
bool real_path(const fileio::Descriptor &fd, std::string &path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(loadable_name(fd).c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/')
        return false;
    path.assign(target, static_cast<size_t>(length));
    return true;
}

}  // namespace

std::string loadable_name(const fileio::Descriptor &fd) {
    return "/proc/self/fd/" + std::to_string(fd.get());
}

fileio::Descriptor open_module_file(const std::string &path, std::string &error) {
    fileio::Descriptor fd;
    struct stat info;
    const fileio::ReadResult opened = fileio::open_regular_file(path, fd, info);
    if (opened.status != fileio::ReadStatus::read) {
        error = fileio::read_failure("the module", path, opened);
        return {};
    }
    const std::string module = "the module " + fileio::shown_path(path);
    if (writable_by_others(info, module, error)) return {};
    std::string resolved;
    if (!real_path(fd, resolved)) {
        error = "cannot tell where " + module + " is (is /proc mounted?)";
        return {};
    }
    // Every folder up to the root: whoever may rename one of them may swap the module.
    for (size_t slash = resolved.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : resolved.rfind('/', slash - 1)) {
        const std::string folder = slash == 0 ? "/" : resolved.substr(0, slash);
        const std::string shown = "the folder " + fileio::shown_path(folder) + " above " + module;
        struct stat folder_info;
        if (::stat(folder.c_str(), &folder_info) != 0) {
            error = "cannot check " + shown + ": " + text::errno_text(errno);
            return {};
        }
        if (writable_by_others(folder_info, shown, error)) return {};
    }
    return fd;
}

}  // namespace token
