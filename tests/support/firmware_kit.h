// Plain firmware images for the tests, in the one form the tools read: a body, then the 48-byte
// information header (tag D G at 0, image_addr little-endian at 12). Each test picks its own
// body bytes; this is the one place that lays out the header behind them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <image/image_format.h>

namespace firmware_kit {

using Bytes = std::vector<uint8_t>;

// An information header: the tag and image_addr in place, every other byte taken from the same
// offset of filler (zeros when filler is empty or short).
inline Bytes info_header(uint32_t image_addr = DEFAULT_LOAD_ADDR, const Bytes &filler = {}) {
    Bytes header(INFO_HEADER_BYTES, 0);
    for (size_t i = 0; i < header.size() && i < filler.size(); ++i) header[i] = filler[i];
    header[INFO_TAG_0] = INFO_TAG_0_VALUE;
    header[INFO_TAG_1] = INFO_TAG_1_VALUE;
    for (int i = 0; i < 4; ++i) {
        header[INFO_IMAGE_ADDR + i] = static_cast<uint8_t>(image_addr >> (8 * i));
    }
    return header;
}

// The body followed by the header.
inline Bytes plain_firmware(const Bytes &body, const Bytes &header) {
    Bytes plain(body.size() + header.size());
    std::copy(body.begin(), body.end(), plain.begin());
    std::copy(header.begin(), header.end(),
              plain.begin() + static_cast<std::ptrdiff_t>(body.size()));
    return plain;
}

inline Bytes plain_firmware(const Bytes &body, uint32_t image_addr = DEFAULT_LOAD_ADDR) {
    return plain_firmware(body, info_header(image_addr));
}

}  // namespace firmware_kit
