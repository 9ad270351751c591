// The signer's RSA public key as the image's key record takes it, read from a key file: what
// quorvex-verify compares an image's record with and what quorvex-batch prepares unsigned images
// for.
#ifndef QUORVEX_IMAGE_SIGNER_KEY_H
#define QUORVEX_IMAGE_SIGNER_KEY_H

#include <cstdint>
#include <string>
#include <vector>

#include <mbedtls/pk.h>

#include <bytes/wipe.h>

namespace image_format {

// Far above any RSA-2048 key file, in any form: a larger file is no key.
constexpr uint64_t kKeyFileLimit = 64 * 1024;

// Reads a key file whole into contents (wiped on every path: the bytes are secret); false with
// the reason, naming the file as what ("the signature key"), in fileio::read_failure's words.
bool read_key_file(const std::string &what, const std::string &path, bytes::WipedVector &contents,
                   std::string &error);

// The one parser of key files for every tool: a private key in any form mbedTLS reads (PKCS#1,
// SEC1, PKCS#8), or a public key (SubjectPublicKeyInfo, PKCS#1) too when allow_public; DER, or PEM
// with or without the trailing zero byte mbedTLS wants (openssl writes none). Unencrypted only.
// key must be freshly initialised; it is left initialised and empty when false.
bool parse_key_file(const std::vector<uint8_t> &file, bool allow_public, mbedtls_pk_context &key);

// n and e, little-endian (leading zero bytes carry no meaning).
struct SignerKey {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
};

// The modulus and exponent of an RSA key file: a private or a public key, DER or PEM (the
// zero byte that mbedTLS wants behind PEM text is added when it is missing). Unencrypted only.
// False with the reason, which names no path and holds nothing of the file.
bool signer_key_from_file(const std::vector<uint8_t> &file, SignerKey &key, std::string &error);

// read_key_file, then signer_key_from_file: the signer's key from the file at path; false with
// the reason, which names the file.
bool signer_key_from_path(const std::string &what, const std::string &path, SignerKey &key,
                          std::string &error);

// The key from its modulus and exponent as a token gives them, most significant byte first.
SignerKey signer_key_from_big_endian(const std::vector<uint8_t> &modulus,
                                     const std::vector<uint8_t> &exponent);

}  // namespace image_format

#endif
