/*
 * Recognises files by device and inode number, so different paths to one file match. Named inputs
 * are searched first, then the set of row keys. The output device has to be set before row keys
 * are added, because add_row_key drops files on other devices.
 */
#include "protected_inputs.h"

#include <sys/stat.h>

#include <filesystem>

namespace batch {

void ProtectedInputs::add(const std::string &path, const std::string &what) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) add_identity(st.st_dev, st.st_ino, what);
}

void ProtectedInputs::add_identity(dev_t device, ino_t inode, const std::string &what) {
    named_.push_back({device, inode, what});
}

void ProtectedInputs::add_row_key(const std::string &path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || st.st_dev != output_device_) return;
    row_keys_.insert({st.st_dev, st.st_ino});
}

std::optional<std::string> ProtectedInputs::find(dev_t device, ino_t inode) const {
    for (const Named &file : named_) {
        if (file.device == device && file.inode == inode) return file.what;
    }
    if (row_keys_.count({device, inode}) != 0) return std::string("a row's firmware_key file");
    return std::nullopt;
}

std::optional<std::string> ProtectedInputs::find(const std::string &path) const {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return find(st.st_dev, st.st_ino);
}

bool device_of_future_path(const std::string &path, dev_t &device) {
    std::error_code error;
    std::filesystem::path at = std::filesystem::absolute(path, error).lexically_normal();
    if (error) return false;
    for (;;) {
        struct stat st;
        if (stat(at.c_str(), &st) == 0) {
            device = st.st_dev;
            return true;
        }
        // The root is its own parent, so without this stop the walk would never end. For
        // /data/out/new with only /data present, the third stat succeeds and gives the device of
        // /data.
        if (!at.has_relative_path()) return false;
        at = at.parent_path();
    }
}

}  // namespace batch
