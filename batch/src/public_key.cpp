/*
 * Turns a 130-digit hexadecimal public key into X and Y with the least significant byte first, the
 * form the engine's check takes, and hashes such a pair in its SEC1 order. Parsing tests length,
 * digits and the 04 prefix before it asks the engine whether the point is on the curve. A
 * refusal's reason is a phrase without a subject, so the caller has to put the key's name before
 * it.
 */
#include "batch/public_key.h"

#include <text/hex.h>

#include <algorithm>

#include <cipher/building_blocks.h>
#include <cipher/firmware_cipher.h>

namespace batch {

namespace {

constexpr size_t kPointBytes = 65;  // 04, X, Y
constexpr size_t kPointDigits = 2 * kPointBytes;

}  // namespace

std::optional<PublicPoint> parse_public_point(std::string_view hex,
                                              const firmwareCipher_engine_ops &engine,
                                              std::string &reason) {
    if (hex.size() != kPointDigits) {
        reason = "is " + std::to_string(hex.size()) + " characters long, not " +
                 std::to_string(kPointDigits) + " hexadecimal digits (04, X, Y)";
        return std::nullopt;
    }
    uint8_t bytes[kPointBytes];
    for (size_t i = 0; i < kPointBytes; ++i) {
        const int high = text::hex_digit_value(hex[2 * i]);
        const int low = text::hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Positions count from 1: a bad low digit of byte 2 is position 6. If both digits of a
            // byte are bad, the high one is named.
            reason = "has a character other than a hexadecimal digit at position " +
                     std::to_string(2 * i + (high < 0 ? 1 : 2));
            return std::nullopt;
        }
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    if (bytes[0] != 0x04) {
        reason = "does not start with 04 (an uncompressed SEC1 point)";
        return std::nullopt;
    }
    PublicPoint point;
    // SEC1 puts the most significant byte first, so both halves are turned round: bytes[32]
    // becomes x[0] and bytes[64] becomes y[0].
    std::reverse_copy(bytes + 1, bytes + 33, point.x.begin());
    std::reverse_copy(bytes + 33, bytes + 65, point.y.begin());
    const int32_t checked = engine.check_point(point.x.data(), point.y.data());
    if (checked == FIRMWARE_CIPHER_OK) return point;
    if (checked == FIRMWARE_CIPHER_ERR_POINT) {
        reason = "is not a point on P-256";
    } else {
        reason = "cannot be checked: " + library_failure(engine);
    }
    return std::nullopt;
}

std::string library_failure(const firmwareCipher_engine_ops &engine) {
    char why[256];
    if (firmwareCipher_library_reason(why, sizeof why) == 0)
        return std::string(engine.library) + " gave no reason";
    return std::string(engine.library) + ": " + why;
}

std::array<uint8_t, 32> point_fingerprint(const uint8_t x[32], const uint8_t y[32]) {
    uint8_t sec1[65];
    // Rebuilds the 65 bytes that parse_public_point decoded, so the fingerprint is the SHA-256 of
    // the SEC1 form and not of the reversed one.
    sec1[0] = 0x04;
    std::reverse_copy(x, x + 32, sec1 + 1);
    std::reverse_copy(y, y + 32, sec1 + 33);
    std::array<uint8_t, 32> digest{};
    sha256_digest(sec1, sizeof sec1, digest.data());
    return digest;
}

}  // namespace batch
