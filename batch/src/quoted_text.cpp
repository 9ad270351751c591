/*
 * Escapes one byte at a time, so a multi-byte UTF-8 character comes out as one \xNN for each of
 * its bytes.
 */
#include "quoted_text.h"

#include <cstdio>

namespace batch {

namespace {

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

std::string escaped(unsigned char c) {
    // Room for four characters and the terminating zero: a line feed becomes \x0a.
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", c);
    return text;
}

}  // namespace

std::string quoted_text(std::string_view value, size_t max_bytes) {
    std::string out = "\"";
    // The limit counts bytes of the value, not of the result: 80 unprintable bytes become 320
    // characters between the quotes.
    const size_t shown = value.size() < max_bytes ? value.size() : max_bytes;
    for (size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (printable(c)) {
            out += static_cast<char>(c);
        } else {
            out += escaped(c);
        }
    }
    out += '"';
    if (shown < value.size()) out += "...";
    return out;
}

std::string quoted_byte(unsigned char byte) {
    if (printable(byte)) return std::string("'") + static_cast<char>(byte) + "'";
    return escaped(byte);
}

}  // namespace batch
