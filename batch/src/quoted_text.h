// Outside text as it may appear inside a reason string: printable ASCII as it is, every other
// byte as \xNN, so that a hostile value can neither add a line to a log nor hide its bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace batch {

// The value in double quotes, backslash and quote escaped, cut after max_bytes with "...".
std::string quoted_text(std::string_view value, size_t max_bytes = 80);

// One byte in single quotes ('/') or as \xNN when it is not printable ASCII.
std::string quoted_byte(unsigned char byte);

}  // namespace batch
