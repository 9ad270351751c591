/*
 * Respells URI values for messages: shown_uri_value undoes the percent escapes and percent_encoded
 * writes them afresh, so equal values look alike and control bytes come out escaped.
 */
#include "shown_text.h"

#include <text/hex.h>

#include <cstring>

namespace token {

namespace {

// Without '%', ';', '?' and '&', so a shown value cannot be mistaken for URI syntax.
constexpr char kKept[] = "-._~:[]@!$'()*+,=/";

}  // namespace

std::string percent_encoded(std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Unsigned, as a negative char would index kDigits out of range.
        const auto byte = static_cast<unsigned char>(c);
        // ASCII by hand: isalnum follows the locale, which may call other bytes letters.
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr also matches the terminator, so NUL is excluded first.
        if (alphanumeric || (c != '\0' && std::strchr(kKept, c) != nullptr)) {
            shown += c;
        } else {
            shown += '%';
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 0x0f];
        }
    }
    return shown;
}

std::string shown_uri_value(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A broken or cut-off escape keeps its '%' as text: "%3b" ends as "%3B", "%3" as "%253".
        const int high =
            raw[i] == '%' && i + 2 < raw.size() ? text::hex_digit_value(raw[i + 1]) : -1;
        const int low = high >= 0 ? text::hex_digit_value(raw[i + 2]) : -1;
        if (low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += raw[i];
        }
    }
    return percent_encoded(decoded);
}

}  // namespace token
