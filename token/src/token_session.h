// One session on the one token a key URI names: the module loaded and initialised, the token
// found, logged in when asked. Closes its session; the module is finalised with its last user.
#ifndef QUORVEX_TOKEN_TOKEN_SESSION_H
#define QUORVEX_TOKEN_TOKEN_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "key_uri.h"
#include "module.h"

namespace token {

class TokenSession {
  public:
    TokenSession() = default;
    ~TokenSession();
    TokenSession(const TokenSession &) = delete;
    TokenSession &operator=(const TokenSession &) = delete;

    // read_write: a session that may make objects (key generation), else a read-only one.
    bool open(const KeyUri &uri, std::string &error, bool read_write = false);
    // Logs in with the URI's PIN, which is wiped straight after. Without a PIN: an error when
    // pin_required and the token needs a login, else no login.
    bool login(const KeyUri &uri, bool pin_required, std::string &error);
    // The objects of one class that match the URI's object attributes, at most two: enough to
    // tell none, one and several apart.
    bool find(const KeyUri &uri, CK_OBJECT_CLASS object_class, std::vector<CK_OBJECT_HANDLE> &found,
              std::string &error);
    // The one object that matches: of the first class in classes that has a match, for which
    // noun ("private key", "key") names the objects in errors. None and several are refused.
    bool find_one(const KeyUri &uri, const std::vector<CK_OBJECT_CLASS> &classes,
                  const std::string &noun, CK_OBJECT_HANDLE &object, std::string &error);
    // Whether any object (of any class) has this attribute value.
    bool any_object_with(const CK_ATTRIBUTE &attribute, bool &found, std::string &error);
    // The modulus and public exponent of an RSA key, big-endian without leading zeros; refuses
    // keys of any other type.
    bool rsa_public_values(CK_OBJECT_HANDLE key, std::vector<uint8_t> &modulus,
                           std::vector<uint8_t> &exponent, std::string &error);
    // One attribute's value; false when the token does not show it.
    bool attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> &value);
    // The one private key the URI names and its public values, searched on another session of
    // this token (open_another's): for a token that came back, whose handles may have changed.
    bool find_private_key_on(CK_SESSION_HANDLE on, const KeyUri &uri, CK_OBJECT_HANDLE &key,
                             std::vector<uint8_t> &modulus, std::vector<uint8_t> &exponent,
                             std::string &error);
    bool offers(CK_MECHANISM_TYPE mechanism, CK_FLAGS usage);

    // Another session on the same token, for a pool that signs on several at once; the caller
    // closes it (C_CloseSession). The token's answer when it cannot.
    CK_RV open_another(CK_SESSION_HANDLE &session) const;
    // C_Login with the URI's PIN (read again: it was wiped after the first login) on session, for
    // a token that lost its login state (it went away and came back). False with the reason;
    // refused is set when the token refused the PIN, which must never be tried again.
    bool login_again(const KeyUri &uri, CK_SESSION_HANDLE session, bool &refused,
                     std::string &error) const;
    // The most sessions the token allows at once, or 0 when it names no limit.
    CK_ULONG max_sessions() const;

    CK_FUNCTION_LIST *functions() const { return functions_; }
    CK_SESSION_HANDLE handle() const { return session_; }
    // The token's label as messages show it: escaped, in quotes (text::quoted).
    const std::string &label() const { return label_; }

  private:
    // What the token tells of its PIN after a refused login: ": the PIN is locked" and the like,
    // or "" when it tells nothing.
    std::string pin_state(CK_RV login_result) const;
    // C_Login on session with the PIN, held against stops; the reason when it fails, refused set
    // for a refused PIN.
    bool log_in(CK_SESSION_HANDLE session, const Secret &pin, bool given, bool &refused,
                std::string &error) const;

    std::shared_ptr<Module> module_;
    CK_FUNCTION_LIST *functions_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_FLAGS token_flags_ = 0;
    bool session_open_ = false;
    CK_SESSION_HANDLE session_ = 0;
    // The session the searches and attribute reads run on: session_, or another of the token's
    // for find_private_key_on (which its caller serialises).
    CK_SESSION_HANDLE searching_on_ = 0;
    std::string label_;  // as messages show it
};

// "<what> failed: <p11-kit's text for rv>".
std::string describe(const char *what, CK_RV rv);

}  // namespace token

#endif
