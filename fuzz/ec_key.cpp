// quorvex-keys import-ec's reading of an outside EC key file (mbedTLS's parser and the walk that
// finds the public point as written): whatever the bytes, an accepted file gives a P-256 private
// scalar and no error text, and a refused one an error text and no scalar left behind.
#include <keys/exit_codes.h>
#include <keys/key_forms.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <cipher/building_blocks.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bytes::WipedVector file;
    file.assign(data, size);
    keys::Scalar scalar;
    std::string error;
    const int code = keys::scalar_from_ec_key(file, scalar, error);
    if (code == keys::kDone) {
        if (!error.empty()) fuzz_support::fail("ec_key", "an accepted key with an error text");
        if (p256_check_scalar(scalar.bytes) != FIRMWARE_CIPHER_OK)
            fuzz_support::fail("ec_key", "accepted a value that is no P-256 private scalar");
        return 0;
    }
    if (code != keys::kKeyRefused) fuzz_support::fail("ec_key", "a refusal of another kind");
    if (error.empty()) fuzz_support::fail("ec_key", "a refusal without a reason");
    for (const uint8_t byte : scalar.bytes)
        if (byte != 0) fuzz_support::fail("ec_key", "a refused key's value left behind");
    return 0;
}
