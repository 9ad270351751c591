#include <text/hex.h>

#include <image/base_address.h>

bool parse_base_address(const std::string &written, uint32_t &value) {
    const char *p = written.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // "0x" counts as a prefix only when a hexadecimal digit follows; otherwise the 0 is the number.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && text::hex_digit_value(p[2]) >= 0) p += 2;
    uint64_t magnitude = 0;
    for (; text::hex_digit_value(*p) >= 0; ++p) {
        magnitude = magnitude * 16 + static_cast<uint64_t>(text::hex_digit_value(*p));
        if (magnitude > 0xFFFFFFFFu) return false;
    }
    const uint32_t result = static_cast<uint32_t>(magnitude);
    value = negative ? 0u - result : result;
    return true;
}
