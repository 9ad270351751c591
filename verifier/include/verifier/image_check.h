// Checks a secure firmware image the way the device's loader does, and reports every check by
// name. The checker reads any bytes of any length without reading past them, so it can be given
// hostile input directly (the fuzz target and the unit tests call it that way).
//
// Secrets: the firmware key, the derived PRESENT key and the decrypted body never enter a
// report. The caller owns the firmware key and the decrypted buffer and wipes both.
#pragma once

#include <image/image_format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace verifier {

enum class verdict { pass, fail, skipped };

struct check_result {
    std::string name;  // stable identifier, e.g. "signature"
    verdict result;
    std::string reason;  // one sentence a person understands
};

// Public fields of the image, shown in the report.
struct image_fields {
    uint32_t body_len = 0;
    uint32_t image_addr = 0;
    uint32_t base_addr = 0;     // the option's value, shown beside the counter base
    uint32_t counter_base = 0;  // image_addr - base_addr mod 2^32
    uint16_t product_id = 0;
    std::array<uint8_t, 32> ephemeral_x{};  // as stored: little-endian
    std::array<uint8_t, 32> ephemeral_y{};
    size_t modulus_bits = 0;
    uint32_t exponent = 0;                    // the record's four exponent bytes as stored
    std::array<uint8_t, 32> record_digest{};  // SHA-256 of the 520-byte key record
};

// An RSA public key to compare with the image's record; both integers little-endian, any
// length (leading zero bytes are ignored).
struct signer_key {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
};

struct verify_options {
    const uint8_t *firmware_key = nullptr;  // 32 bytes (a P-256 scalar, little-endian) or null
    uint32_t base_addr = DEFAULT_LOAD_ADDR;
    std::optional<uint16_t> product_id;
    std::optional<std::array<uint8_t, 32>> pubkey_hash;  // expected record digest
    std::optional<signer_key> key;
};

struct verify_report {
    std::optional<image_fields> fields;  // absent when the image cannot hold a secure header
    std::vector<check_result> checks;
    bool decrypted = false;  // the image buffer now holds the plain firmware

    // pass: no check failed and the signature verified; unverified: no check failed but the
    // signature could not be checked, which proves nothing about the image; fail otherwise.
    enum class outcome { pass, fail, unverified };
    outcome result() const;
    bool passed() const { return result() == outcome::pass; }
};

// The largest image the packager makes: the largest body and the secure header.
constexpr size_t max_image_bytes = size_t{MAX_BODY_BYTES} + SECURE_HEADER_BYTES;

// Checks the secure image held in image. The buffer is working space: the signed data is
// assembled in it and, with a firmware key, the body is decrypted in place. When the report
// says decrypted, image holds the plain firmware (body, then the information header) and has
// been shrunk to its length; otherwise its contents are unspecified. Never grows the buffer.
verify_report verify_image(std::vector<uint8_t> &image, const verify_options &options);

// The same over read-only bytes: works on a copy that it wipes before returning.
verify_report verify_image_bytes(const uint8_t *bytes, size_t length,
                                 const verify_options &options);

}  // namespace verifier
