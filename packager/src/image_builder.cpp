#include "packager/image_builder.h"

#include <algorithm>
#include <cstring>

#include <cipher/building_blocks.h>
#include <image/signed_data.h>
#include <token/token_key.h>

#include "token_signing.h"

namespace packager {

namespace {

firmwareCipher_engine cipher_engine(Engine engine) {
    return engine == Engine::openssl ? FIRMWARE_CIPHER_ENGINE_OPENSSL
                                     : FIRMWARE_CIPHER_ENGINE_MBEDTLS;
}

// Checks the signature just made the way a device would: the record's own n and e, as placed in
// the secure header, over the signed data. Always with mbedTLS: a signature libcrypto made is so
// checked by the other library, which catches a fault in either.
bool signature_verifies(const uint8_t *signed_data, size_t signed_length, const uint8_t *header) {
    rsa_device_pubkey record;
    std::memcpy(&record, header + SH_PUBKEY, sizeof record);
    uint8_t hash[FIRMWARE_CIPHER_DIGEST_BYTES];
    sha256_digest_with(SHA256_IMPL_AUTO, signed_data, signed_length, hash);
    return rsa_verify_pss(&record, hash, header + SH_SIGNATURE) == RSA_PSS_VALID;
}

}  // namespace

std::string build_failure_text(const BuildResult &result) {
    switch (result.status) {
        case BuildStatus::built:
            return {};
        case BuildStatus::firmware_key_invalid:
            return "firmware key is invalid: not a P-256 private scalar (0 or not below the group "
                   "order)";
        case BuildStatus::encryption_failed:
            return "firmwareCipher_ecies failed!";
        case BuildStatus::signing_failed:
            return "RSA signed failed error code " + std::to_string(result.code);
        case BuildStatus::signature_check_failed:
            return "signature check failed: the image would not verify";
    }
    return {};
}

std::unique_ptr<ImageBuilder> ImageBuilder::create(const SigningKeySource &key, Engine engine,
                                                   bool show_values) {
    firmwareCipher_context *context =
        key.token != nullptr ? token_cipher_context(*key.token, show_values, cipher_engine(engine))
                             : firmwareCipher_init_on(cipher_engine(engine), key.key_file,
                                                      key.key_file_length, show_values ? 1 : 0);
    if (context == nullptr) return nullptr;
    return std::unique_ptr<ImageBuilder>(new ImageBuilder(context, key.token));
}

ImageBuilder::ImageBuilder(firmwareCipher_context *context, token::SigningKey *token)
    : context_(context), token_(token) {}

ImageBuilder::~ImageBuilder() { firmwareCipher_free(context_); }

const uint8_t *ImageBuilder::record_sha256() const { return context_->pubkey_digest; }

// The signature over the block and the record behind it, least significant byte first.
int32_t ImageBuilder::sign(const uint8_t *signed_data, uint32_t block_length, uint8_t *signature) {
    if (token_ == nullptr) {
        size_t length = 0;
        const int32_t rc = rsa_sign_pss(context_, signed_data, block_length, signature, &length);
        return rc == 0 && length != SIGNATURE_BYTES ? MBEDTLS_ERR_PK_BAD_INPUT_DATA : rc;
    }
    uint8_t big_endian[SIGNATURE_BYTES];
    const int rc = token_->sign(signed_data, block_length + RSA_DEVICE_PUBKEY_BYTES, big_endian);
    if (rc == 0) std::reverse_copy(big_endian, big_endian + SIGNATURE_BYTES, signature);
    return rc;
}

BuildResult ImageBuilder::build(const PlainFirmware &plain, const Recipient &to,
                                const uint8_t random[32], uint8_t *output, uint8_t *secure_header) {
    // With the scalar at hand the encryption takes the shared point as k * R, the device's way:
    // no public point Q is needed.
    if (to.scalar != nullptr && p256_check_scalar(to.scalar) != FIRMWARE_CIPHER_OK)
        return {BuildStatus::firmware_key_invalid, FIRMWARE_CIPHER_ERR_POINT};

    uint32_t n = 0;
    const int32_t status =
        to.scalar != nullptr
            ? firmwareCipher_ecies_for_key_on(context_->engine, plain.data, plain.body_len,
                                              secure_header, output, &n, random, to.scalar,
                                              plain.counter_base)
            : firmwareCipher_ecies_on(context_->engine, plain.data, plain.body_len, secure_header,
                                      output, &n, random, to.x, to.y, plain.counter_base);
    // The block is L + 128 bytes; anything else would put the copies below out of place.
    if (status != 0 ||
        n != image_format::signed_length(plain.body_len) + FIRMWARE_CIPHER_BLOCK_OVERHEAD)
        return {BuildStatus::encryption_failed, status};

    std::memcpy(secure_header + SH_EPHEMERAL_X, output + n - FIRMWARE_CIPHER_TRAILER_BYTES,
                2 * FIRMWARE_CIPHER_SCALAR_BYTES);
    std::memcpy(secure_header + SH_ZERO, output + n - SH_ZERO_BYTES, SH_ZERO_BYTES);
    std::memcpy(output + n, &context_->pubkey, RSA_DEVICE_PUBKEY_BYTES);

    uint8_t signature[SIGNATURE_BYTES] = {0};
    const int32_t signed_rc = sign(output, n, signature);
    if (signed_rc != 0) return {BuildStatus::signing_failed, signed_rc};
    std::memcpy(secure_header + SH_PUBKEY, &context_->pubkey, RSA_DEVICE_PUBKEY_BYTES);
    std::memcpy(secure_header + SH_SIGNATURE, signature, SIGNATURE_BYTES);
    if (!signature_verifies(output, n + RSA_DEVICE_PUBKEY_BYTES, secure_header))
        return {BuildStatus::signature_check_failed, RSA_PSS_INVALID};
    return {};
}

}  // namespace packager
