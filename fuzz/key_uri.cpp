// The token library's reading of outside URIs: whatever the text, the form it shows
// (redacted_uri) never holds a PIN, a query value or a control character, and the scheme is
// recognised in any case. The input is split at its first zero byte into a URI part and a PIN;
// the PIN goes in as pin-value, percent-encoded as RFC 7512 writes any byte.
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
    const std::string pin = input.substr(zero + 1);
    // A PIN of 6 or more bytes that the URI part does not hold by chance, in a pkcs11: URI (any
    // other text names a file, and a path is no secret).
    if (!token::is_pkcs11_uri(uri) || pin.size() < 6 || uri.find(pin) != std::string::npos)
        return 0;
    // Nor one that the shown form holds anyway ("pin-value=(hidden)" holds "value=").
    const std::string dummy = token::redacted_uri(uri + "?pin-value=x");
    if (dummy.find(pin) != std::string::npos ||
        dummy.find(percent_encoded(pin)) != std::string::npos)
        return 0;
    const std::string raw = uri + "?pin-value=" + pin;  // a PIN with raw ; ? & = inside
    const std::string encoded = uri + "?pin-value=" + percent_encoded(pin);
    for (const std::string &with_pin : {raw, encoded}) {
        const std::string shown = token::redacted_uri(with_pin);
        check_shown(shown);
        if (shown.find(pin) != std::string::npos ||
            shown.find(percent_encoded(pin)) != std::string::npos)
            fuzz_support::fail("key_uri", "the PIN is shown");
    }
    if (!token::is_pkcs11_uri("PkCs11:" + uri)) fuzz_support::fail("key_uri", "scheme case");
    return 0;
}
