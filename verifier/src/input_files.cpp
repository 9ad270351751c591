#include "verifier/input_files.h"

#include <fileio/file_io.h>
#include <text/errno_text.h>
#include <text/escape.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace verifier {
namespace {

// The path is outside text: escaped, so that it can add no line to the message.
std::string system_error(const std::string &what, const std::string &path, int error) {
    return what + " " + text::escaped(path) + ": " + text::errno_text(error);
}

}  // namespace

bool read_file(const std::string &path, size_t limit, std::vector<uint8_t> &contents,
               size_t &file_size, std::string &error) {
    // The shared reader never waits: a FIFO, a socket or a directory is refused at once.
    const fileio::ReadResult read = fileio::read_file(path, limit, contents);
    switch (read.status) {
        case fileio::ReadStatus::read:
            file_size = static_cast<size_t>(read.size);
            return true;
        case fileio::ReadStatus::open_failed:
            error = system_error("cannot open", path, read.error);
            return false;
        case fileio::ReadStatus::not_regular:
            error = "cannot read " + text::escaped(path) + ": not a regular file";
            return false;
        case fileio::ReadStatus::read_failed:
            error = system_error("cannot read", path, read.error);
            return false;
    }
    return false;
}

bool write_file_atomically(const std::string &path, const uint8_t *data, size_t length,
                           std::string &error) {
    // The shared saver: a hidden temporary beside the target, renamed over it once complete.
    const fileio::SaveResult result = fileio::save_file(path, {{data, length}}, 0600, false);
    if (result.status == fileio::SaveStatus::saved) return true;
    // Worded as every tool words a failed save, its cause named.
    error = fileio::save_failure_with_cause(path, result);
    return false;
}

}  // namespace verifier
