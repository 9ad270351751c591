/*
 * Turns hexadecimal text into 32-bit base addresses and derives the counter base from one. The
 * lenient reader stops at the first character that does not fit, while the strict one examines the
 * whole text and names a cause when it refuses. The quoting variant only wraps the strict reader,
 * putting the text before its cause. Both readers accumulate in 64 bits, so a value beyond 32 bits
 * is noticed instead of wrapping.
 */
#include "image/base_address.h"

#include <text/escape.h>
#include <text/hex.h>

namespace image_format {

bool parse_base_address(const std::string &written, uint32_t &value, size_t *used) {
    const char *p = written.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    // Only one sign is taken: "--5" finds no digit after it and reads as 0 with nothing used.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // "0x" counts as a prefix only when a hexadecimal digit follows; otherwise the 0 is the number.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && text::hex_digit_value(p[2]) >= 0) p += 2;
    const char *const digits = p;
    uint64_t magnitude = 0;
    for (; text::hex_digit_value(*p) >= 0; ++p) {
        magnitude = magnitude * 16 + static_cast<uint64_t>(text::hex_digit_value(*p));
        // Testing after each digit keeps the magnitude within 36 bits. The limit applies before
        // the sign, so "-100000000" is refused too.
        if (magnitude > 0xFFFFFFFFu) return false;
    }
    const uint32_t result = static_cast<uint32_t>(magnitude);
    // "-1" becomes 0xFFFFFFFF.
    value = negative ? 0u - result : result;
    // Without a digit strtoul reads nothing at all, sign and blanks included.
    if (used != nullptr) *used = p == digits ? 0 : static_cast<size_t>(p - written.c_str());
    return true;
}

std::optional<uint32_t> read_whole_base_address(const std::string &written, std::string &error) {
    size_t at = 0;
    if (written.size() >= 2 && written[0] == '0' && (written[1] == 'x' || written[1] == 'X'))
        at = 2;
    if (at == written.size()) {
        error = at == 0 ? "it is empty" : "no hexadecimal digit follows " + written.substr(0, 2);
        return std::nullopt;
    }
    uint64_t value = 0;
    bool too_large = false;
    for (; at < written.size(); ++at) {
        const int digit = text::hex_digit_value(written[at]);
        if (digit < 0) {
            // The position counts from 1 and includes the prefix: in "0x1g" the g is character 4.
            error = text::quoted_byte(static_cast<unsigned char>(written[at])) + " (character " +
                    std::to_string(at + 1) + ") is not a hexadecimal digit";
            return std::nullopt;
        }
        // Every character is still looked at: a stray one is the likelier mistake to name.
        value = value * 16 + static_cast<uint64_t>(digit);
        too_large = too_large || value > 0xFFFFFFFFu;
        // Holding the value at 2^32 keeps the next multiplication from overflowing, however long
        // the text is.
        if (too_large) value = 0x100000000u;
    }
    if (too_large) {
        error = "its value is above 0xFFFFFFFF";
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> parse_whole_base_address(const std::string &written, std::string &error) {
    std::string cause;
    const std::optional<uint32_t> value = read_whole_base_address(written, cause);
    if (!value) error = text::quoted(written) + " is no base address: " + cause;
    return value;
}

std::optional<uint32_t> counter_base_of(uint32_t image_addr, uint32_t base_addr,
                                        std::string &error) {
    // Equal addresses are allowed and give 0.
    if (base_addr <= image_addr) return image_addr - base_addr;
    error = "the base address " + text::hex32(base_addr) + " is above image_addr " +
            text::hex32(image_addr) + ", so the counter base (image_addr - base address) " +
            "would wrap around to " + text::hex32(image_addr - base_addr);
    return std::nullopt;
}

}  // namespace image_format
