// The firmware key file: exactly 32 bytes, the device's P-256 private scalar, little-endian.
#ifndef QUORVEX_PACKAGER_FIRMWARE_KEY_FILE_H
#define QUORVEX_PACKAGER_FIRMWARE_KEY_FILE_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace packager {

using Scalar = std::array<uint8_t, 32>;

// Reads the key into key (left as it was on failure; nothing read stays in memory). False with
// quorvex's message in error. reached(step) is called as each of the steps 1 to 6 is passed, the
// points at which quorvex prints its progress digits: 1 once the file was tried, 2 once it is
// open, 3 and 4 once its size is right, 5 once read, 6 once closed.
bool read_firmware_key(const std::string &path, Scalar &key, std::string &error,
                       const std::function<void(int)> &reached = nullptr);

}  // namespace packager

#endif
