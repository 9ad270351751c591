/*
 * Opens an RSA signing key held on a token and turns its public half into the cipher library's
 * context. Both functions first copy n and e into mbedTLS numbers: the opener to test that the key
 * fits, the other to build the context.
 */
#include "token_signing.h"

#include <bytes/big_number.h>

namespace {

// n and e of the key as mbedTLS numbers, for the cipher library's checks and record.
struct PublicValues {
    explicit PublicValues(const token::SigningKey &key)
        : ok(mbedtls_mpi_read_binary(&n.value, key.modulus().data(), key.modulus().size()) == 0 &&
             mbedtls_mpi_read_binary(&e.value, key.exponent().data(), key.exponent().size()) == 0) {
    }

    bytes::BigNumber n;
    bytes::BigNumber e;
    // Declared after n and e because members are initialised in declaration order, and this
    // initialiser fills both numbers.
    const bool ok;
};

}  // namespace

std::unique_ptr<token::SigningKey> open_token_key(const std::string &uri, std::string &error,
                                                  const token::OpenOptions &options) {
    auto key = std::make_unique<token::SigningKey>();
    if (!key->open(uri, error, options)) return nullptr;
    PublicValues values(*key);
    if (!values.ok || !firmwareCipher_key_fits(&values.n.value, &values.e.value)) {
        // A 256-byte modulus prints as 2048 bits, which points to the exponent as the part that
        // does not fit.
        error =
            "the key on the token is not RSA-2048 with a public exponent below 2^24 (its "
            "modulus has " +
            std::to_string(key->modulus().size() * 8) + " bits)";
        return nullptr;
    }
    return key;
}

firmwareCipher_context *token_cipher_context(const token::SigningKey &key, bool show_values,
                                             firmwareCipher_engine engine) {
    PublicValues values(key);
    if (!values.ok) return nullptr;
    return firmwareCipher_init_public_on(engine, &values.n.value, &values.e.value,
                                         show_values ? 1 : 0);
}
