// Device names: each is an image's file name in the output folder, so only a safe subset of
// file names is accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace batch {

constexpr size_t kMaxDeviceNameLength = 64;

// Empty when the name is 1 to 64 characters from A-Z a-z 0-9 . _ - and does not start with a
// dot (no hidden files, no "." or ".."); otherwise why not, without the name itself.
std::string device_name_problem(std::string_view name);

}  // namespace batch
