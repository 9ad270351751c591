// The tests' one hexadecimal, written apart from the tools' own (text/hex.h) so that a fault
// there cannot hide in an expected value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hex_text {

// Two digits a byte, in the bytes' order.
inline std::string to_hex(const uint8_t *bytes, size_t length, bool upper = false) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

inline std::string to_hex(const std::vector<uint8_t> &bytes, bool upper = false) {
    return to_hex(bytes.data(), bytes.size(), upper);
}

// The bytes of pairs of digits, in their order.
inline std::vector<uint8_t> from_hex(const std::string &text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace hex_text
