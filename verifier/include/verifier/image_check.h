// Checks a secure firmware image the way the device's loader does, and reports every check by
// name. The checker reads any bytes of any length without reading past them, so it can be given
// hostile input directly (the fuzz target and the unit tests call it that way).
//
// Secrets: the firmware key, the derived PRESENT key and the decrypted body never enter a
// report. The caller owns the firmware key and the decrypted buffer and wipes both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <image/image_format.h>
#include <image/signer_key.h>

namespace verifier {

// Every check of an image, in the order of the report. Each report holds each check exactly
// once; a check added here needs its name in check_names, or the build stops.
enum class CheckId {
    length,
    info_tag,
    marker,
    product_id,
    counter_base,
    ephemeral_point,
    key_record,
    pubkey_hash,
    signature_key,
    zero_bytes,
    decrypt,
    signature,
    length_bound,
    firmware_sha256,
    count  // the number of checks, not a check
};

constexpr size_t check_count = static_cast<size_t>(CheckId::count);

// The stable identifiers the report and its JSON show, by check_id.
constexpr std::array<const char *, check_count> check_names = {
    "length",          "info_tag",   "marker",       "product_id",      "counter_base",
    "ephemeral_point", "key_record", "pubkey_hash",  "signature_key",   "zero_bytes",
    "decrypt",         "signature",  "length_bound", "firmware_sha256",
};

constexpr const char *check_name(CheckId id) { return check_names[static_cast<size_t>(id)]; }

namespace detail {
constexpr bool same_text(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// Every check has a non-empty name that no other check has.
constexpr bool check_names_complete() {
    for (size_t i = 0; i < check_count; ++i) {
        if (check_names[i] == nullptr || check_names[i][0] == '\0') return false;
        for (size_t j = 0; j < i; ++j) {
            if (same_text(check_names[i], check_names[j])) return false;
        }
    }
    return true;
}
}  // namespace detail

static_assert(detail::check_names_complete(), "every check needs its own non-empty name");

// warn: the check found a property of the image a person should know, which does not fail it.
enum class Verdict { pass, warn, fail, skipped };

struct CheckResult {
    CheckId id;
    Verdict result;
    std::string reason;  // one sentence a person understands
    const char *name() const { return check_name(id); }
};

// Public fields of the image, shown in the report.
struct ImageFields {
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
using SignerKey = image_format::SignerKey;

// How far the firmware key that decrypted the body is known to be the image's. The format binds
// the key only through the 1 to 3 encrypted bytes of the information header that complete the
// body's last word: a wrong key gets them right, and passes the signature, once in 256, 65,536
// or 2^24. A body that is a whole number of words gives nothing; only the plain firmware's
// digest confirms the key fully.
enum class KeyConfirmation {
    none,             // the body is a whole number of words
    one_in_256,       // one encrypted header byte in the signed data
    one_in_65536,     // two
    one_in_2_24,      // three
    firmware_sha256,  // the plain firmware has the pinned SHA-256
};

// "not confirmed", "confirmed to 1 in 256", "confirmed to 1 in 65,536", "confirmed to 1 in
// 2^24", "confirmed by --firmware_sha256": the words of the decrypt check's reason and of the
// JSON report's key_confirmation.
const char *key_confirmation_text(KeyConfirmation confirmation);

struct VerifyOptions {
    const uint8_t *firmware_key = nullptr;  // 32 bytes (a P-256 scalar, little-endian) or null
    uint32_t base_addr = DEFAULT_LOAD_ADDR;
    std::optional<uint16_t> product_id;
    std::optional<std::array<uint8_t, 32>> pubkey_hash;  // expected record digest
    std::optional<SignerKey> key;
    std::optional<std::array<uint8_t, 32>> firmware_sha256;  // of the plain firmware
    // Accept an image whose signer nothing pins (neither pubkey_hash nor key): for inspection.
    bool any_signer = false;
    // A check that warns fails the image (the outcome is warned_under_strict, not accepted).
    bool strict = false;
};

struct VerifyReport {
    std::optional<ImageFields> fields;  // absent when the image cannot hold a secure header
    std::vector<CheckResult> checks;
    bool decrypted = false;   // the image buffer now holds the plain firmware
    bool any_signer = false;  // as in the options
    bool strict = false;      // as in the options
    // Set when the body was decrypted: what confirms the key it was decrypted with.
    std::optional<KeyConfirmation> key_confirmation;

    // fail: a check failed. unverified: the signature could not be checked, which proves
    // nothing about the image. unpinned: the signature verifies, but under a key nothing ties to
    // the signer (no pinned digest or key passed), and any_signer was not given. Otherwise pass,
    // or, when a check warned, pass_with_warnings, or warned_under_strict with strict (the
    // reports call it fail).
    enum class Outcome {
        pass,
        pass_with_warnings,
        fail,
        unverified,
        unpinned,
        warned_under_strict
    };
    Outcome result() const;
    bool passed() const {
        const Outcome r = result();
        return r == Outcome::pass || r == Outcome::pass_with_warnings;
    }
};

// The largest image the packager makes: the largest body and the secure header.
constexpr size_t max_image_bytes = size_t{MAX_BODY_BYTES} + SECURE_HEADER_BYTES;

// Checks the secure image held in image. The buffer is working space: the signed data is
// assembled in it and, with a firmware key, the body is decrypted in place. When the report
// says decrypted, image holds the plain firmware (body, then the information header) and has
// been shrunk to its length; otherwise its contents are unspecified. Never grows the buffer.
VerifyReport verify_image(std::vector<uint8_t> &image, const VerifyOptions &options);

// The same over read-only bytes: works on a copy that it wipes before returning.
VerifyReport verify_image_bytes(const uint8_t *bytes, size_t length, const VerifyOptions &options);

}  // namespace verifier
