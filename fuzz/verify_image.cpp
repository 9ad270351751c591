// The image checker over arbitrary image bytes, once without and once with the firmware key.
// It must never read past the bytes, crash or leak; its report must be consistent with the
// input's length, and with a key it may shrink its buffer only to the plain firmware.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <verifier/image_check.h>

#include "fuzz_support.h"

namespace {

void check(bool condition, const char *what) {
    if (!condition) fuzz_support::fail("verify_image", what);
}

// The firmware key of the seed images: bytes 1 to 32, little-endian.
const uint8_t kFirmwareKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void check_report(const verifier::VerifyReport &report, size_t size) {
    if (size < SECURE_HEADER_BYTES) check(!report.fields, "fields of an image without a header");
    if (report.fields) {
        check(report.fields->body_len == size - SECURE_HEADER_BYTES, "wrong body length");
    }
    check(report.checks.size() == verifier::check_count, "not every check reported once");
    bool any_failed = false;
    bool signature_verified = false;
    for (size_t i = 0; i < report.checks.size(); ++i) {
        const auto &result = report.checks[i];
        check(result.id == static_cast<verifier::CheckId>(i), "a check out of its place");
        any_failed = any_failed || result.result == verifier::Verdict::fail;
        signature_verified = signature_verified || (result.id == verifier::CheckId::signature &&
                                                    result.result == verifier::Verdict::pass);
    }
    // Accepted only with no failed check and a verified signature; no pin is given here, so
    // only with any_signer.
    check(report.passed() == (!any_failed && signature_verified && report.any_signer),
          "passed() disagrees with the checks");
    check((report.result() == verifier::VerifyReport::Outcome::unverified) ==
              (!any_failed && !signature_verified),
          "result() disagrees with the checks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_report(verifier::verify_image_bytes(data, size, verifier::VerifyOptions{}), size);

    verifier::VerifyOptions options;
    options.firmware_key = kFirmwareKey;
    options.product_id = 0x1234;
    options.any_signer = true;
    std::vector<uint8_t> image(data, data + size);
    const verifier::VerifyReport report = verifier::verify_image(image, options);
    check_report(report, size);
    check(image.size() <= size, "the buffer grew");
    if (report.decrypted) {
        check(report.fields && image.size() == report.fields->body_len + INFO_HEADER_BYTES,
              "decrypted buffer is not the plain firmware");
    }
    return 0;
}
