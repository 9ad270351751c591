// RSASSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt) over a message and the device record behind it.
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/entropy_poll.h>
#include <mbedtls/pk.h>

#include <bytes/wipe.h>

#include "cipher/building_blocks.h"
#include "cipher/engine.h"
#include "cipher/firmware_cipher.h"
#include "p256_internal.h"

namespace {

// Fixed personalisation of the signature's random generator: 12 bytes, no terminating zero.
constexpr unsigned char kPersonalisation[12] = {'q', 'u', 'o', 'r', 'v', 'e',
                                                'x', '-', 's', 'i', 'g', 'n'};

// Seeds the generator straight from the operating system's generator (getrandom, or /dev/urandom
// where that is missing), the strong source mbedtls_entropy_init would add first. The entropy
// module would also add Debian's HAVEGE and a cycle-counter source, and spend 0.3 ms filling
// HAVEGE's pool on every signature, for nothing the kernel's generator lacks.
int platform_entropy(void *, unsigned char *out, size_t length) {
    while (length > 0) {
        size_t got = 0;
        const int rc = mbedtls_platform_entropy_poll(nullptr, out, length, &got);
        if (rc != 0) return rc;
        if (got == 0 || got > length) return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
        out += got;
        length -= got;
    }
    return 0;
}

}  // namespace

extern "C" int32_t rsa_sign_pss_digest(const firmwareCipher_context *context,
                                       const uint8_t digest[32], uint8_t signature_out[256]) {
    if (context == nullptr || digest == nullptr || signature_out == nullptr) {
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    // One generator per call: signatures in several threads share none.
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ctr_drbg_init(&drbg);
    uint8_t signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t signature_length = 0;

    // libcrypto draws the salt from its own per-thread generator: seeding one here for it would
    // cost a system call an image. Any other key (an RSA_ALT key may use it) gets one.
    const bool own_salt = context->openssl_signer == nullptr;
    int rc = own_salt ? mbedtls_ctr_drbg_seed(&drbg, platform_entropy, nullptr, kPersonalisation,
                                              sizeof kPersonalisation)
                      : 0;
    if (rc == 0) {
        // mbedtls_pk_sign wants a mutable key only to refresh the RSA blinding values it keeps
        // inside; the key itself is unchanged. The context is always heap-allocated, never a
        // const object.
        auto *sign_key = const_cast<mbedtls_pk_context *>(&context->sign_key);
        rc = mbedtls_pk_sign(sign_key, MBEDTLS_MD_SHA256, digest, 0, signature, &signature_length,
                             own_salt ? mbedtls_ctr_drbg_random : nullptr,
                             own_salt ? &drbg : nullptr);
        // libcrypto's signer kept its own words; mbedTLS's are its error's.
        if (rc != 0 && own_salt) note_mbedtls_reason(rc);
    } else {
        note_mbedtls_reason(rc);
    }
    // A context from firmwareCipher_init always signs 256 bytes; refuse anything else rather than
    // hand out a short or truncated signature.
    if (rc == 0 && signature_length != RSA_SIGNATURE_BYTES) {
        note_library_reason("the signature has the wrong length");
        rc = MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    if (rc == 0) {
        for (size_t i = 0; i < RSA_SIGNATURE_BYTES; ++i) {
            signature_out[RSA_SIGNATURE_BYTES - 1 - i] = signature[i];
        }
    }

    bytes::wipe(signature, sizeof signature);
    mbedtls_ctr_drbg_free(&drbg);
    return rc;
}

extern "C" int32_t rsa_sign_pss(const firmwareCipher_context *context, const uint8_t *data,
                                uint32_t length, uint8_t signature_out[256],
                                size_t *signature_length_out) {
    if (context == nullptr || data == nullptr || signature_out == nullptr ||
        signature_length_out == nullptr) {
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    uint8_t hash[FIRMWARE_CIPHER_DIGEST_BYTES];
    sha256_digest_with(SHA256_IMPL_AUTO, data,
                       static_cast<size_t>(length) + RSA_DEVICE_PUBKEY_BYTES, hash);
    const int32_t rc = rsa_sign_pss_digest(context, hash, signature_out);
    if (rc == 0) *signature_length_out = RSA_SIGNATURE_BYTES;
    bytes::wipe(hash, sizeof hash);
    return rc;
}
