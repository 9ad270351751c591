// The cipher context: parses the signing key, switches it to RSA-PSS (or hands it to libcrypto
// for the OpenSSL engine) and builds the device record of its public half, with the record's
// digest.
#include <cstdio>
#include <cstdlib>

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <bytes/byte_order.h>
#include <bytes/wipe.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "openssl_signer.h"
#include "p256_internal.h"
#include "rsa_montgomery_params_quiet.h"

static_assert(sizeof(rsa_device_pubkey) == RSA_DEVICE_PUBKEY_BYTES,
              "the device record is written to the image byte for byte");

namespace {

// The record keeps three exponent bytes.
constexpr size_t kExponentBitsKept = 24;
constexpr size_t kExponentBytesKept = kExponentBitsKept / 8;

void release(firmwareCipher_context *context) {
    mbedtls_pk_free(&context->sign_key);  // first: an RSA_ALT key points at the signer
    if (context->openssl_signer != nullptr) openssl_signer_free(context->openssl_signer);
    bytes::wipe(context, sizeof *context);
    std::free(context);
}

// n and e into the record; false when the modulus is not 256 bytes or the exponent does not fit
// three bytes.
bool fill_modulus_and_exponent(const mbedtls_mpi *n, const mbedtls_mpi *e,
                               rsa_device_pubkey *record) {
    return mbedtls_mpi_size(n) == RSA_DEVICE_MODULUS_BYTES &&
           mbedtls_mpi_bitlen(e) <= kExponentBitsKept && mbedtls_mpi_cmp_int(e, 0) > 0 &&
           mbedtls_mpi_write_binary_le(n, record->n, sizeof record->n) == 0 &&
           mbedtls_mpi_write_binary_le(e, record->e, kExponentBytesKept) == 0;
}

void print_digest(const uint8_t digest[FIRMWARE_CIPHER_DIGEST_BYTES]) {
    std::printf("hash:\n");
    for (int i = 0; i < FIRMWARE_CIPHER_DIGEST_BYTES; ++i) std::printf("%02x", digest[i]);
    std::printf("\n");
    // Keep the order of these lines with the caller's own console output.
    std::fflush(stdout);
}

}  // namespace

namespace {

// Why the record cannot hold a key, for firmwareCipher_library_reason: a key of another size is
// the common mistake, so its size is named.
void note_key_misfit(const mbedtls_mpi *n) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the key is not RSA-2048 with a public exponent below 2^24 (its modulus has %zu "
                  "bits)",
                  n != nullptr ? mbedtls_mpi_bitlen(n) : static_cast<size_t>(0));
    note_library_reason(text);
}

bool known_engine(firmwareCipher_engine engine) {
    return firmwareCipher_engine_available(engine) == 1;
}

firmwareCipher_context *new_context(firmwareCipher_engine engine) {
    auto *context =
        static_cast<firmwareCipher_context *>(std::calloc(1, sizeof(firmwareCipher_context)));
    if (context == nullptr) {
        std::printf("malloc faild.\n");
        std::fflush(stdout);
        return nullptr;
    }
    mbedtls_pk_init(&context->sign_key);
    context->engine = engine;
    return context;
}

// The parsed key handed to libcrypto, and sign_key replaced by the RSA_ALT key that calls it;
// mbedTLS's copy is freed (its numbers zeroed). False when libcrypto refuses it.
bool hand_to_libcrypto(firmwareCipher_context *context) {
    context->openssl_signer = openssl_signer_new(mbedtls_pk_rsa(context->sign_key));
    if (context->openssl_signer == nullptr) return false;
    mbedtls_pk_free(&context->sign_key);
    mbedtls_pk_init(&context->sign_key);
    return openssl_signer_setup(context->openssl_signer, &context->sign_key);
}

// The record of n and e with its Montgomery values, and its digest; printed when print is set.
// False when the record cannot hold the key.
bool build_record(const mbedtls_mpi *n, const mbedtls_mpi *e, bool print, rsa_device_pubkey *record,
                  uint8_t digest[FIRMWARE_CIPHER_DIGEST_BYTES]) {
    *record = rsa_device_pubkey{};
    if (!fill_modulus_and_exponent(n, e, record)) {
        note_key_misfit(n);
        return false;
    }
    // Workers that set up their contexts at the same time print their lines as whole blocks.
    flockfile(stdout);
    uint32_t n0_inv = 0;
    if (print) {
        rsa_montgomery_params(record->n, &n0_inv, record->rr);
    } else {
        rsa_montgomery_params_quiet(record->n, &n0_inv, record->rr);
    }
    bytes::store_u32(record->n0_inv, n0_inv);

    sha256_digest(reinterpret_cast<const uint8_t *>(record), sizeof *record, digest);
    if (print) print_digest(digest);
    funlockfile(stdout);
    return true;
}

// The context's record and digest; NULL (context released) when the record cannot hold the key.
firmwareCipher_context *add_record_or_release(firmwareCipher_context *context, const mbedtls_mpi *n,
                                              const mbedtls_mpi *e, bool print) {
    if (!build_record(n, e, print, &context->pubkey, context->pubkey_digest)) {
        release(context);
        return nullptr;
    }
    return context;
}

}  // namespace

