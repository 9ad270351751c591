// Text forms of the tools' inputs and reports: hexadecimal bytes, digests and addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image_text {

// Lower-case hexadecimal of the bytes in their order.
std::string to_hex(const uint8_t *bytes, size_t length);

// Lower-case hexadecimal of a little-endian integer, most significant digit first.
std::string le_integer_to_hex(const uint8_t *bytes, size_t length);

// "0x" and eight upper-case digits.
std::string hex32(uint32_t value);

// An even number of hexadecimal digits (either case), at most 2 * max_bytes, as bytes; nothing
// else is accepted.
std::optional<std::vector<uint8_t>> parse_hex(const std::string &text, size_t max_bytes);

// Exactly 64 hexadecimal digits (either case) as 32 bytes; nothing else is accepted.
std::optional<std::array<uint8_t, 32>> parse_digest_hex(const std::string &text);

}  // namespace image_text
