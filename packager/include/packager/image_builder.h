// The secure image of one device, built from inputs already loaded: encrypt the body for the
// device, put the signer's key record behind it, sign, check the signature as a device would and
// complete the secure header. No logging, no files: the callers (the packager, the batch's
// workers, the benchmarks) load the inputs, word the failures and save the image.
#ifndef QUORVEX_PACKAGER_IMAGE_BUILDER_H
#define QUORVEX_PACKAGER_IMAGE_BUILDER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <cipher/building_blocks.h>
#include <cipher/engine.h>
#include <cipher/firmware_cipher.h>
#include <image/image_format.h>
#include <image/signer_key.h>

namespace token {
class SigningKey;
}

namespace packager {

// The output buffer holds the encryption's output (it wants body + 168 bytes) and then the key
// record behind the output block (at most body + 15 + 128 bytes long): body + 952 bytes.
constexpr uint32_t kOutputSlack = SECURE_HEADER_BYTES + INFO_HEADER_BYTES;
static_assert(kOutputSlack >= FIRMWARE_CIPHER_OUTPUT_SLACK &&
                  kOutputSlack >= 15 + FIRMWARE_CIPHER_BLOCK_OVERHEAD + RSA_DEVICE_PUBKEY_BYTES,
              "the output buffer holds the output block and the key record behind it");

// A new secure image's mode (before the umask); a replaced one keeps its own.
constexpr unsigned kSecureImageMode = 0644;

// The signing key as loaded: the bytes of a key file, or a key open on a token.
struct SigningKeySource {
    const uint8_t *key_file = nullptr;
    size_t key_file_length = 0;
    token::SigningKey *token = nullptr;  // signs instead of the key file when set
};

// The plain firmware of a run, loaded and checked.
struct PlainFirmware {
    const uint8_t *data = nullptr;  // the body, then the 48-byte information header
    uint32_t body_len = 0;
    uint32_t counter_base = 0;  // the image address less the base address
};

// The device an image is for: its private scalar (the shared point taken as k * R, as the device
// takes it) or its public point (already checked to be on the curve). 32-byte little-endian.
struct Recipient {
    const uint8_t *scalar = nullptr;
    const uint8_t *x = nullptr;
    const uint8_t *y = nullptr;
    static Recipient of_scalar(const uint8_t *scalar) { return {scalar, nullptr, nullptr}; }
    static Recipient of_point(const uint8_t *x, const uint8_t *y) { return {nullptr, x, y}; }
};

enum class BuildStatus {
    built,
    firmware_key_invalid,    // the scalar is 0 or not below the group order
    encryption_failed,       // code: the engine's or the cipher library's status
    signing_failed,          // code: the signing library's error
    signature_check_failed,  // the signature made does not verify under the record
    // The second library's proof of the encryption: a point the engine made is not the one the
    // second library computes, so the device could not decrypt the image.
    ephemeral_point_wrong,  // R = d * G
    shared_point_wrong,     // the shared point (d * Q, or k * R)
    proof_failed,           // code: the second library could not compute the points
    token_unavailable,      // the token is gone for good (or refused its PIN when back): no
                            // signature will be made on it; library_reason says why
    stopped,                // the caller's stop came while the token was being tried again
};

struct BuildResult {
    BuildResult() = default;
    BuildResult(BuildStatus status_, int32_t code_ = 0) : status(status_), code(code_) {}

