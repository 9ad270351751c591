// Assembly buffers: appends with a room check, and the process-wide buffer of the old calls.
#include <cstdio>
#include <cstring>

#include "cipher/building_blocks.h"

// Shared state of combine() and combine_reset(): the first combine_len bytes are filled, and no
// lock guards the pair, so concurrent callers must serialize themselves.
uint8_t combine_buf[COMBINE_BUF_BYTES];
uint32_t combine_len;

extern "C" int combine_room(const combine_buffer *buffer, uint64_t bytes) {
    const uint64_t limit =
        buffer->capacity < COMBINE_BUF_BYTES ? buffer->capacity : uint64_t{COMBINE_BUF_BYTES};
    // Testing length first keeps the subtraction from wrapping: with limit 100 and length 90, 10
    // more bytes fit and 11 do not.
    if (buffer->length <= limit && bytes <= limit - buffer->length) return 1;
    std::printf("not enough space for combine\n");
    std::fflush(stdout);
    return 0;
}

extern "C" uint8_t *combine_to(combine_buffer *buffer, const uint8_t *first, uint32_t first_length,
                               const uint8_t *second, uint32_t second_length) {
    // 64-bit sum: two 32-bit lengths must not wrap around into a small total that fits.
    if (!combine_room(buffer, static_cast<uint64_t>(first_length) + second_length)) {
        // Neither piece is written on refusal, and the pointer matches a successful call's, so
        // only length shows the difference.
        return buffer->data;
    }
    // A null piece is skipped, though its length still counted towards the room check.
    if (first != nullptr && first_length != 0) {
        std::memcpy(buffer->data + buffer->length, first, first_length);
        buffer->length += first_length;
    }
    if (second != nullptr && second_length != 0) {
        std::memcpy(buffer->data + buffer->length, second, second_length);
        buffer->length += second_length;
    }
    return buffer->data;
}

extern "C" void combine_reset(void) {
    std::memset(combine_buf, 0, sizeof combine_buf);
    combine_len = 0;
}

extern "C" uint8_t *combine(const uint8_t *first, uint32_t first_length, const uint8_t *second,
                            uint32_t second_length) {
    // This view is a local copy, so the grown length must be stored back or the next call would
    // overwrite these bytes.
    combine_buffer shared{combine_buf, COMBINE_BUF_BYTES, combine_len};
    combine_to(&shared, first, first_length, second, second_length);
    combine_len = shared.length;
    return combine_buf;
}
