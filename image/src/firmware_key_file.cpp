#include "image/firmware_key_file.h"

#include <fileio/file_io.h>

#include <cerrno>

namespace image_format {

KeyFileRead read_firmware_key(const std::string &path, bytes::Scalar &key,
                              const std::function<void(int)> &reached) {
    const auto step = [&reached](int number) {
        if (reached) reached(number);
    };
    KeyFileRead result;
    fileio::InputFile file;
    const bool opened = file.open(path);
    step(1);
    if (!opened) {
        result.status = KeyFileStatus::open_failed;
        result.error = file.open_error();
        return result;
    }
    step(2);
    result.size = file.size();
    if (file.size() != kFirmwareKeyBytes) {
        result.status = KeyFileStatus::wrong_size;
        return result;
    }
    step(3);
    step(4);
    bytes::Scalar loaded;
    if (!file.read_from_start(loaded.data(), loaded.size())) {
        result.status = KeyFileStatus::read_failed;
        result.error = errno;
        return result;
    }
    key = loaded;
    step(5);
    file.close();
    step(6);
    return result;
}

std::string key_file_cause(const KeyFileRead &read) {
    switch (read.status) {
        case KeyFileStatus::read:
            break;
        case KeyFileStatus::open_failed:
        case KeyFileStatus::read_failed:
            return fileio::read_failure_cause({read.error != 0 ? fileio::ReadStatus::read_failed
                                                               : fileio::ReadStatus::not_regular,
                                               read.error, read.size});
        case KeyFileStatus::wrong_size:
            return "it has " + std::to_string(read.size) + " bytes, not 32";
    }
    return {};
}

std::string key_file_failure(const std::string &shown, const KeyFileRead &read) {
    switch (read.status) {
        case KeyFileStatus::read:
            break;
        case KeyFileStatus::open_failed:
        case KeyFileStatus::read_failed:
            return "cannot read " + shown + ": " + key_file_cause(read);
        case KeyFileStatus::wrong_size:
            return "the firmware key " + shown + " has " + std::to_string(read.size) +
                   " bytes, not 32";
    }
    return {};
}

}  // namespace image_format
