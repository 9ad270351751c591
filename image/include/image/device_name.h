// Device names: a device's image is NAME.bin in an output folder (quorvex-batch makes them, and
// quorvex-keys names a fleet's key files so), so only a safe subset of file names is accepted.
#ifndef QUORVEX_IMAGE_DEVICE_NAME_H
#define QUORVEX_IMAGE_DEVICE_NAME_H

#include <cstddef>
#include <string>
#include <string_view>

namespace image_format {

constexpr size_t kMaxDeviceNameLength = 64;

// True when the name is 1 to 64 characters from A-Z a-z 0-9 . _ - and does not start with a dot
// (no hidden files, no "." or ".."); otherwise false with why not, without the name itself.
bool device_name_allowed(std::string_view name, std::string &why);
bool device_name_allowed(std::string_view name);

}  // namespace image_format

#endif
