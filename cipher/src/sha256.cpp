// SHA-256 and the choice of its implementation.
#include <mbedtls/sha256.h>

#include "cipher/building_blocks.h"
#include "cpu_features.h"
#include "sha256_shani.h"

extern "C" int32_t sha256_digest_with(sha256_impl impl, const uint8_t *data, size_t length,
                                      uint8_t out[32]) {
    if (impl == SHA256_IMPL_AUTO) {
        impl = cpu_has_sha_ni() ? SHA256_IMPL_SHANI : SHA256_IMPL_PORTABLE;
    }
    switch (impl) {
        case SHA256_IMPL_PORTABLE:
            // mbedtls_sha256_ret only fails on bad arguments, which cannot happen here.
            mbedtls_sha256_ret(length == 0 ? nullptr : data, length, out, 0);
            return FIRMWARE_CIPHER_OK;
        case SHA256_IMPL_SHANI:
            if (!cpu_has_sha_ni()) return FIRMWARE_CIPHER_ERR_ARGUMENT;
            return sha256_shani(length == 0 ? nullptr : data, length, out)
                       ? FIRMWARE_CIPHER_OK
                       : FIRMWARE_CIPHER_ERR_ARGUMENT;
        default:
            return FIRMWARE_CIPHER_ERR_ARGUMENT;
    }
}

extern "C" void sha256_digest(const uint8_t *data, uint32_t length, uint8_t out[32]) {
    sha256_digest_with(SHA256_IMPL_AUTO, data, length, out);
}
