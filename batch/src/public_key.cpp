#include "batch/public_key.h"

#include <algorithm>
#include <stdexcept>

#include <mbedtls/ecp.h>

#include <image/base_address.h>

namespace batch {

namespace {

constexpr size_t kPointBytes = 65;  // 04, X, Y
constexpr size_t kPointDigits = 2 * kPointBytes;

// An initialised point, freed on every path out.
struct Point {
    Point() { mbedtls_ecp_point_init(&value); }
    ~Point() { mbedtls_ecp_point_free(&value); }
    Point(const Point &) = delete;
    Point &operator=(const Point &) = delete;
    mbedtls_ecp_point value;
};

}  // namespace

struct PublicKeyReader::Group {
    Group() { mbedtls_ecp_group_init(&value); }
    ~Group() { mbedtls_ecp_group_free(&value); }
    mbedtls_ecp_group value;
};

PublicKeyReader::PublicKeyReader() : group_(std::make_unique<Group>()) {
    if (mbedtls_ecp_group_load(&group_->value, MBEDTLS_ECP_DP_SECP256R1) != 0) {
        throw std::runtime_error("cannot load the P-256 group");
    }
}

PublicKeyReader::~PublicKeyReader() = default;

std::optional<PublicPoint> PublicKeyReader::read(std::string_view hex, std::string &reason) const {
    if (hex.size() != kPointDigits) {
        reason = "is " + std::to_string(hex.size()) + " characters long, not " +
                 std::to_string(kPointDigits) + " hexadecimal digits (04, X, Y)";
        return std::nullopt;
    }
    uint8_t bytes[kPointBytes];
    for (size_t i = 0; i < kPointBytes; ++i) {
        const int high = hex_digit_value(hex[2 * i]);
        const int low = hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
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
    Point point;
    if (mbedtls_ecp_point_read_binary(&group_->value, &point.value, bytes, kPointBytes) != 0 ||
        mbedtls_ecp_check_pubkey(&group_->value, &point.value) != 0) {
        reason = "is not a point on P-256";
        return std::nullopt;
    }
    PublicPoint out;
    std::reverse_copy(bytes + 1, bytes + 33, out.x.begin());
    std::reverse_copy(bytes + 33, bytes + 65, out.y.begin());
    return out;
}

}  // namespace batch
