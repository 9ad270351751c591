/*
 * Folds the first eight SHA-256 bytes big-endian, so digest[0] lands in the top byte; the other 24
 * are dropped.
 */
#include "device_hash.h"

#include <cipher/building_blocks.h>

namespace batch {

uint64_t device_hash(std::string_view name) {
    uint8_t digest[32];
    sha256_digest_with(SHA256_IMPL_AUTO, reinterpret_cast<const uint8_t *>(name.data()),
                       name.size(), digest);
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    return value;
}

}  // namespace batch
