#include "image/device_name.h"

#include <fileio/outside_text.h>

namespace image_format {

namespace {

bool allowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

std::string device_name_problem(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.size() > kMaxDeviceNameLength) {
        return "is " + std::to_string(name.size()) + " characters long, more than " +
               std::to_string(kMaxDeviceNameLength);
    }
    if (name[0] == '.') return "starts with a dot";
    for (size_t i = 0; i < name.size(); ++i) {
        if (!allowed(name[i])) {
            return "has " + fileio::quoted_byte(static_cast<unsigned char>(name[i])) +
                   " at position " + std::to_string(i + 1) + "; only A-Z a-z 0-9 . _ - are allowed";
        }
    }
    return {};
}

}  // namespace image_format
