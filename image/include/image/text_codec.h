// Text forms of the tools' inputs and reports: hexadecimal bytes, digests and addresses, and
// outside text made safe for a terminal, a log line or a text report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace image_text {

// Lower-case hexadecimal of the bytes in their order.
std::string to_hex(const uint8_t *bytes, size_t length);

// Lower-case hexadecimal of a little-endian integer, most significant digit first.
std::string le_integer_to_hex(const uint8_t *bytes, size_t length);

// "0x" and eight upper-case digits.
std::string hex32(uint32_t value);

// Exactly 64 hexadecimal digits (either case) as 32 bytes; nothing else is accepted.
std::optional<std::array<uint8_t, 32>> parse_digest_hex(const std::string &text);

// Outside text (a path, a manifest cell, a URI) as it may appear in a message: printable ASCII as
// it is, a backslash doubled, every other byte as \xNN, so that a hostile value can neither add
// a line to a log or a report, nor send escape codes to a terminal, nor hide its bytes.
std::string escaped(std::string_view value);

// The value escaped as above and in double quotes (a quote escaped too), cut after max_bytes of
// the value with "...".
std::string quoted(std::string_view value, size_t max_bytes = 80);

// One byte in single quotes ('/') or as \xNN when it is not printable ASCII.
std::string quoted_byte(unsigned char byte);

}  // namespace image_text
