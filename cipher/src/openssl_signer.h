// The OpenSSL engine's signer: a key parsed by mbedTLS, handed to libcrypto, and an RSA_ALT
// mbedTLS key whose signing calls libcrypto, so that rsa_sign_pss signs through the same seam as
// a token key.
#ifndef QUORVEX_CIPHER_OPENSSL_SIGNER_H
#define QUORVEX_CIPHER_OPENSSL_SIGNER_H

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "cipher/firmware_cipher.h"

// Weak, as kOpensslP256 (p256_internal.h): null in a program without cipher_openssl, where
// firmwareCipher_engine_available refuses the engine before any of these is called.

// libcrypto's copy of rsa (a complete private key) with a signing context set up once for
// RSASSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt); null when libcrypto refuses it or memory
// runs out. Every copy of the private values made on the way is wiped.
firmwareCipher_openssl_signer *openssl_signer_new(const mbedtls_rsa_context *rsa)
    __attribute__((weak));

// Sets up pk (as after mbedtls_pk_init) as an RSA_ALT key of 256 bytes that signs a SHA-256
// digest with signer. pk points at signer: free it first. False when out of memory.
bool openssl_signer_setup(firmwareCipher_openssl_signer *signer, mbedtls_pk_context *pk)
    __attribute__((weak));

// Frees the key (libcrypto clears its private numbers) and the signing context. Null is allowed.
void openssl_signer_free(firmwareCipher_openssl_signer *signer) __attribute__((weak));

// Keeps libcrypto's words for the oldest error in the calling thread's queue as the thread's
// library reason (firmwareCipher_library_reason), and empties the queue.
void note_libcrypto_reason();

#endif
