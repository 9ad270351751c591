#include "image/device_name.h"

#include <text/escape.h>

namespace image_format {

namespace {

bool allowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

bool device_name_allowed(std::string_view name, std::string &why) {
    if (name.empty()) {
        why = "is empty";
        return false;
    }
    if (name.size() > kMaxDeviceNameLength) {
        why = "is " + std::to_string(name.size()) + " characters long, more than " +
              std::to_string(kMaxDeviceNameLength);
        return false;
    }
    if (name[0] == '.') {
        why = "starts with a dot";
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (!allowed(name[i])) {
            why = "has " + text::quoted_byte(static_cast<unsigned char>(name[i])) +
                  " at position " + std::to_string(i + 1) + "; only A-Z a-z 0-9 . _ - are allowed";
            return false;
        }
    }
    return true;
}

bool device_name_allowed(std::string_view name) {
    std::string why;
    return device_name_allowed(name, why);
}

}  // namespace image_format
