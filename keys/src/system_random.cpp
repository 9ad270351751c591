/*
 * Fits draw_random_bytes to mbedTLS's random callback, turning any nonzero result into an mbedTLS
 * entropy error.
 */
#include "keys/system_random.h"

#include <mbedtls/entropy.h>

#include <packager/random_source.h>

namespace keys {

int system_random(void *, unsigned char *out, size_t length) {
    return draw_random_bytes(out, length) == 0 ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

}  // namespace keys
