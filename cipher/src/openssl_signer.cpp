// The OpenSSL engine's signer. mbedTLS has parsed and checked the key (the same refusals and
// messages as the mbedTLS engine); its eight numbers go to libcrypto through EVP_PKEY_fromdata,
// and an RSA_ALT key hands rsa_sign_pss's digest to EVP_PKEY_sign.
#include "openssl_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

#include <mbedtls/bignum.h>

#include <bytes/wipe.h>

#include "p256_internal.h"

struct firmwareCipher_openssl_signer {
    EVP_PKEY *key = nullptr;
    EVP_MD *sha256 = nullptr;
    // Set up once for PSS: a fetch per signature would cost time and, in OpenSSL 3.0, contend
    // between the workers on the shared method store.
    EVP_PKEY_CTX *signing = nullptr;
};

namespace {

constexpr int kSaltBytes = 32;
constexpr size_t kMaxNumberBytes = RSA_DEVICE_MODULUS_BYTES;

// The key's numbers as mbedTLS holds them, each freed (and so zeroed) on destruction.
struct KeyNumbers {
    mbedtls_mpi n, p, q, d, e, dp, dq, qp;
    KeyNumbers() {
        for (mbedtls_mpi *x : {&n, &p, &q, &d, &e, &dp, &dq, &qp}) mbedtls_mpi_init(x);
    }
    ~KeyNumbers() {
        for (mbedtls_mpi *x : {&n, &p, &q, &d, &e, &dp, &dq, &qp}) mbedtls_mpi_free(x);
    }
    KeyNumbers(const KeyNumbers &) = delete;
    KeyNumbers &operator=(const KeyNumbers &) = delete;
};

// A secure libcrypto number of the same value, or null; the byte copy on the way is wiped.
BIGNUM *to_bignum(const mbedtls_mpi *value) {
    uint8_t octets[kMaxNumberBytes];
    const size_t length = mbedtls_mpi_size(value);
    BIGNUM *number = nullptr;
    if (length <= sizeof octets && mbedtls_mpi_write_binary(value, octets, length) == 0) {
        number = BN_secure_new();
        if (number != nullptr && BN_bin2bn(octets, static_cast<int>(length), number) == nullptr) {
            BN_clear_free(number);
            number = nullptr;
        }
    }
    bytes::wipe(octets, sizeof octets);
    return number;
}

// libcrypto's key of the same numbers, or null.
EVP_PKEY *libcrypto_key(const mbedtls_rsa_context *rsa) {
    KeyNumbers numbers;
    if (mbedtls_rsa_export(rsa, &numbers.n, &numbers.p, &numbers.q, &numbers.d, &numbers.e) != 0 ||
        mbedtls_rsa_export_crt(rsa, &numbers.dp, &numbers.dq, &numbers.qp) != 0) {
        return nullptr;
    }
    const struct {
        const char *name;
        const mbedtls_mpi *value;
    } fields[] = {{OSSL_PKEY_PARAM_RSA_N, &numbers.n},
                  {OSSL_PKEY_PARAM_RSA_E, &numbers.e},
                  {OSSL_PKEY_PARAM_RSA_D, &numbers.d},
                  {OSSL_PKEY_PARAM_RSA_FACTOR1, &numbers.p},
                  {OSSL_PKEY_PARAM_RSA_FACTOR2, &numbers.q},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT1, &numbers.dp},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT2, &numbers.dq},
                  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &numbers.qp}};
    constexpr size_t kFields = sizeof fields / sizeof fields[0];
    BIGNUM *values[kFields] = {};
    OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
    bool ok = builder != nullptr;
    for (size_t i = 0; ok && i < kFields; ++i) {
        values[i] = to_bignum(fields[i].value);
        ok =
            values[i] != nullptr && OSSL_PARAM_BLD_push_BN(builder, fields[i].name, values[i]) == 1;
    }
    // The builder copies secure numbers into its secure block, which OSSL_PARAM_free clears.
    OSSL_PARAM *params = ok ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
    EVP_PKEY_CTX *maker =
        params != nullptr ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY *key = nullptr;
    if (maker == nullptr || EVP_PKEY_fromdata_init(maker) != 1 ||
        EVP_PKEY_fromdata(maker, &key, EVP_PKEY_KEYPAIR, params) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(maker);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    for (BIGNUM *value : values) BN_clear_free(value);
    return key;
}

