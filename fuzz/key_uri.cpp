// The token library's reading of outside URIs: whatever the text, the form it shows
// (redacted_uri) holds no control character and does not change with any byte of a PIN that
// lands in a query value, and the scheme is recognised in any case. The input is split at its
// first zero byte into a URI part and a PIN; the PIN goes in as pin-value, raw and
// percent-encoded as RFC 7512 writes any byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <token/token_key.h>

#include "fuzz_support.h"

namespace {

std::string percent_encoded(const std::string &bytes) {
    std::string text;
    for (const unsigned char c : bytes) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        text += escaped;
    }
    return text;
}

// The text with every byte from `from` on that a query value may hold replaced by 'x': what
// splits the query ('&', and the '=' that ends a name) and the names stay. `from` is inside a
// value: where the PIN starts, behind "?pin-value=".
std::string values_blanked(std::string text, size_t from) {
    bool in_name = false;
    for (size_t i = from; i < text.size(); ++i) {
        char &c = text[i];
        if (c == '&') {
            in_name = true;
        } else if (in_name && c == '=') {
            in_name = false;
        } else if (!in_name) {
            c = 'x';
        }
    }
    return text;
}

void check_shown(const std::string &shown) {
    for (const unsigned char c : shown) {
        if (c < 0x20 || c >= 0x7f) fuzz_support::fail("key_uri", "a control byte is shown");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t zero = input.find('\0');
    const std::string uri = input.substr(0, zero);
    check_shown(token::redacted_uri(uri));
    token::pin_source_file(uri);  // parses with p11-kit; must neither crash nor leak

    if (zero == std::string::npos) return 0;
    // Any other text names a file, and a path is no secret.
    if (!token::is_pkcs11_uri(uri)) return 0;
    const std::string pin = input.substr(zero + 1);
    const std::string before_pin = uri + "?pin-value=";
    const std::string raw = before_pin + pin;  // a PIN with raw ; ? & = inside
    const std::string encoded = before_pin + percent_encoded(pin);
    for (const std::string &with_pin : {raw, encoded}) {
        const std::string shown = token::redacted_uri(with_pin);
        check_shown(shown);
        // Not "the PIN is not in it": the shown text's own words may spell a PIN such as
        // ")&(unknown)=(h". Instead no byte of any value may change what is shown.
        if (shown != token::redacted_uri(values_blanked(with_pin, before_pin.size())))
            fuzz_support::fail("key_uri", "a byte of the PIN is shown");
    }
    if (!token::is_pkcs11_uri("PkCs11:" + uri)) fuzz_support::fail("key_uri", "scheme case");
    return 0;
}
