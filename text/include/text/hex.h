// Hexadecimal text of the tools' inputs and reports: bytes, digests, little-endian integers and
// addresses, and the reading of it. The one hex codec of every tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace text {

// Lower-case hexadecimal of the bytes in their order.
std::string to_hex(const uint8_t *bytes, size_t length);

// Lower-case hexadecimal of a little-endian integer, most significant digit first.
std::string le_integer_to_hex(const uint8_t *bytes, size_t length);

// "0x" and eight upper-case digits.
std::string hex32(uint32_t value);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// An even number of hexadecimal digits (either case), at most 2 * max_bytes, as bytes; nothing
// else is accepted.
std::optional<std::vector<uint8_t>> parse_hex(const std::string &text, size_t max_bytes);

// Exactly 64 hexadecimal digits (either case) as 32 bytes; nothing else is accepted.
std::optional<std::array<uint8_t, 32>> parse_digest_hex(const std::string &text);

}  // namespace text
