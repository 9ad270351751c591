/*
 * Reads a firmware key from a file that must hold exactly as many bytes as the scalar. A refusal
 * sets error and leaves the caller's key as it was.
 */
#include "packager/firmware_key_file.h"

#include <fileio/file_io.h>

#include <bytes/wipe.h>

namespace packager {

bool read_firmware_key(const std::string &path, Scalar &key, std::string &error,
                       const std::function<void(int)> &reached) {
    const auto step = [&reached](int number) {
        if (reached) reached(number);
    };
    fileio::InputFile file;
    const bool opened = file.open(path);
    // Reported before the result is looked at: a failed open still shows 1, a wrong size stops
    // after 2.
    step(1);
    if (!opened) {
        error = "open firmware key file failed!";
        return false;
    }
    step(2);
    if (file.size() != key.size()) {
        error = "invalid fwkey size!";
        return false;
    }
    step(3);
    step(4);
    Scalar loaded;
    if (!file.read_from_start(loaded.data(), loaded.size())) {
        // The file shrank between measuring and reading it.
        bytes::wipe(loaded);
        error = "invalid fwkey size!";
        return false;
    }
    key = loaded;
    bytes::wipe(loaded);
    step(5);
    file.close();
    step(6);
    return true;
}

}  // namespace packager
