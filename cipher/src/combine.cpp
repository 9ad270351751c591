// The process-wide assembly buffer that the encryption builds its output block in.
#include <cstdio>
#include <cstring>

#include "cipher/building_blocks.h"

uint8_t combine_buf[COMBINE_BUF_BYTES];
uint32_t combine_len;

extern "C" void combine_reset(void) {
    std::memset(combine_buf, 0, sizeof combine_buf);
    combine_len = 0;
}

extern "C" uint8_t *combine(const uint8_t *first, uint32_t first_length, const uint8_t *second,
                            uint32_t second_length) {
    // 64-bit sum: two 32-bit lengths must not wrap around into a small total that fits.
    const uint64_t wanted = static_cast<uint64_t>(first_length) + second_length;
    if (wanted > COMBINE_BUF_BYTES - static_cast<uint64_t>(combine_len)) {
        std::printf("not enough space for combine\n");
        std::fflush(stdout);
        return combine_buf;
    }
    if (first != nullptr && first_length != 0) {
        std::memcpy(combine_buf + combine_len, first, first_length);
        combine_len += first_length;
    }
    if (second != nullptr && second_length != 0) {
        std::memcpy(combine_buf + combine_len, second, second_length);
        combine_len += second_length;
    }
    return combine_buf;
}
