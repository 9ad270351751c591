/*
 * Stands between the commands and the file libraries: it reads keys, saves outputs and guards
 * against overwriting, turning each library's result into an exit code and a sentence. The two
 * refusal checks only look at paths and change nothing, so a command calls them before its first
 * save.
 */
#include "keys/key_files.h"

#include <fileio/file_io.h>
#include <fileio/same_file.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <cipher/building_blocks.h>
#include <image/firmware_key_file.h>
#include <image/signer_key.h>

#include "keys/exit_codes.h"

namespace keys {

int read_firmware_key(const std::string &path, Scalar &key, std::string &error) {
    const std::string file = fileio::shown_path(path);
    const image_format::KeyFileRead read = image_format::read_firmware_key(path, key);
    if (read.status != image_format::KeyFileStatus::read) {
        error = image_format::key_file_failure(file, read);
        // A file of the wrong size was reached but holds no firmware key, so it counts as a
        // refused key; other failures are the file's.
        return read.status == image_format::KeyFileStatus::wrong_size ? kKeyRefused : kFileOrToken;
    }
    if (p256_check_scalar(key.bytes) != FIRMWARE_CIPHER_OK) {
        error = "the firmware key " + file +
                " is not a P-256 private scalar (0, or not below the group order)";
        return kKeyRefused;
    }
    return kDone;
}

int read_key_file(const std::string &path, bytes::WipedVector &contents, std::string &error) {
    return image_format::read_key_file("the key file", path, contents, error) ? kDone
                                                                              : kFileOrToken;
}

int save_output(const std::string &path, const uint8_t *data, size_t length, bool secret,
                std::string &error) {
    // The saver writes through a FIFO or a device in place: a secret must not go to whoever
    // reads the other end, nor to a terminal.
    struct stat st;
    // stat follows links, so a link to a device is refused too. When stat fails, as for a new
    // path, the save goes on and reports its own trouble.
    if (secret && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "the output " + fileio::shown_path(path) +
                " is not a regular file; a secret goes only into a regular file or a new path";
        return kFileOrToken;
    }
    // The last argument lets a replaced file's mode stand for public outputs only; a secret is
    // 0600 even over a 0644 file.
    const fileio::SaveResult result =
        fileio::save_file(path, {{data, length}}, secret ? 0600 : 0644, !secret);
    if (result.status == fileio::SaveStatus::saved) return kDone;
    error = fileio::save_failure_with_cause(path, result);
    return kFileOrToken;
}

int refuse_output_over_inputs(const std::string &output, const std::vector<std::string> &inputs,
                              std::string &error) {
    for (const std::string &input : inputs) {
        if (fileio::same_file(output, input)) {
            error = "the output " + fileio::shown_path(output) + " is the same file as " +
                    fileio::shown_path(input) + ", refusing to overwrite it";
            return kFileOrToken;
        }
    }
    return kDone;
}

int refuse_existing(const std::string &path, std::string &error) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as something there. Only ENOENT lets
    // the caller go on; any other failure refuses as well.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return kDone;
    error = fileio::shown_path(path) +
            " exists already: a new key never replaces a file (move it away first)";
    return kFileOrToken;
}

bool names_pem(const std::string &path) {
    const std::string suffix = ".pem";
    // Without this check the subtraction below would wrap around for a path shorter than four
    // characters.
    if (path.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        const char c = path[path.size() - suffix.size() + i];
        // The cast is needed because tolower is undefined for negative values, which a plain char
        // above 127 can be. "key.Pem" matches, "key.pem.bak" does not.
        if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
    }
    return true;
}

}  // namespace keys
