// The status values of firmware_cipher.h checked at compile time: callers log the numbers, so
// each one is fixed, and no two outcomes share one (RSA_PSS_VALID is FIRMWARE_CIPHER_OK on
// purpose: both mean success). Nothing here runs.
#include <cstddef>

#include "cipher/firmware_cipher.h"

namespace {

// -4 was given once and is retired: listed so that no new value takes it.
constexpr long kRetired = -4;

constexpr long kStatuses[] = {
    FIRMWARE_CIPHER_OK,
    FIRMWARE_CIPHER_ERR_ARGUMENT,
    FIRMWARE_CIPHER_ERR_CAPACITY,
    FIRMWARE_CIPHER_ERR_POINT,
    kRetired,
    FIRMWARE_CIPHER_ERR_OUTPUT_SPACE,
    FIRMWARE_CIPHER_ERR_COMBINE,
    RSA_PSS_INVALID,
    RSA_PSS_UNUSABLE_KEY,
    FIRMWARE_CIPHER_ERR_LIBRARY,
};

constexpr bool all_distinct() {
    constexpr size_t count = sizeof kStatuses / sizeof kStatuses[0];
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = i + 1; j < count; ++j) {
            if (kStatuses[i] == kStatuses[j]) return false;
        }
    }
    return true;
}

static_assert(all_distinct(), "every outcome has a number of its own, and -4 stays retired");
static_assert(RSA_PSS_VALID == FIRMWARE_CIPHER_OK, "a valid signature is a success");
static_assert(FIRMWARE_CIPHER_OK == 0 && FIRMWARE_CIPHER_ERR_ARGUMENT == -1 &&
                  FIRMWARE_CIPHER_ERR_CAPACITY == -2 && FIRMWARE_CIPHER_ERR_POINT == -3 &&
                  FIRMWARE_CIPHER_ERR_OUTPUT_SPACE == -5 && FIRMWARE_CIPHER_ERR_COMBINE == -6 &&
                  RSA_PSS_INVALID == -7 && RSA_PSS_UNUSABLE_KEY == -8 &&
                  FIRMWARE_CIPHER_ERR_LIBRARY == -9,
              "the numbers are fixed: callers log them");

}  // namespace
