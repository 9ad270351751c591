// The base address as both tools' command lines take it: hexadecimal text read with strtoul's
// base-16 rules (leading white space, an optional sign, an optional 0x or 0X, digits up to the
// first non-digit; no digits reads as 0; a minus sign negates modulo 2^32), limited to 32 bits
// whatever the width of unsigned long.
#ifndef QUORVEX_IMAGE_BASE_ADDRESS_H
#define QUORVEX_IMAGE_BASE_ADDRESS_H

#include <cstdint>
#include <string>

// False, value untouched, when the digits' value is above 0xFFFFFFFF.
bool parse_base_address(const std::string &text, uint32_t &value);

#endif