namespace {

firmwareCipher_context *init_from_file(firmwareCipher_engine engine, const uint8_t *key,
                                       size_t key_length, bool print) {
    note_library_reason("");
    if (!known_engine(engine)) return nullptr;
    firmwareCipher_context *context = new_context(engine);
    if (context == nullptr) return nullptr;
    const int parsed = key == nullptr || key_length == 0
                           ? MBEDTLS_ERR_PK_KEY_INVALID_FORMAT
                           : mbedtls_pk_parse_key(&context->sign_key, key, key_length, nullptr, 0);
    if (parsed != 0 || mbedtls_pk_get_type(&context->sign_key) != MBEDTLS_PK_RSA) {
        // mbedTLS's words name the kind of error, never the key's bytes.
        if (parsed != 0) {
            note_mbedtls_reason(parsed);
        } else {
            note_library_reason("the key is not an RSA key");
        }
        release(context);
        return nullptr;
    }
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(context->sign_key);
    mbedtls_mpi n;
    mbedtls_mpi e;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    if (mbedtls_rsa_export(rsa, &n, nullptr, nullptr, nullptr, &e) == 0) {
        mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
        context = add_record_or_release(context, &n, &e, print);
        if (context != nullptr && engine == FIRMWARE_CIPHER_ENGINE_OPENSSL &&
            !hand_to_libcrypto(context)) {
            release(context);
            context = nullptr;
        }
    } else {
        release(context);
        context = nullptr;
    }
    mbedtls_mpi_free(&e);
    mbedtls_mpi_free(&n);
    return context;
}

}  // namespace

extern "C" int firmwareCipher_key_fits(const mbedtls_mpi *n, const mbedtls_mpi *e) {
    rsa_device_pubkey record;
    const bool fits = n != nullptr && e != nullptr && fill_modulus_and_exponent(n, e, &record);
    return fits ? 1 : 0;
}

namespace {

firmwareCipher_context *init_with_key(firmwareCipher_engine engine, mbedtls_pk_context *key,
                                      const mbedtls_mpi *n, const mbedtls_mpi *e, bool print) {
    note_library_reason("");
    if (!known_engine(engine) || key == nullptr || n == nullptr || e == nullptr) return nullptr;
    const mbedtls_pk_type_t type = mbedtls_pk_get_type(key);
    if (type != MBEDTLS_PK_RSA && type != MBEDTLS_PK_RSA_ALT) {
        note_library_reason("the key is not an RSA key");
        return nullptr;
    }
    if (mbedtls_pk_get_len(key) != RSA_DEVICE_MODULUS_BYTES || !firmwareCipher_key_fits(n, e)) {
        note_key_misfit(n);
        return nullptr;
    }
    firmwareCipher_context *context = new_context(engine);
    if (context == nullptr) return nullptr;
    // A pk context is a type and a pointer to what it owns: moving the struct moves the key.
    context->sign_key = *key;
    mbedtls_pk_init(key);
    return add_record_or_release(context, n, e, print);
}

}  // namespace

extern "C" firmwareCipher_context *firmwareCipher_init_on(firmwareCipher_engine engine,
                                                          const uint8_t *key, size_t key_length,
                                                          int print_values) {
    return init_from_file(engine, key, key_length, print_values != 0);
}

extern "C" firmwareCipher_context *firmwareCipher_init(const uint8_t *key, size_t key_length) {
    return init_from_file(FIRMWARE_CIPHER_ENGINE_MBEDTLS, key, key_length, true);
}

extern "C" firmwareCipher_context *firmwareCipher_init_quiet(const uint8_t *key,
                                                             size_t key_length) {
    return init_from_file(FIRMWARE_CIPHER_ENGINE_MBEDTLS, key, key_length, false);
}

extern "C" firmwareCipher_context *firmwareCipher_init_with_key_on(firmwareCipher_engine engine,
                                                                   mbedtls_pk_context *key,
                                                                   const mbedtls_mpi *n,
                                                                   const mbedtls_mpi *e,
                                                                   int print_values) {
    return init_with_key(engine, key, n, e, print_values != 0);
}

extern "C" firmwareCipher_context *firmwareCipher_init_with_key(mbedtls_pk_context *key,
                                                                const mbedtls_mpi *n,
                                                                const mbedtls_mpi *e) {
    return init_with_key(FIRMWARE_CIPHER_ENGINE_MBEDTLS, key, n, e, true);
}

extern "C" firmwareCipher_context *firmwareCipher_init_with_key_quiet(mbedtls_pk_context *key,
                                                                      const mbedtls_mpi *n,
                                                                      const mbedtls_mpi *e) {
    return init_with_key(FIRMWARE_CIPHER_ENGINE_MBEDTLS, key, n, e, false);
}

extern "C" firmwareCipher_context *firmwareCipher_init_public_on(firmwareCipher_engine engine,
                                                                 const mbedtls_mpi *n,
                                                                 const mbedtls_mpi *e,
                                                                 int print_values) {
    note_library_reason("");
    if (!known_engine(engine) || n == nullptr || e == nullptr) return nullptr;
    if (!firmwareCipher_key_fits(n, e)) {
        note_key_misfit(n);
        return nullptr;
    }
    firmwareCipher_context *context = new_context(engine);
    if (context == nullptr) return nullptr;
    // sign_key stays as mbedtls_pk_init left it: mbedtls_pk_sign refuses it.
    return add_record_or_release(context, n, e, print_values != 0);
}

extern "C" int32_t firmwareCipher_record(const mbedtls_mpi *n, const mbedtls_mpi *e,
                                         rsa_device_pubkey *record,
                                         uint8_t digest[FIRMWARE_CIPHER_DIGEST_BYTES]) {
    if (n == nullptr || e == nullptr || record == nullptr || digest == nullptr)
        return FIRMWARE_CIPHER_ERR_ARGUMENT;
    return build_record(n, e, false, record, digest) ? FIRMWARE_CIPHER_OK
                                                     : FIRMWARE_CIPHER_ERR_ARGUMENT;
}

extern "C" void firmwareCipher_free(firmwareCipher_context *context) {
    if (context != nullptr) release(context);
}
