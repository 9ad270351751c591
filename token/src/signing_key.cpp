// A private RSA key on a token behind mbedTLS's RSA_ALT interface.
#include <cstring>
#include <mutex>

#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include "key_uri.h"
#include "token/token_key.h"
#include "token_session.h"

namespace token {

namespace {

constexpr size_t kDigestBytes = 32;

}  // namespace

struct SigningKey::State {
    TokenSession session;
    CK_OBJECT_HANDLE key = 0;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    SignMechanism mechanism = SignMechanism::pss_over_digest;
    bool open = false;
    std::mutex signing;  // one session: one operation at a time
    const uint8_t *data = nullptr;
    size_t data_length = 0;

    // The data to hand the token: the digest itself, or the named data when it hashes to it.
    bool message_for(const unsigned char *hash, const uint8_t *&message, size_t &length) {
        if (mechanism == SignMechanism::pss_over_digest) {
            message = hash;
            length = kDigestBytes;
            return true;
        }
        uint8_t digest[kDigestBytes];
        if (data == nullptr || mbedtls_sha256_ret(data, data_length, digest, 0) != 0 ||
            std::memcmp(digest, hash, kDigestBytes) != 0)
            return false;
        message = data;
        length = data_length;
        return true;
    }

    int sign(const unsigned char *hash, unsigned char *signature) {
        std::lock_guard<std::mutex> lock(signing);
        const uint8_t *message = nullptr;
        size_t length = 0;
        if (!message_for(hash, message, length)) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;

        CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, kDigestBytes};
        CK_MECHANISM how = {mechanism == SignMechanism::pss_over_digest ? CKM_RSA_PKCS_PSS
                                                                        : CKM_SHA256_RSA_PKCS_PSS,
                            &params, sizeof params};
        CK_FUNCTION_LIST *f = session.functions();
        CK_ULONG written = modulus.size();
        CK_RV rv = f->C_SignInit(session.handle(), &how, key);
        if (rv == CKR_OK)
            rv = f->C_Sign(session.handle(), const_cast<uint8_t *>(message), length, signature,
                           &written);
        if (rv != CKR_OK || written != modulus.size()) return MBEDTLS_ERR_RSA_PRIVATE_FAILED;
        return 0;
    }
};

namespace {

int sign_on_token(void *key, int (*)(void *, unsigned char *, size_t), void *, int,
                  mbedtls_md_type_t md_alg, unsigned int hash_length, const unsigned char *hash,
                  unsigned char *signature) {
    // The token is set up for PSS over SHA-256 and nothing else.
    if (md_alg != MBEDTLS_MD_SHA256 || hash_length != kDigestBytes)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    return static_cast<SigningKey::State *>(key)->sign(hash, signature);
}

size_t modulus_length(void *key) { return static_cast<SigningKey::State *>(key)->modulus.size(); }

}  // namespace

SigningKey::SigningKey() : state_(new State) {}
SigningKey::~SigningKey() = default;

bool SigningKey::open(const std::string &uri_text, std::string &error, const OpenOptions &options) {
    KeyUri uri;
    if (!parse_key_uri(uri_text, uri, error)) return false;
    if (uri.has_type && uri.object_class != CKO_PRIVATE_KEY) {
        error = "only type=private names a key that signs";
        return false;
    }
    State &s = *state_;
    // Log in before searching: tokens hide private objects until then.
    if (!s.session.open(uri, error) || !s.session.login(uri, true, error)) return false;

    if (!s.session.find_one(uri, {CKO_PRIVATE_KEY}, "private key", s.key, error) ||
        !s.session.rsa_public_values(s.key, s.modulus, s.exponent, error))
        return false;

    if (options.allow_pss_over_digest && s.session.offers(CKM_RSA_PKCS_PSS, CKF_SIGN)) {
        s.mechanism = SignMechanism::pss_over_digest;
    } else if (s.session.offers(CKM_SHA256_RSA_PKCS_PSS, CKF_SIGN)) {
        s.mechanism = SignMechanism::pss_with_sha256;
    } else {
        error = "token \"" + s.session.label() + "\" offers no RSA-PSS signing";
        return false;
    }
    s.open = true;
    return true;
}

const std::vector<uint8_t> &SigningKey::modulus() const { return state_->modulus; }
const std::vector<uint8_t> &SigningKey::exponent() const { return state_->exponent; }
SignMechanism SigningKey::mechanism() const { return state_->mechanism; }
bool SigningKey::setup(mbedtls_pk_context *pk) {
    return state_->open &&
           mbedtls_pk_setup_rsa_alt(pk, state_.get(), nullptr, sign_on_token, modulus_length) == 0;
}

void SigningKey::set_data_to_sign(const uint8_t *data, size_t length) {
    std::lock_guard<std::mutex> lock(state_->signing);
    state_->data = data;
    state_->data_length = length;
}

}  // namespace token
