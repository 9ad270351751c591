// The base address as the tools' command lines take it. quorvex reads hexadecimal text with
// strtoul's base-16 rules (leading white space, an optional sign, an optional 0x or 0X, digits up
// to the first non-digit; no digits reads as 0; a minus sign negates modulo 2^32), limited to 32
// bits whatever the width of unsigned long. quorvex-batch and quorvex-verify take only a whole
// hexadecimal number, so that a typing mistake is refused rather than read as another address.
#ifndef QUORVEX_IMAGE_BASE_ADDRESS_H
#define QUORVEX_IMAGE_BASE_ADDRESS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace image_format {

// False, value untouched, when the digits' value is above 0xFFFFFFFF. When used is given it
// receives where strtoul would stop: the bytes of text read, 0 when no digit was found.
bool parse_base_address(const std::string &text, uint32_t &value, size_t *used = nullptr);

// Only hexadecimal digits (either case), at least one, after an optional 0x or 0X, of a value up
// to 0xFFFFFFFF: no white space, no sign, nothing after them. Anything else is refused with what
// is wrong, the text quoted and escaped, in error.
std::optional<uint32_t> parse_whole_base_address(const std::string &text, std::string &error);
// The same, what is wrong alone in cause, for a message that shows the text already.
std::optional<uint32_t> read_whole_base_address(const std::string &text, std::string &cause);

// The counter base, image_addr - base_addr, when base_addr is not above image_addr. Above it the
// counter base would wrap around modulo 2^32 to an address the firmware was never meant for:
// nothing, and error says so.
std::optional<uint32_t> counter_base_of(uint32_t image_addr, uint32_t base_addr,
                                        std::string &error);

}  // namespace image_format

#endif
