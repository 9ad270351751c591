// The reading of an int that from_text<int> must agree with, written without streams: optional
// leading white space (the "C" locale's six characters), an optional sign, decimal digits up to
// the very end of the text, and a value within the 32-bit signed range.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.h"

namespace fuzz_support {

inline std::optional<int> expected_int(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    const size_t number_start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digits_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits_start || i != text.size()) return std::nullopt;
    // Sign and digits only from here on, so strtoll sees exactly the number (no NUL inside).
    const std::string number = text.substr(number_start);
    errno = 0;
    const long long value = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace fuzz_support
