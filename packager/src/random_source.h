// The platform's cryptographically secure random source.
#ifndef QUORVEX_PACKAGER_RANDOM_SOURCE_H
#define QUORVEX_PACKAGER_RANDOM_SOURCE_H

#include <cstddef>
#include <cstdint>

// Fills out with length bytes from getrandom(2), or /dev/urandom where the call is missing.
// Returns 0, or the errno of the failure (out is then not usable).
int draw_random_bytes(uint8_t *out, size_t length);

// Whether 32 little-endian bytes are a P-256 private scalar: 1 <= value < group order.
bool is_p256_private_scalar(const uint8_t value[32]);

#endif
