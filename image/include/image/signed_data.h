// What the signature covers of the body, as the format lays it out (image_format.h): the
// ciphertext completed to whole 32-bit words by encrypted information-header bytes, then zeros up
// to L, the body rounded up to whole 16-byte blocks. Another body length in the same last 16
// bytes can give the same signed data (cipher/building_blocks.h: find_signed_data_siblings).
#ifndef QUORVEX_IMAGE_SIGNED_DATA_H
#define QUORVEX_IMAGE_SIGNED_DATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace image_format {

// L: the length of the signed ciphertext, the body rounded up to whole 16-byte blocks.
constexpr uint64_t signed_length(uint64_t body_len) { return (body_len + 15) / 16 * 16; }

// The end of the body's last 32-bit word, which the encrypted information header completes.
constexpr uint64_t word_end(uint64_t body_len) { return (body_len + 3) / 4 * 4; }

// The body lengths that a sibling mask names (bit j: L - j bytes), shortest first.
std::vector<uint64_t> sibling_lengths(uint64_t body_len, uint16_t mask);

// The same lengths as text, "100, 104" with the separator ", ".
std::string sibling_lengths_text(uint64_t body_len, uint16_t mask, const char *separator = ", ");

}  // namespace image_format

#endif
