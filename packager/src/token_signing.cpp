#include "token_signing.h"

#include <mbedtls/bignum.h>

namespace {

// n and e of the key as mbedTLS numbers, for the cipher library's checks and record.
class PublicValues {
  public:
    explicit PublicValues(const token::SigningKey &key) {
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
        ok = mbedtls_mpi_read_binary(&n, key.modulus().data(), key.modulus().size()) == 0 &&
             mbedtls_mpi_read_binary(&e, key.exponent().data(), key.exponent().size()) == 0;
    }
    ~PublicValues() {
        mbedtls_mpi_free(&n);
        mbedtls_mpi_free(&e);
    }
    PublicValues(const PublicValues &) = delete;
    PublicValues &operator=(const PublicValues &) = delete;

    mbedtls_mpi n;
    mbedtls_mpi e;
    bool ok = false;
};

}  // namespace

std::unique_ptr<token::SigningKey> open_token_key(const std::string &uri, std::string &error) {
    auto key = std::make_unique<token::SigningKey>();
    if (!key->open(uri, error)) return nullptr;
    PublicValues values(*key);
    if (!values.ok || !firmwareCipher_key_fits(&values.n, &values.e)) {
        error =
            "the key on the token is not RSA-2048 with a public exponent below 2^24 (its "
            "modulus has " +
            std::to_string(key->modulus().size() * 8) + " bits)";
        return nullptr;
    }
    return key;
}

firmwareCipher_context *token_cipher_context(token::SigningKey &key, bool show_values,
                                             firmwareCipher_engine engine) {
    PublicValues values(key);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    firmwareCipher_context *context = nullptr;
    if (values.ok && key.setup(&pk))
        context =
            firmwareCipher_init_with_key_on(engine, &pk, &values.n, &values.e, show_values ? 1 : 0);
    mbedtls_pk_free(&pk);  // empty when the context took it over
    return context;
}
