#include "image/signed_data.h"

namespace image_format {

std::vector<uint64_t> sibling_lengths(uint64_t body_len, uint16_t mask) {
    std::vector<uint64_t> lengths;
    const uint64_t padded = signed_length(body_len);
    for (uint32_t j = 16; j-- > 0;) {
        if ((mask >> j & 1u) != 0) lengths.push_back(padded - j);
    }
    return lengths;
}

std::string sibling_lengths_text(uint64_t body_len, uint16_t mask, const char *separator) {
    std::string text;
    for (const uint64_t length : sibling_lengths(body_len, mask)) {
        if (!text.empty()) text += separator;
        text += std::to_string(length);
    }
    return text;
}

}  // namespace image_format
