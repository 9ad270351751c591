// The platform's cryptographically secure random source.
#ifndef QUORVEX_PACKAGER_RANDOM_SOURCE_H
#define QUORVEX_PACKAGER_RANDOM_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>

// Fills out with length bytes from getrandom(2), or /dev/urandom where the call is missing.
// Returns 0, or the errno of the failure (out is then not usable).
int draw_random_bytes(uint8_t *out, size_t length);

// A P-256 private scalar (32 bytes, little-endian) drawn from that source, redrawn until
// 1 <= value < group order. Returns 0, or the errno of the failure (out is then wiped).
int draw_p256_scalar(uint8_t out[32]);

// The sentence for a failed draw: "random source failed: " and the errno's words.
std::string random_source_failure(int error);

#endif
