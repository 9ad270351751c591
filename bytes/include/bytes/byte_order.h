// Little-endian loads and stores: every multi-byte value in every file the tools read or write
// is little-endian (byte 0 least significant). Any alignment; no bounds checks.
#ifndef QUORVEX_BYTES_BYTE_ORDER_H
#define QUORVEX_BYTES_BYTE_ORDER_H

#include <cstdint>

namespace bytes {

inline uint16_t load_u16(const uint8_t *in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

inline uint32_t load_u32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

inline uint64_t load_u64(const uint8_t *in) {
    return static_cast<uint64_t>(load_u32(in)) | static_cast<uint64_t>(load_u32(in + 4)) << 32;
}

inline void store_u16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void store_u32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void store_u64(uint8_t *out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace bytes

#endif
