#include <cstdio>

#include <image/base_address.h>
#include <image/text_codec.h>

namespace image_text {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void append_escaped_byte(std::string &out, unsigned char c) {
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}

// Escapes one byte of outside text; `also` is a printable character escaped with a backslash.
void append_escaped(std::string &out, unsigned char c, char also) {
    if (c == '\\' || (also != 0 && c == static_cast<unsigned char>(also))) {
        out += '\\';
        out += static_cast<char>(c);
    } else if (printable(c)) {
        out += static_cast<char>(c);
    } else {
        append_escaped_byte(out, c);
    }
}

}  // namespace

std::string escaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) append_escaped(out, static_cast<unsigned char>(c), 0);
    return out;
}

std::string quoted(std::string_view value, size_t max_bytes) {
    std::string out = "\"";
    const size_t shown = value.size() < max_bytes ? value.size() : max_bytes;
    for (size_t i = 0; i < shown; ++i)
        append_escaped(out, static_cast<unsigned char>(value[i]), '"');
    out += '"';
    if (shown < value.size()) out += "...";
    return out;
}

std::string quoted_byte(unsigned char byte) {
    if (printable(byte)) return std::string("'") + static_cast<char>(byte) + "'";
    std::string out;
    append_escaped_byte(out, byte);
    return out;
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
    for (size_t i = length; i-- > 0;) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string hex32(uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::optional<std::array<uint8_t, 32>> parse_digest_hex(const std::string &text) {
    std::array<uint8_t, 32> digest{};
    if (text.size() != 2 * digest.size()) return std::nullopt;
    for (size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return digest;
}

}  // namespace image_text