// The signing context: RSASSA-PSS, SHA-256 for the digest and MGF1, a 32-byte salt.
EVP_PKEY_CTX *pss_context(EVP_PKEY *key, const EVP_MD *sha256) {
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (context == nullptr || EVP_PKEY_sign_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context, sha256) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context, sha256) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(context, kSaltBytes) != 1) {
        EVP_PKEY_CTX_free(context);
        return nullptr;
    }
    return context;
}

// mbedTLS's RSA_ALT signing call: rsa_sign_pss's SHA-256 digest, signed by libcrypto, which
// draws the salt from its own per-thread generator (mbedTLS's generator is not used).
int sign_with_libcrypto(void *key, int (*)(void *, unsigned char *, size_t), void *, int mode,
                        mbedtls_md_type_t md_alg, unsigned int hash_length,
                        const unsigned char *hash, unsigned char *signature) {
    auto *signer = static_cast<firmwareCipher_openssl_signer *>(key);
    if (mode != MBEDTLS_RSA_PRIVATE || md_alg != MBEDTLS_MD_SHA256 ||
        hash_length != FIRMWARE_CIPHER_DIGEST_BYTES) {
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    }
    size_t length = RSA_SIGNATURE_BYTES;
    if (EVP_PKEY_sign(signer->signing, signature, &length, hash, hash_length) != 1) {
        note_libcrypto_reason();
        return MBEDTLS_ERR_RSA_PRIVATE_FAILED;
    }
    if (length != RSA_SIGNATURE_BYTES) {
        note_library_reason("libcrypto signed a signature of the wrong length");
        return MBEDTLS_ERR_RSA_PRIVATE_FAILED;
    }
    return 0;
}

size_t key_length(void *) { return RSA_DEVICE_MODULUS_BYTES; }

}  // namespace

void note_libcrypto_reason() {
    // The first error is the cause; those after it were pushed by the callers on the way out.
    const unsigned long error = ERR_peek_error();
    char text[256] = "";
    if (error != 0) ERR_error_string_n(error, text, sizeof text);
    note_library_reason(error != 0 ? text : "libcrypto gave no reason");
    ERR_clear_error();
}

firmwareCipher_openssl_signer *openssl_signer_new(const mbedtls_rsa_context *rsa) {
    auto *signer = new (std::nothrow) firmwareCipher_openssl_signer;
    if (signer == nullptr) return nullptr;
    signer->key = libcrypto_key(rsa);
    signer->sha256 = signer->key != nullptr ? EVP_MD_fetch(nullptr, "SHA256", nullptr) : nullptr;
    signer->signing =
        signer->sha256 != nullptr ? pss_context(signer->key, signer->sha256) : nullptr;
    if (signer->signing == nullptr || EVP_PKEY_get_size(signer->key) != RSA_SIGNATURE_BYTES) {
        openssl_signer_free(signer);
        ERR_clear_error();
        return nullptr;
    }
    return signer;
}

bool openssl_signer_setup(firmwareCipher_openssl_signer *signer, mbedtls_pk_context *pk) {
    return mbedtls_pk_setup_rsa_alt(pk, signer, nullptr, sign_with_libcrypto, key_length) == 0;
}

void openssl_signer_free(firmwareCipher_openssl_signer *signer) {
    if (signer == nullptr) return;
    EVP_PKEY_CTX_free(signer->signing);
    EVP_MD_free(signer->sha256);
    EVP_PKEY_free(signer->key);  // RSA keys clear their private numbers when freed
    delete signer;
}
