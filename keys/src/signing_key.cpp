/*
 * Generates an RSA key with mbedTLS and returns it as PKCS#8, in DER or PEM. The key is written
 * and wrapped at the end of one fixed buffer, and the result is cut out from there. The buffers
 * declared here for the private key are WipedVectors.
 */
#include "keys/signing_key.h"

#include <mbedtls/rsa.h>

#include <entropy/random_source.h>

#include "keys/key_forms.h"

namespace keys {

namespace {

constexpr unsigned kModulusBits = 2048;
constexpr int kPublicExponent = 65537;
constexpr size_t kDerRoom = 4096;

}  // namespace

bool new_signing_key(bool pem, bytes::WipedVector &file) {
    PkContext key;
    if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
        mbedtls_rsa_gen_key(mbedtls_pk_rsa(*key.get()), entropy::mbedtls_random, nullptr,
                            kModulusBits, kPublicExponent) != 0)
        return false;
    bytes::WipedVector der;
    der.bytes.assign(kDerRoom, 0);
    unsigned char *end = der.bytes.data() + der.bytes.size();
    // mbedTLS writes RSA keys as PKCS#1; PKCS#8 is the form openssl writes by default.
    int length = mbedtls_pk_write_key_der(key.get(), der.bytes.data(), der.bytes.size());
    // An error from the writer is negative: it skips the wrapping and is caught by the test below.
    if (length > 0)
        length = wrap_pkcs8(der.bytes.data(), end, static_cast<size_t>(length), MBEDTLS_PK_RSA);
    if (length <= 0) return false;
    // mbedTLS writes DER backwards from the buffer's end, so a result of 1218 bytes starts at
    // offset 4096 - 1218 = 2878.
    const unsigned char *start = end - length;
    if (pem) return pem_of(start, static_cast<size_t>(length), "PRIVATE KEY", file);
    file.bytes.assign(start, static_cast<const unsigned char *>(end));
    return true;
}

}  // namespace keys
