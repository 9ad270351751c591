// The firmware key file: exactly 32 bytes, the device's P-256 private scalar, little-endian. The
// one reader of it, for every tool; each words the failures in its own messages (quorvex's are
// fixed texts; the others use key_file_failure).
#ifndef QUORVEX_IMAGE_FIRMWARE_KEY_FILE_H
#define QUORVEX_IMAGE_FIRMWARE_KEY_FILE_H

#include <cstdint>
#include <functional>
#include <string>

#include <bytes/wipe.h>

namespace image_format {

constexpr uint64_t kFirmwareKeyBytes = 32;

enum class KeyFileStatus {
    read,
    open_failed,  // error: why the path did not open (0: it is no regular file)
    wrong_size,   // size: the file's size, not 32
    read_failed,  // error: why reading failed (EIO: the file shrank while read)
};

struct KeyFileRead {
    KeyFileStatus status = KeyFileStatus::read;
    int error = 0;
    uint64_t size = 0;
};

// Reads the key into key (left as it was on failure; nothing read stays in memory). Whether it is
// a valid scalar is the caller's check (p256_check_scalar), made where its tool says so.
// reached(step) is called as each of the steps 1 to 6 is passed, the points at which quorvex
// prints its progress digits: 1 once the file was tried, 2 once it is open, 3 and 4 once its size
// is right, 5 once read, 6 once closed.
KeyFileRead read_firmware_key(const std::string &path, bytes::Scalar &key,
                              const std::function<void(int)> &reached = nullptr);

// A failed read in the words of the tools other than quorvex, for the file named shown (outside
// text already escaped): "cannot read SHOWN: REASON" or "the firmware key SHOWN has N bytes, not
// 32"; empty for a read key.
std::string key_file_failure(const std::string &shown, const KeyFileRead &read);
// The cause alone, for a message that names the file already: "No such file or directory", "not
// a regular file", "it has N bytes, not 32".
std::string key_file_cause(const KeyFileRead &read);

}  // namespace image_format

#endif
