// Which other body lengths give an image the same signed data as this one. The signed data of a
// body of n bytes is its ciphertext, then the information header's first bytes encrypted up to
// the next multiple of 4, then zeros up to L. The keystream depends only on the position, so
// another length n2 with the same L signs the same bytes exactly when everything we signed from
// its last word on is zero and our signed bytes from n2 to its last word decrypt to the header's
// first bytes: its ciphertext is then simply our signed data up to n2.
#include <cstdint>

#include <mbedtls/platform_util.h>

#include "cipher/building_blocks.h"

namespace {

constexpr uint64_t kBlockBytes = 16;
constexpr uint64_t kWordBytes = 4;

enum class tri { no, yes, maybe };

tri both(tri a, tri b) {
    if (a == tri::no || b == tri::no) return tri::no;
    return a == tri::maybe || b == tri::maybe ? tri::maybe : tri::yes;
}

struct known_byte {
    uint8_t value = 0;
    bool known = false;
};

}  // namespace

extern "C" signed_data_siblings find_signed_data_siblings(uint32_t body_len,
                                                          const uint8_t *ciphertext_tail,
                                                          const uint8_t info_header[3],
                                                          const uint8_t *keystream,
                                                          uint32_t keystream_bytes) {
    signed_data_siblings found{0, 0};
    if (body_len == 0 || ciphertext_tail == nullptr || info_header == nullptr ||
        keystream_bytes > kBlockBytes || (keystream_bytes > 0 && keystream == nullptr)) {
        return found;
    }
    const uint64_t end = (uint64_t{body_len} + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    const uint64_t base = end - kBlockBytes;
    const uint64_t words_end = (uint64_t{body_len} + kWordBytes - 1) / kWordBytes * kWordBytes;

    // Our signed bytes and the keystream over the last block, as far as they are known.
    known_byte signed_bytes[kBlockBytes];
    known_byte key[kBlockBytes];
    for (uint64_t i = 0; i < kBlockBytes; ++i) {
        const uint64_t at = base + i;
        if (i < keystream_bytes) key[i] = {keystream[i], true};
        if (at < body_len) {
            signed_bytes[i] = {ciphertext_tail[i], true};
        } else if (at < words_end) {
            signed_bytes[i] = {static_cast<uint8_t>(info_header[at - body_len] ^ key[i].value),
                               key[i].known};
        } else {
            signed_bytes[i] = {0, true};
        }
    }

    for (uint32_t j = 0; j < kBlockBytes; ++j) {
        const uint64_t other = end - j;
        if (other == body_len) continue;
        const uint64_t other_words_end = (other + kWordBytes - 1) / kWordBytes * kWordBytes;
        tri same = tri::yes;
        // Past its last word the other image signs zeros.
        for (uint64_t at = other_words_end; at < end; ++at) {
            const known_byte &b = signed_bytes[at - base];
            same = both(same, !b.known ? tri::maybe : b.value == 0 ? tri::yes : tri::no);
        }
        // Its last word ends with the header's first bytes under the same keystream.
        for (uint64_t at = other; at < other_words_end; ++at) {
            const known_byte &b = signed_bytes[at - base];
            const known_byte &k = key[at - base];
            const bool header_byte = (b.value ^ k.value) == info_header[at - other];
            same = both(same, !(b.known && k.known) ? tri::maybe
                              : header_byte         ? tri::yes
                                                    : tri::no);
        }
        if (same == tri::yes) found.same |= static_cast<uint16_t>(1u << j);
        if (same == tri::maybe) found.unknown |= static_cast<uint16_t>(1u << j);
    }
    // The keystream bytes are as secret as the body they decrypt.
    mbedtls_platform_zeroize(key, sizeof key);
    mbedtls_platform_zeroize(signed_bytes, sizeof signed_bytes);
    return found;
}
