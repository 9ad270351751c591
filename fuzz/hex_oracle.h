// The readings of a base address. quorvex's: strtoul's base-16 rules with a 32-bit limit. Leading
// white space, an optional sign, an optional 0x or 0X before a hex digit, the digits up to the
// first other character (none give 0), a minus negating modulo 2^32; a magnitude above 0xFFFFFFFF
// is refused (no value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"

namespace fuzz_support {

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline std::optional<uint32_t> expected_addr(const std::string &text) {
    const char *s = text.c_str();  // like strtoul, the text ends at its first NUL
    size_t i = 0;
    while (is_c_space(s[i])) ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    if (s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && hex_value(s[i + 2]) >= 0) i += 2;
    uint64_t magnitude = 0;
    for (; hex_value(s[i]) >= 0; ++i) {
        magnitude = magnitude * 16 + static_cast<uint64_t>(hex_value(s[i]));
        if (magnitude > 0xFFFFFFFFu) return std::nullopt;
    }
    const auto value = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

// The whole-number reading of quorvex-batch and quorvex-verify: an optional 0x or 0X, then only
// hexadecimal digits, at least one, of a value up to 0xFFFFFFFF (every byte of the text counts,
// a NUL too).
inline std::optional<uint32_t> expected_whole_addr(const std::string &text) {
    size_t i = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    if (i == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0) return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(hex_value(text[i]));
        if (value > 0xFFFFFFFFu) value = 0x100000000u;  // stays too large, whatever follows
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace fuzz_support
