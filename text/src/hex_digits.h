// The lower-case digits every hexadecimal form of this library writes: escapes and hex alike.
#pragma once

namespace text {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace text
