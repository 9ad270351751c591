// A fleet device's image checked as its loader checks it, by the verifier: decrypted with the
// device's key to the fleet's firmware, under whichever signer made it.
#pragma once

#include <algorithm>
#include <array>
#include <string>

#include <verifier/image_check.h>

#include "fleet.h"

namespace fleet {

inline verifier::VerifyReport verify_device_image(const Fleet &fleet, const Device &device) {
    const Bytes image = tool_runner::read_file(fleet.file("out/" + device.name + ".bin"));
    verifier::VerifyOptions verify;
    verify.firmware_key = device.scalar.data();
    verify.product_id = kProductId;
    std::array<uint8_t, 32> digest{};
    std::copy(fleet.firmware_sha256.begin(), fleet.firmware_sha256.end(), digest.begin());
    verify.firmware_sha256 = digest;
    verify.any_signer = true;
    return verifier::verify_image_bytes(image.data(), image.size(), verify);
}

}  // namespace fleet
