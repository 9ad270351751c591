// Generating a signing key pair inside a token, so that the private key never exists outside it.
#include <stop_signals/stop_signals.h>

#include "key_uri.h"
#include "token/token_key.h"
#include "token_session.h"

namespace token {

namespace {

constexpr CK_ULONG kModulusBits = 2048;
const CK_BYTE kPublicExponent[] = {0x01, 0x00, 0x01};  // 65537, big-endian

// The URI's attribute of this type, or null when it gives none.
const CK_ATTRIBUTE *uri_attribute(const KeyUri &uri, CK_ATTRIBUTE_TYPE type) {
    return p11_kit_uri_get_attribute(uri.uri.get(), type);
}

// Refuses a label or id that an object on the token has already.
bool names_are_free(TokenSession &session, const std::vector<const CK_ATTRIBUTE *> &names,
                    std::string &error) {
    for (const CK_ATTRIBUTE *name : names) {
        bool found = false;
        if (!session.any_object_with(*name, found, error)) return false;
        if (found) {
            error = std::string("an object with this ") +
                    (name->type == CKA_LABEL ? "object (label)" : "id") + " is on token " +
                    session.label() + " already: choose another or delete it first";
            return false;
        }
    }
    return true;
}

}  // namespace

bool generate_signing_key(const std::string &uri_text, PublicKey &key, std::string &error) {
    KeyUri uri;
    if (!parse_key_uri(uri_text, uri, error)) return false;
    if (uri.has_type && uri.object_class != CKO_PRIVATE_KEY) {
        error = "only type=private names a key that signs";
        return false;
    }
    std::vector<const CK_ATTRIBUTE *> names;
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID})
        if (const CK_ATTRIBUTE *given = uri_attribute(uri, type)) names.push_back(given);
    if (names.empty()) {
        error = "the URI names no object= or id= for the new key";
        return false;
    }
    TokenSession session;
    // Logged in before the search: tokens hide private objects until then.
    if (!session.open(uri, error, true) || !session.login(uri, true, error) ||
        !names_are_free(session, names, error))
        return false;

    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG bits = kModulusBits;
    std::vector<CK_ATTRIBUTE> public_template = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE *>(kPublicExponent), sizeof kPublicExponent},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ENCRYPT, &no, sizeof no},
        {CKA_WRAP, &no, sizeof no},
    };
    std::vector<CK_ATTRIBUTE> private_template = {
        {CKA_TOKEN, &yes, sizeof yes},     {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_SIGN, &yes, sizeof yes},      {CKA_DECRYPT, &no, sizeof no},
        {CKA_UNWRAP, &no, sizeof no},      {CKA_DERIVE, &no, sizeof no},
    };
    for (const CK_ATTRIBUTE *name : names) {
        public_template.push_back(*name);
        private_template.push_back(*name);
    }
    CK_MECHANISM how = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE public_key = 0;
    CK_OBJECT_HANDLE private_key = 0;
    CK_RV rv;
    {
        // The token writes the new objects to its files: a stop meanwhile could leave them torn.
        stop_signals::Held held;
        rv = session.functions()->C_GenerateKeyPair(
            session.handle(), &how, public_template.data(), public_template.size(),
            private_template.data(), private_template.size(), &public_key, &private_key);
    }
    if (rv != CKR_OK) {
        error = describe(("generating the key pair on token " + session.label()).c_str(), rv);
        return false;
    }
    return session.rsa_public_values(public_key, key.modulus, key.exponent, error);
}

}  // namespace token