    BuildStatus status = BuildStatus::built;
    int32_t code = 0;
    // The library's own words for a failed multiplication or signature, when it said any.
    std::string library_reason;
    // The engine whose work failed, or whose points the proof refused, and the proof's library.
    const char *engine = "";
    const char *checker = "";
};

// The library's own words for a failed build, after the library's name ("mbedTLS: ..."), or empty
// when it said none. Each tool words the status itself.
std::string build_failure_details(const BuildResult &result);

// True for a failure of the engine's libraries (a multiplication, the signature or its check, a
// point the proof refused), not of the row's own inputs: a run that sees several in a row stops.
bool is_engine_failure(const BuildResult &result);

using Sha256 = std::array<uint8_t, 32>;

// The proof: every point an image is encrypted with is computed again by a second library
// (Nettle), independent of the engine that made it, before the image is encrypted: R from the
// ephemeral scalar, and the shared point, d * Q for a device's public point or k * R, the device's
// own way, for its scalar. An engine that returns a wrong point (a carry bug, a fault) so fails
// the image instead of shipping one the device cannot decrypt. The signature is checked by
// mbedTLS, as the device checks it, against the record placed in the header.
class ImageBuilder {
  public:
    // Parses the key (or builds the record of a token key) once, for every image this builder
    // makes, on the run's engine (firmwareCipher_engine_ops_of), which does every image's P-256
    // work and signs a key file; show_values prints the record's "const n" and "hash:" lines as
    // firmwareCipher_init does. Null when the cipher library refuses the key, or when the engine
    // cannot sign a key file or is the proof's own library; why, when given, then says which (the
    // cipher library's reason for a refused key). A token key must outlive the builder.
    static std::unique_ptr<ImageBuilder> create(const SigningKeySource &key,
                                                const firmwareCipher_engine_ops &engine,
                                                bool show_values, std::string *why = nullptr);
    ~ImageBuilder();
    ImageBuilder(const ImageBuilder &) = delete;
    ImageBuilder &operator=(const ImageBuilder &) = delete;

    // One image. output: plain.body_len + kOutputSlack bytes, receiving the ciphertext (the image
    // takes its first body_len bytes), the rest of the output block and the record behind it.
    // secure_header: 904 bytes whose first 56 (information header, marker, fixed value, product
    // id) the caller has set; the rest is written here. random: the ephemeral scalar.
    // On failure the secure header's signature is not set and the image must not be saved.
    // image_sha256, when given, receives the SHA-256 of the image file (the body's ciphertext,
    // then the secure header), taken in the same pass over the body as the signed data's.
    BuildResult build(const PlainFirmware &plain, const Recipient &to, const uint8_t random[32],
                      uint8_t *output, uint8_t *secure_header, Sha256 *image_sha256 = nullptr);

    // A builder for a signer elsewhere (two-step signing), from the signer's public key alone:
    // build_unsigned only (build fails to sign). Null when the record cannot hold the key (why,
    // when given, says so).
    static std::unique_ptr<ImageBuilder> create_unsigned(const image_format::SignerKey &signer,
                                                         const firmwareCipher_engine_ops &engine,
                                                         bool show_values,
                                                         std::string *why = nullptr);

    // The image without its signature: everything build does before it (the encryption, proven
    // by the second library, then wiped with the ephemeral scalar by the caller; the record in
    // the header), its signature field zero, and digest, the SHA-256 that RSA-PSS-SHA-256 signs.
    // unsigned_sha256, when given, receives the SHA-256 of the image as it stands unsigned
    // (ciphertext, then the header with its zero signature), taken in the same pass.
    BuildResult build_unsigned(const PlainFirmware &plain, const Recipient &to,
                               const uint8_t random[32], uint8_t *output, uint8_t *secure_header,
                               uint8_t digest[32], Sha256 *unsigned_sha256 = nullptr);

    // SHA-256 of the signer's 520-byte key record (the pin "hash:" shows).
    const uint8_t *record_sha256() const;

    // Asked while a token is tried again after a failure: true ends the wait (BuildStatus
    // stopped).
    void set_stopping(std::function<bool()> stopping) { stopping_ = std::move(stopping); }

  private:
    ImageBuilder(firmwareCipher_context *context, token::SigningKey *token,
                 const firmwareCipher_engine_ops &engine, const firmwareCipher_engine_ops &checker);
    BuildResult encrypt(const PlainFirmware &plain, const Recipient &to, const uint8_t random[32],
                        uint8_t *output, uint8_t *secure_header, uint32_t &block_length);
    BuildResult prepare(const PlainFirmware &plain, const Recipient &to, const uint8_t random[32],
                        uint8_t *output, uint8_t *secure_header, uint8_t digest[32],
                        sha256_stream &image, uint32_t &block_length);
    BuildResult sign(const uint8_t *signed_data, uint32_t block_length, const uint8_t digest[32],
                     uint8_t *signature);

    firmwareCipher_context *context_;
    token::SigningKey *token_;
    const firmwareCipher_engine_ops &engine_;
    const firmwareCipher_engine_ops &checker_;
    std::function<bool()> stopping_;
};

}  // namespace packager

#endif
