// parse_digest_hex (the --pubkey_hash and --firmware_sha256 readers) against an independent
// reading: exactly 64 hexadecimal digits in either case, nothing before or after, and the bytes
// in their order; and to_hex gives the text back in lower case.
#include <text/hex.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    bool valid = text.size() == 64;
    std::array<uint8_t, 32> expected{};
    for (size_t i = 0; valid && i < 32; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        if (valid) expected[i] = static_cast<uint8_t>(high << 4 | low);
    }
    const auto digest = text::parse_digest_hex(text);
    if (digest.has_value() != valid)
        fuzz_support::fail("digest_hex", valid ? "refused 64 hex digits" : "accepted other text");
    if (!digest) return 0;
    if (*digest != expected) fuzz_support::fail("digest_hex", "wrong bytes");
    std::string lower = text;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text::to_hex(digest->data(), digest->size()) != lower)
        fuzz_support::fail("digest_hex", "to_hex does not give the text back");
    return 0;
}
