// A device's P-256 public point as the manifest gives it: SEC1 uncompressed, "04" then X and Y
// big-endian, 130 hexadecimal digits in either case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <cipher/engine.h>

namespace batch {

// The coordinates as the cipher library takes them: 32-byte little-endian integers.
struct PublicPoint {
    std::array<uint8_t, 32> x{};
    std::array<uint8_t, 32> y{};
};

// The point, or nothing with the reason set (wrong length, not hexadecimal, no 04 prefix, not on
// the curve, or a library that cannot check it). The run's engine checks the point. The reason
// never repeats the text.
std::optional<PublicPoint> parse_public_point(std::string_view hex,
                                              const firmwareCipher_engine_ops &engine,
                                              std::string &reason);

// The engine's library and its words for this thread's last failure ("libcrypto: WORDS"), or
// that it gave none: a reason that reads as cut off would hide that nothing was said.
std::string library_failure(const firmwareCipher_engine_ops &engine);

// SHA-256 of the SEC1 uncompressed point, 04 || X || Y big-endian, from little-endian
// coordinates: the device key's fingerprint whichever form the manifest gave (a firmware_key
// row's point is computed from its scalar).
std::array<uint8_t, 32> point_fingerprint(const uint8_t x[32], const uint8_t y[32]);

}  // namespace batch
