// A private RSA key on a token, signing RSASSA-PSS over SHA-256.
#include <cstring>
#include <mutex>

#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cipher/building_blocks.h>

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
};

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
int SigningKey::sign(const uint8_t *data, size_t length, uint8_t *signature,
                     const uint8_t *digest) {
    State &s = *state_;
    if (!s.open || data == nullptr || signature == nullptr) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    // The token hashes the data itself, or is given its digest.
    uint8_t own_digest[kDigestBytes];
    const uint8_t *message = data;
    size_t message_length = length;
    if (s.mechanism == SignMechanism::pss_over_digest) {
        if (digest == nullptr) {
            sha256_digest_with(SHA256_IMPL_AUTO, data, length, own_digest);
            digest = own_digest;
        }
        message = digest;
        message_length = kDigestBytes;
    }
    CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, kDigestBytes};
    CK_MECHANISM how = {
        s.mechanism == SignMechanism::pss_over_digest ? CKM_RSA_PKCS_PSS : CKM_SHA256_RSA_PKCS_PSS,
        &params, sizeof params};
    std::lock_guard<std::mutex> lock(s.signing);
    CK_FUNCTION_LIST *f = s.session.functions();
    CK_ULONG written = s.modulus.size();
    CK_RV rv = f->C_SignInit(s.session.handle(), &how, s.key);
    if (rv == CKR_OK)
        rv = f->C_Sign(s.session.handle(), const_cast<uint8_t *>(message), message_length,
                       signature, &written);
    if (rv != CKR_OK || written != s.modulus.size()) return MBEDTLS_ERR_RSA_PRIVATE_FAILED;
    return 0;
}

}  // namespace token
