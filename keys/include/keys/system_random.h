// The system's random source (packager/random_source.h) as mbedTLS's random callback.
#ifndef QUORVEX_KEYS_SYSTEM_RANDOM_H
#define QUORVEX_KEYS_SYSTEM_RANDOM_H

#include <cstddef>

namespace keys {

// For mbedTLS's f_rng arguments (p_rng unused): 0, or MBEDTLS_ERR_ENTROPY_SOURCE_FAILED.
int system_random(void *unused, unsigned char *out, size_t length);

}  // namespace keys

#endif
