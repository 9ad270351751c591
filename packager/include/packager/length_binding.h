// The signature covers the ciphertext padded to 16 bytes, not the body length, so another body
// length can share the signed data: that image verifies too and decrypts to another firmware.
// Padding the body is the release engineer's remedy, so the tools say so while the body is at
// hand.
#ifndef QUORVEX_PACKAGER_LENGTH_BINDING_H
#define QUORVEX_PACKAGER_LENGTH_BINDING_H

#include <cstdint>
#include <string>

namespace packager {

// The warning for an image just built, or empty when no other body length shares its signed
// data. plain: the body and the information header; ciphertext: the encrypted whole words.
std::string length_binding_warning(const uint8_t *plain, const uint8_t *ciphertext,
                                   uint32_t body_len);

}  // namespace packager

#endif
