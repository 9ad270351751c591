// The device's loader over arbitrary image bytes, against the tools' verifier: with the record
// in the bytes pinned and the product id they carry, both must decide alike (the loader also
// refuses a body that would wrap the address space, the verifier an image below the base
// address) and, where both accept, decrypt to the same body. The loader must never read past the
// bytes, and leaves its context wiped.
#include <loader/loader.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <mbedtls/sha256.h>

#include <verifier/image_check.h>

#include "fuzz_support.h"

namespace {

void check(bool condition, const char *what) {
    if (!condition) fuzz_support::fail("loader_image", what);
}

// The firmware key of the seed images (as verify_image's): bytes 1 to 32, little-endian.
const uint8_t kFirmwareKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

uint32_t load32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 0xFFFFFFFFu) return 0;
    const uint8_t *header = size >= SECURE_HEADER_BYTES ? data + size - SECURE_HEADER_BYTES : data;
    std::array<uint8_t, 32> pin{};
    uint16_t product_id = 0;
    if (size >= SECURE_HEADER_BYTES) {
        mbedtls_sha256_ret(header + SH_PUBKEY, RSA_DEVICE_PUBKEY_BYTES, pin.data(), 0);
        product_id = static_cast<uint16_t>(header[SH_PRODUCT_ID] | header[SH_PRODUCT_ID + 1] << 8);
    }
    loader_config config{};
    config.firmware_key = kFirmwareKey;
    config.record_sha256 = pin.data();
    config.product_id = product_id;
    config.base_addr = DEFAULT_LOAD_ADDR;
    config.slot_bytes = 0xFFFFFFFFu;
    loader_context ctx;
    loader_image_info info{};
    std::vector<uint8_t> plain(size);
    const loader_status status =
        loader_load(&ctx, &config, data, static_cast<uint32_t>(size), plain.data(), &info);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx);
    check(std::all_of(bytes, bytes + sizeof ctx, [](uint8_t b) { return b == 0; }),
          "the context is not wiped");

    verifier::VerifyOptions options;
    options.firmware_key = kFirmwareKey;
    options.product_id = product_id;
    options.pubkey_hash = pin;
    std::vector<uint8_t> image(data, data + size);
    const verifier::VerifyReport report = verifier::verify_image(image, options);
    // The verifier refuses an image_addr below the base address, which a slot of the whole
    // address space allows.
    if (size >= SECURE_HEADER_BYTES && load32(header + INFO_IMAGE_ADDR) < DEFAULT_LOAD_ADDR) {
        check(!report.passed(), "an image below the base address passed the verifier");
        return 0;
    }
    if (report.passed() && size > SECURE_HEADER_BYTES) {
        const uint64_t body_len = size - SECURE_HEADER_BYTES;
        const uint32_t counter_base = load32(header + INFO_IMAGE_ADDR) - DEFAULT_LOAD_ADDR;
        if (counter_base + body_len > 0xFFFFFFFFu) {
            check(status == LOADER_ERR_PLACEMENT, "a wrapping body not refused for its place");
            return 0;
        }
    }
    check((status == LOADER_OK) == report.passed(), "the loader and the verifier disagree");
    if (status == LOADER_OK) {
        check(info.body_len == size - SECURE_HEADER_BYTES, "the body's length");
        check(report.decrypted &&
                  std::equal(image.begin(), image.begin() + info.body_len, plain.begin()),
              "the loader and the verifier decrypt to different bodies");
    }
    return 0;
}
