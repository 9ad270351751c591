// The signer's RSA public key as the image's key record takes it, read from a key file: what
// quorvex-verify compares an image's record with and what quorvex-batch prepares unsigned images
// for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image_format {

// n and e, little-endian (leading zero bytes carry no meaning).
struct SignerKey {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
};

// The modulus and exponent of an RSA key file: a private or a public key, DER or PEM (the
// zero byte that mbedTLS wants behind PEM text is added when it is missing). Unencrypted only.
// False with the reason, which names no path and holds nothing of the file.
bool signer_key_from_file(const std::vector<uint8_t> &file, SignerKey &key, std::string &error);

}  // namespace image_format
