// A new signing key for quorvex: RSA-2048 with e = 65537, drawn from the system's random source.
#ifndef QUORVEX_KEYS_SIGNING_KEY_H
#define QUORVEX_KEYS_SIGNING_KEY_H

#include <bytes/wipe.h>

namespace keys {

// The key as PKCS#8 (RFC 5208), DER, or PEM with the trailing zero byte that quorvex needs to
// read PEM (openssl ignores it). False when the random source or mbedTLS fails.
bool new_signing_key(bool pem, bytes::WipedVector &file);

}  // namespace keys

#endif
