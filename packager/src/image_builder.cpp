#include "packager/image_builder.h"

#include <algorithm>
#include <cstring>

#include <mbedtls/rsa.h>

#include <bytes/big_number.h>
#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <image/signed_data.h>
#include <token/token_key.h>

#include "token_signing.h"

namespace packager {

namespace {

constexpr size_t kPointBytes = FIRMWARE_CIPHER_SCALAR_BYTES;

// Equal or not, without an early exit on the first differing byte: the shared x is a secret.
bool same_secret(const uint8_t *a, const uint8_t *b, size_t length) {
    uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

std::string library_reason() {
    char text[256];
    firmwareCipher_library_reason(text, sizeof text);
    return text;
}

// The secrets of one encryption, wiped however it ends.
struct EncryptionSecrets {
    uint8_t shared_x[kPointBytes];
    uint8_t proof_x[kPointBytes];
    ~EncryptionSecrets() {
        bytes::wipe(shared_x, sizeof shared_x);
        bytes::wipe(proof_x, sizeof proof_x);
    }
};

// The image file's digest from prepare's stream: the rest of the body, then the header as it
// stands. Without a place for it, the stream is only wiped.
void finish_image_digest(sha256_stream &image, const PlainFirmware &plain, const uint8_t *output,
                         const uint8_t *secure_header, Sha256 *digest) {
    if (digest == nullptr) return bytes::wipe(&image, sizeof image);
    const size_t common = plain.body_len - plain.body_len % 64;
    sha256_stream_update(&image, output + common, plain.body_len - common);
    sha256_stream_update(&image, secure_header, SECURE_HEADER_BYTES);
    sha256_stream_finish(&image, digest->data());
}

}  // namespace

std::string build_failure_details(const BuildResult &result) {
    if (result.library_reason.empty()) return {};
    const char *library =
        result.status == BuildStatus::proof_failed ? result.checker : result.engine;
    return std::string(library) + ": " + result.library_reason;
}

bool is_engine_failure(const BuildResult &result) {
    return result.status != BuildStatus::built &&
           result.status != BuildStatus::firmware_key_invalid &&
           result.status != BuildStatus::token_unavailable && result.status != BuildStatus::stopped;
}

namespace {

// The proof's library, or null (why set) when it is missing or is the engine itself.
const firmwareCipher_engine_ops *proof_library(const firmwareCipher_engine_ops &engine,
                                               std::string *why) {
    const firmwareCipher_engine_ops *checker =
        firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_NETTLE);
    if (checker == nullptr || engine.id == checker->id) {
        if (why != nullptr)
            *why = std::string("the engine ") + engine.library + " cannot be proven by Nettle";
        return nullptr;
    }
    return checker;
}

void note_no_memory(std::string *why) {
    if (why != nullptr) *why = "not enough memory for the key";
}

std::nullptr_t refused_by_cipher(std::string *why) {
    if (why != nullptr) {
        const std::string reason = library_reason();
        *why = reason.empty() ? "the cipher library refused the key" : reason;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<ImageBuilder> ImageBuilder::create(const SigningKeySource &key,
                                                   const firmwareCipher_engine_ops &engine,
                                                   bool show_values, std::string *why) {
    const firmwareCipher_engine_ops *checker = proof_library(engine, why);
    if (checker == nullptr) return nullptr;
    if (key.token == nullptr && engine.sign_digest == nullptr) {
        if (why != nullptr) *why = std::string(engine.library) + " cannot sign with a key file";
        return nullptr;
    }
    firmwareCipher_context *context =
        key.token != nullptr ? token_cipher_context(*key.token, show_values, engine.id)
                             : firmwareCipher_init_on(engine.id, key.key_file, key.key_file_length,
                                                      show_values ? 1 : 0);
    if (context == nullptr) return refused_by_cipher(why);
    return std::unique_ptr<ImageBuilder>(new ImageBuilder(context, key.token, engine, *checker));
}

ImageBuilder::ImageBuilder(firmwareCipher_context *context, token::SigningKey *token,
                           const firmwareCipher_engine_ops &engine,
                           const firmwareCipher_engine_ops &checker)
    : context_(context), token_(token), engine_(engine), checker_(checker) {}

ImageBuilder::~ImageBuilder() { firmwareCipher_free(context_); }

const uint8_t *ImageBuilder::record_sha256() const { return context_->pubkey_digest; }

// The signature over the block and the record behind it, least significant byte first, of the
// digest already taken (a token that hashes for itself is given the data).
BuildResult ImageBuilder::sign(const uint8_t *signed_data, uint32_t block_length,
                               const uint8_t digest[32], uint8_t *signature) {
    BuildResult result;
    result.engine = engine_.library;
    if (token_ == nullptr) {
        const int32_t rc = engine_.sign_digest(context_, digest, signature);
        if (rc != 0) {
            result.status = BuildStatus::signing_failed;
            result.code = rc;
            result.library_reason = library_reason();
        }
        return result;
    }
    result.engine = "the token";
    uint8_t big_endian[SIGNATURE_BYTES];
    const token::SignOutcome outcome = token_->sign_for(
        signed_data, block_length + RSA_DEVICE_PUBKEY_BYTES, big_endian, digest, stopping_);
    switch (outcome.status) {
        case token::Signed::ok:
            std::reverse_copy(big_endian, big_endian + SIGNATURE_BYTES, signature);
            return result;
        case token::Signed::failed:
            result.status = BuildStatus::signing_failed;
            result.code = MBEDTLS_ERR_RSA_PRIVATE_FAILED;
            break;
        case token::Signed::unavailable:
            result.status = BuildStatus::token_unavailable;
            result.code = MBEDTLS_ERR_RSA_PRIVATE_FAILED;
            break;
        case token::Signed::stopped:
            result.status = BuildStatus::stopped;
            break;
    }
    result.library_reason = outcome.reason;
    return result;
}

// R and the shared point on the engine, both again on the second library, and the block
// encrypted only once they agree.
BuildResult ImageBuilder::encrypt(const PlainFirmware &plain, const Recipient &to,
                                  const uint8_t random[32], uint8_t *output, uint8_t *secure_header,
                                  uint32_t &block_length) {
    BuildResult failed;
    failed.engine = engine_.library;
    failed.checker = checker_.library;
    const auto fail = [&failed](BuildStatus status, int32_t code, bool with_reason) {
        failed.status = status;
        failed.code = code;
        if (with_reason) failed.library_reason = library_reason();
        return failed;
    };
    if (p256_check_scalar(random) != FIRMWARE_CIPHER_OK)
        return fail(BuildStatus::encryption_failed, FIRMWARE_CIPHER_ERR_POINT, false);

    uint8_t rx[kPointBytes];
    uint8_t ry[kPointBytes];
    EncryptionSecrets secrets;
    int32_t rc = engine_.base_multiply(random, rx, ry);
    if (rc != FIRMWARE_CIPHER_OK) return fail(BuildStatus::encryption_failed, rc, true);
    // The device's way for a scalar: k * R; for a point: d * Q.
    rc = to.scalar != nullptr ? engine_.shared_x(to.scalar, rx, ry, secrets.shared_x)
                              : engine_.shared_x(random, to.x, to.y, secrets.shared_x);
    if (rc != FIRMWARE_CIPHER_OK)
        return fail(BuildStatus::encryption_failed, rc, rc != FIRMWARE_CIPHER_ERR_POINT);

    uint8_t proof_rx[kPointBytes];
    uint8_t proof_ry[kPointBytes];
    rc = checker_.base_multiply(random, proof_rx, proof_ry);
    if (rc != FIRMWARE_CIPHER_OK) return fail(BuildStatus::proof_failed, rc, true);
    if (std::memcmp(proof_rx, rx, kPointBytes) != 0 || std::memcmp(proof_ry, ry, kPointBytes) != 0)
        return fail(BuildStatus::ephemeral_point_wrong, FIRMWARE_CIPHER_ERR_POINT, false);
    rc = to.scalar != nullptr ? checker_.shared_x(to.scalar, proof_rx, proof_ry, secrets.proof_x)
                              : checker_.shared_x(random, to.x, to.y, secrets.proof_x);
    if (rc != FIRMWARE_CIPHER_OK)
        return fail(BuildStatus::proof_failed, rc, rc != FIRMWARE_CIPHER_ERR_POINT);
    if (!same_secret(secrets.proof_x, secrets.shared_x, kPointBytes))
        return fail(BuildStatus::shared_point_wrong, FIRMWARE_CIPHER_ERR_POINT, false);

    uint32_t n = plain.body_len + FIRMWARE_CIPHER_OUTPUT_SLACK;
    rc = ecies_assemble(plain.data, plain.body_len, secure_header, output, &n, rx, ry,
                        secrets.shared_x, plain.counter_base);
    // The block is L + 128 bytes; anything else would put the copies below out of place.
    if (rc != FIRMWARE_CIPHER_OK ||
        n != image_format::signed_length(plain.body_len) + FIRMWARE_CIPHER_BLOCK_OVERHEAD)
        return fail(BuildStatus::encryption_failed, rc, false);
    block_length = n;
    return {};
}

// Everything before the signature: the encryption (proven), the header's copies of R, the record
// behind the block and in the header, and the digest the signature covers. image receives the
// image file's digest up to the body's last whole 64-byte block, for build to go on from.
BuildResult ImageBuilder::prepare(const PlainFirmware &plain, const Recipient &to,
                                  const uint8_t random[32], uint8_t *output, uint8_t *secure_header,
                                  uint8_t digest[32], sha256_stream &image,
                                  uint32_t &block_length) {
    // With the scalar at hand the shared point is taken as k * R, the device's way: no public
    // point Q is needed.
    if (to.scalar != nullptr && p256_check_scalar(to.scalar) != FIRMWARE_CIPHER_OK)
        return {BuildStatus::firmware_key_invalid, FIRMWARE_CIPHER_ERR_POINT};
    uint32_t n = 0;
    BuildResult result = encrypt(plain, to, random, output, secure_header, n);
    if (result.status != BuildStatus::built) return result;
    result.engine = engine_.library;

    std::memcpy(secure_header + SH_EPHEMERAL_X, output + n - FIRMWARE_CIPHER_TRAILER_BYTES,
                2 * FIRMWARE_CIPHER_SCALAR_BYTES);
    std::memcpy(secure_header + SH_ZERO, output + n - SH_ZERO_BYTES, SH_ZERO_BYTES);
    std::memcpy(output + n, &context_->pubkey, RSA_DEVICE_PUBKEY_BYTES);
    std::memcpy(secure_header + SH_PUBKEY, &context_->pubkey, RSA_DEVICE_PUBKEY_BYTES);
    std::memset(secure_header + SH_SIGNATURE, 0, SIGNATURE_BYTES);

    // The image and the signed data start with the same ciphertext: its whole 64-byte blocks are
    // hashed once, and each message goes on from a copy.
    sha256_stream signed_data;
    sha256_stream_start(&signed_data, engine_.sha256);
    const size_t common = plain.body_len - plain.body_len % 64;
    sha256_stream_update(&signed_data, output, common);
    image = signed_data;
    sha256_stream_update(&signed_data, output + common, n + RSA_DEVICE_PUBKEY_BYTES - common);
    sha256_stream_finish(&signed_data, digest);
    block_length = n;
    return result;
}

BuildResult ImageBuilder::build(const PlainFirmware &plain, const Recipient &to,
                                const uint8_t random[32], uint8_t *output, uint8_t *secure_header,
                                Sha256 *image_sha256) {
    uint8_t digest[FIRMWARE_CIPHER_DIGEST_BYTES];
    sha256_stream image;
    uint32_t n = 0;
    BuildResult result = prepare(plain, to, random, output, secure_header, digest, image, n);
    if (result.status != BuildStatus::built) return result;

    uint8_t signature[SIGNATURE_BYTES] = {0};
    const BuildResult signed_result = sign(output, n, digest, signature);
    if (signed_result.status != BuildStatus::built) return signed_result;
    std::memcpy(secure_header + SH_SIGNATURE, signature, SIGNATURE_BYTES);
    // Checked the way a device would: the record's own n and e, as placed in the secure header,
    // over the digest just signed. mbedTLS's check: a signature libcrypto (or a token) made is so
    // checked by another library.
    rsa_device_pubkey record;
    std::memcpy(&record, secure_header + SH_PUBKEY, sizeof record);
    if (engine_.verify_digest(&record, digest, secure_header + SH_SIGNATURE) != RSA_PSS_VALID) {
        std::memset(secure_header + SH_SIGNATURE, 0, SIGNATURE_BYTES);
        result.status = BuildStatus::signature_check_failed;
        result.code = RSA_PSS_INVALID;
        return result;
    }
    finish_image_digest(image, plain, output, secure_header, image_sha256);
    return result;
}

BuildResult ImageBuilder::build_unsigned(const PlainFirmware &plain, const Recipient &to,
                                         const uint8_t random[32], uint8_t *output,
                                         uint8_t *secure_header, uint8_t digest[32],
                                         Sha256 *unsigned_sha256) {
    sha256_stream image;
    uint32_t n = 0;
    const BuildResult result = prepare(plain, to, random, output, secure_header, digest, image, n);
    finish_image_digest(image, plain, output, secure_header,
                        result.status == BuildStatus::built ? unsigned_sha256 : nullptr);
    return result;
}

std::unique_ptr<ImageBuilder> ImageBuilder::create_unsigned(const image_format::SignerKey &signer,
                                                            const firmwareCipher_engine_ops &engine,
                                                            bool show_values, std::string *why) {
    const firmwareCipher_engine_ops *checker = proof_library(engine, why);
    if (checker == nullptr) return nullptr;
    bytes::BigNumber n;
    bytes::BigNumber e;
    if (mbedtls_mpi_read_binary_le(&n.value, signer.modulus.data(), signer.modulus.size()) != 0 ||
        mbedtls_mpi_read_binary_le(&e.value, signer.exponent.data(), signer.exponent.size()) != 0) {
        note_no_memory(why);
        return nullptr;
    }
    firmwareCipher_context *context =
        firmwareCipher_init_public_on(engine.id, &n.value, &e.value, show_values ? 1 : 0);
    if (context == nullptr) return refused_by_cipher(why);
    return std::unique_ptr<ImageBuilder>(new ImageBuilder(context, nullptr, engine, *checker));
}

}  // namespace packager
