/*
 * The writers emit each byte's high half first, and the parsers go back through hex_digit_value,
 * returning nullopt rather than a partial result.
 */
#include "text/hex.h"

#include <algorithm>
#include <cstdio>

#include "hex_digits.h"

namespace text {
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(const uint8_t *bytes, size_t length) {
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string le_integer_to_hex(const uint8_t *bytes, size_t length) {
    std::string text;
    text.reserve(2 * length);
    // i is compared before it is decreased, so the body sees length - 1 down to 0, and nothing for
    // length 0; bytes 01 02 give 0201.
    for (size_t i = length; i-- > 0;) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string hex32(uint32_t value) {
    // Two characters of prefix, eight digits and the closing null.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::optional<std::vector<uint8_t>> parse_hex(const std::string &text, size_t max_bytes) {
    // Halving the size cannot overflow, as doubling max_bytes could. Empty text passes and yields
    // an empty vector.
    if (text.size() % 2 != 0 || text.size() / 2 > max_bytes) return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = text::hex_digit_value(text[2 * i]);
        const int low = text::hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::optional<std::array<uint8_t, 32>> parse_digest_hex(const std::string &text) {
    std::array<uint8_t, 32> digest{};
    // parse_hex also takes shorter text, which would leave zeros at the digest's end.
    if (text.size() != 2 * digest.size()) return std::nullopt;
    const std::optional<std::vector<uint8_t>> bytes = parse_hex(text, digest.size());
    if (!bytes) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return digest;
}

}  // namespace text
