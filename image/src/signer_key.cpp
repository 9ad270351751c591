#include "image/signer_key.h"

#include <fileio/file_io.h>

#include <algorithm>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <bytes/big_number.h>
#include <bytes/wipe.h>

namespace image_format {
namespace {

std::vector<uint8_t> little_endian(const mbedtls_mpi &value) {
    std::vector<uint8_t> bytes(mbedtls_mpi_size(&value));
    if (mbedtls_mpi_write_binary_le(&value, bytes.data(), bytes.size()) != 0) bytes.clear();
    return bytes;
}

// One form of the file: a private key, else (allow_public) a public key; key reset after a try
// that failed.
bool parse_form(mbedtls_pk_context &key, const uint8_t *data, size_t length, bool allow_public) {
    if (mbedtls_pk_parse_key(&key, data, length, nullptr, 0) == 0) return true;
    mbedtls_pk_free(&key);
    mbedtls_pk_init(&key);
    if (allow_public && mbedtls_pk_parse_public_key(&key, data, length) == 0) return true;
    mbedtls_pk_free(&key);
    mbedtls_pk_init(&key);
    return false;
}

}  // namespace

bool parse_key_file(const std::vector<uint8_t> &file, bool allow_public, mbedtls_pk_context &key) {
    if (!file.empty() && parse_form(key, file.data(), file.size(), allow_public)) return true;
    if (!file.empty() && file.back() == 0) return false;
    // PEM text reaches mbedTLS only with its terminating zero byte. Sized once, so that no
    // reallocation leaves an unwiped copy of the key behind.
    std::vector<uint8_t> text(file.size() + 1, 0);
    std::copy(file.begin(), file.end(), text.begin());
    const bool parsed = parse_form(key, text.data(), text.size(), allow_public);
    bytes::wipe(text);
    return parsed;
}

bool signer_key_from_file(const std::vector<uint8_t> &file, SignerKey &key, std::string &error) {
    mbedtls_pk_context ctx;
    mbedtls_pk_init(&ctx);
    const bool parsed = parse_key_file(file, true, ctx);
    bool ok = false;
    if (!parsed) {
        error = "no unencrypted RSA key in DER or PEM form";
    } else if (mbedtls_pk_get_type(&ctx) != MBEDTLS_PK_RSA) {
        error = "not an RSA key";
    } else {
        bytes::BigNumber n;
        bytes::BigNumber e;
        if (mbedtls_rsa_export(mbedtls_pk_rsa(ctx), &n.value, nullptr, nullptr, nullptr,
                               &e.value) == 0) {
            key.modulus = little_endian(n.value);
            key.exponent = little_endian(e.value);
            ok = !key.modulus.empty() && !key.exponent.empty();
        }
        if (!ok) error = "its modulus and exponent cannot be read";
    }
    mbedtls_pk_free(&ctx);
    return ok;
}

bool read_key_file(const std::string &what, const std::string &path, bytes::WipedVector &contents,
                   std::string &error) {
    contents.clear();
    // One byte past the limit tells a file that is too large; the reader wipes what it read
    // on a failure, and the vector is sized once, so that no copy of the key stays behind.
    const fileio::ReadResult read = fileio::read_file(path, kKeyFileLimit + 1, contents.bytes);
    if (read.status == fileio::ReadStatus::read && read.size <= kKeyFileLimit) return true;
    contents.clear();
    error = fileio::read_failure(what, path, read, kKeyFileLimit);
    return false;
}

bool signer_key_from_path(const std::string &what, const std::string &path, SignerKey &key,
                          std::string &error) {
    bytes::WipedVector file;
    if (!read_key_file(what, path, file, error)) return false;
    if (signer_key_from_file(file.bytes, key, error)) return true;
    error = what + " " + fileio::shown_path(path) + ": " + error;
    return false;
}

SignerKey signer_key_from_big_endian(const std::vector<uint8_t> &modulus,
                                     const std::vector<uint8_t> &exponent) {
    return {{modulus.rbegin(), modulus.rend()}, {exponent.rbegin(), exponent.rend()}};
}

}  // namespace image_format
