#include "device_hash.h"

#include <mbedtls/sha256.h>

namespace batch {

uint64_t device_hash(std::string_view name) {
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(name.data()), name.size(), digest,
                       0);
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    return value;
}

}  // namespace batch
