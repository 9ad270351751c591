// Plain firmware images for the tests, in the one form the tools read: a body, then the 48-byte
// information header (tag D G at 0, image_addr little-endian at 12). This is the one place that
// lays out the header; the byte patterns below are the bodies and fillers the tests pick from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <image/image_format.h>

namespace firmware_kit {

using Bytes = std::vector<uint8_t>;

// Byte i is i * step + start (mod 256): cheap, and every offset in a 256-byte stretch differs.
inline Bytes stepped_bytes(size_t count, unsigned step, unsigned start) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * step + start);
    return bytes;
}

// Byte i is (i * 131) ^ (i / 256): unlike stepped_bytes, no two 256-byte stretches are alike, so
// a block that lands in the wrong place shows.
inline Bytes varied_bytes(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
    return bytes;
}

// count bytes from a Mersenne Twister seeded with seed: different seeds, unrelated bytes.
inline Bytes seeded_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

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

// Body and header filler all one byte value: nothing in the input can pass for a secret.
inline Bytes filled_firmware(size_t body_len, uint8_t value, uint32_t image_addr) {
    return plain_firmware(Bytes(body_len, value),
                          info_header(image_addr, Bytes(INFO_HEADER_BYTES, value)));
}

// body_len seeded bytes, then a header whose other bytes continue the same seeded stream.
inline Bytes seeded_firmware(size_t body_len, uint32_t image_addr, uint32_t seed) {
    const Bytes random = seeded_bytes(body_len + INFO_HEADER_BYTES, seed);
    const Bytes body(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(body_len));
    const Bytes filler(random.begin() + static_cast<std::ptrdiff_t>(body_len), random.end());
    return plain_firmware(body, info_header(image_addr, filler));
}

}  // namespace firmware_kit
