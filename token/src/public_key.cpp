// Reading the public values of an RSA key on a token, for checking an image against it.
#include "key_uri.h"
#include "token/token_key.h"
#include "token_session.h"

namespace token {

bool read_public_key(const std::string &uri_text, PublicKey &key, std::string &error,
                     PublicKeyLogin login) {
    KeyUri uri;
    if (!parse_key_uri(uri_text, uri, error)) return false;
    if (uri.has_type && uri.object_class != CKO_PUBLIC_KEY && uri.object_class != CKO_PRIVATE_KEY) {
        error = "only type=public or type=private names a key";
        return false;
    }
    TokenSession session;
    if (!session.open(uri, error)) return false;
    if (login == PublicKeyLogin::when_pin_given && !session.login(uri, false, error)) return false;

    // A key pair shows the same values in both halves: the public half first, as it is readable
    // without a login; the private half where the token has no public object.
    std::vector<CK_OBJECT_CLASS> classes = {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY};
    if (uri.has_type) classes = {uri.object_class};
    CK_OBJECT_HANDLE object = 0;
    return session.find_one(uri, classes, "key", object, error) &&
           session.rsa_public_values(object, key.modulus, key.exponent, error);
}

}  // namespace token
