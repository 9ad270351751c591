// The key forms openssl reads and writes, through mbedTLS's pk module: parsing any key file, the
// P-256 firmware key as an EC private key (SEC1 or PKCS#8, DER or PEM), its public point as the
// manifest takes it or as a SubjectPublicKeyInfo, and PKCS#8 around a key mbedTLS writes in its
// own (traditional) form. Nothing here prints; secrets are wiped before any buffer is freed.
#ifndef QUORVEX_KEYS_KEY_FORMS_H
#define QUORVEX_KEYS_KEY_FORMS_H

#include <string>

#include <mbedtls/pk.h>

#include "keys/key_files.h"

namespace keys {

// mbedtls_pk_context that frees itself.
class PkContext {
  public:
    PkContext() { mbedtls_pk_init(&pk_); }
    ~PkContext() { mbedtls_pk_free(&pk_); }
    PkContext(const PkContext &) = delete;
    PkContext &operator=(const PkContext &) = delete;
    mbedtls_pk_context *get() { return &pk_; }

  private:
    mbedtls_pk_context pk_;
};

// The key file parsed as every tool parses one (image_format::parse_key_file), and the key of
// this type (MBEDTLS_PK_RSA, MBEDTLS_PK_ECKEY): else kKeyRefused with
// what the file holds instead in error.
int parse_key_of_type(const bytes::WipedVector &file, bool allow_public, mbedtls_pk_type_t type,
                      PkContext &key, std::string &error);

// The firmware key inside an openssl P-256 private key file. kKeyRefused for a file that is no
// EC private key, a key on another curve or with its curve's parameters spelled out (openssl's
// -param_enc explicit, which mbedTLS does not read), or one whose public point, in any SEC1 form,
// does not belong to it.
int scalar_from_ec_key(const bytes::WipedVector &file, Scalar &scalar, std::string &error);

// The firmware key as an EC private key with its curve and public point: SEC1 (RFC 5915) or
// PKCS#8, DER or PEM. False when mbedTLS cannot build it (out of memory).
bool ec_key_file(const Scalar &scalar, bool pkcs8, bool pem, bytes::WipedVector &file);

// The public point of the firmware key, SEC1 uncompressed (04, X, Y) in lower-case hexadecimal,
// as the batch manifest's public_key column takes it.
bool public_point_hex(const Scalar &scalar, std::string &hex);

// The same point as a PEM SubjectPublicKeyInfo ("BEGIN PUBLIC KEY").
bool public_point_pem(const Scalar &scalar, std::string &pem);

// Wraps the DER private key that ends at end (length bytes) into PKCS#8 (RFC 5208) in place,
// writing backwards from end - length toward start; the algorithm is the key's own (RSA, or
// EC on P-256). Returns the PKCS#8 length, or a negative mbedTLS error.
int wrap_pkcs8(unsigned char *start, unsigned char *end, size_t length, mbedtls_pk_type_t type);

// der (length bytes) as PEM between the labels for label ("PRIVATE KEY", "EC PRIVATE KEY"),
// with the trailing zero byte that mbedTLS, and so quorvex, needs to read PEM.
bool pem_of(const unsigned char *der, size_t length, const char *label, bytes::WipedVector &pem);

}  // namespace keys

#endif
