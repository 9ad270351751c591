/*
 * escaped and quoted send each byte through append_escaped, which chooses between a backslash
 * pair, the plain character and \xNN; quoted_byte chooses for itself and leaves a backslash
 * single.
 */
#include "text/escape.h"

#include "hex_digits.h"

namespace text {

namespace {

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void append_escaped_byte(std::string &out, unsigned char c) {
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}

// Escapes one byte of outside text; `also` is a printable character escaped with a backslash.
void append_escaped(std::string &out, unsigned char c, char also) {
    // Tested before printable, which accepts a backslash too: left single, a literal \x0a in the
    // value would read like an escaped newline.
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
    // The limit counts bytes of the value, not of the result: 80 newlines become 320 characters
    // between the quotes.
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

}  // namespace text
