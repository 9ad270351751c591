// Keys on a PKCS#11 token, named by an RFC 7512 URI (pkcs11:token=...;object=...?pin-source=...).
//
// Path attributes: token, object, id, serial, manufacturer, model, library-manufacturer, type.
// Query attributes: module-path (absolute), module-name (p11-kit's module registry),
// pin-source (file:<path>, the first line without its line end) and pin-value. Without a module
// the p11-kit proxy is loaded, which reaches every module configured on the machine.
//
// Nothing here logs. Failures return false with one sentence in error; no error ever carries a
// PIN, outside text in it (paths, labels, a module's messages) is escaped as every tool escapes
// it (text::escaped, text::quoted), and a PIN is held only in wiped storage: one read from a
// pin-source file is wiped once the token has seen it, and a signing key keeps its URI (and so
// a pin-value) to log in again after the token dropped its sessions, wiped when the key goes. A
// module is loaded only from a regular file that no one but root and the running user may change,
// folders included (sticky ones such as /tmp allowed).
#ifndef QUORVEX_TOKEN_TOKEN_KEY_H
#define QUORVEX_TOKEN_TOKEN_KEY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace token {

// True when value names a key on a token rather than a file: it starts with the pkcs11: scheme,
// in any case (PKCS11: too, as RFC 7512 and p11-kit read it).
bool is_pkcs11_uri(const std::string &value);

// The URI as it may be logged or shown: the path attributes with their values percent-encoded,
// the query attributes by name only ("?module-path=(hidden)&pin-value=(hidden)"), and nothing of
// an attribute it does not know ("(unknown)=(hidden)", or "(hidden)" for a part without '='). A
// value that is no pkcs11 URI (a file's path) comes back escaped (text::escaped).
std::string redacted_uri(const std::string &uri);

// The path of the file that the URI's pin-source names, or empty when it names none or does not
// parse: an input that a tool writing files must never replace.
std::string pin_source_file(const std::string &uri);

// How the token is asked for the signature.
enum class SignMechanism {
    pss_over_digest,  // CKM_RSA_PKCS_PSS over the SHA-256 digest mbedTLS computed
    pss_with_sha256,  // CKM_SHA256_RSA_PKCS_PSS over the data: the token hashes it
};

struct OpenOptions {
    // False skips CKM_RSA_PKCS_PSS even where the token offers it, as for a token that lacks it.
    bool allow_pss_over_digest = true;
    // The sessions signatures are made on at once, each by one caller at a time; fewer where the
    // token allows fewer (its ulMaxSessionCount, or a session it refuses to open).
    size_t sessions = 1;
    // How long a token that fails or is gone is tried again before a signature gives up.
    std::chrono::milliseconds retry_for{30000};
};

// How a signature on the token ended.
enum class Signed {
    ok,
    failed,       // this signature: the token refused it, or failed every try
    unavailable,  // the token: gone for longer than retry_for, its PIN refused at a new login,
                  // or the key the URI names is no longer the one opened; nothing more will sign
    stopped,      // the caller's stop came while the token was being tried again
};
struct SignOutcome {
    Signed status = Signed::ok;
    std::string reason;  // for anything but ok
};

// A private RSA key on a token, open for signing: the module loaded and initialised, a pool of
// sessions (one login: the login state belongs to the process and the token), the key found and
// checked. Signing may be called from several threads; each signature takes a free session of the
// pool and waits for one while all are busy. A session that fails (dropped, closed, a device
// error, a device removed, the token gone) is closed and a new one opened, and the signature
// tried again, with backoff, for at most retry_for; a token that comes back is logged in again
// with the URI's PIN, unless it refused it.
class SigningKey {
  public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    // Parses the URI, loads the module, finds exactly one matching token and logs in, finds
    // exactly one private key and checks that it is RSA. Refusals name the problem. Call once.
    bool open(const std::string &uri, std::string &error, const OpenOptions &options = {});

    // The key's public values, big-endian as the token keeps them, without leading zeros.
    const std::vector<uint8_t> &modulus() const;
    const std::vector<uint8_t> &exponent() const;
    SignMechanism mechanism() const;

    // Signs data with RSASSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt) on the token, in one call:
    // the token is given the data's digest or, when it hashes for itself, the data. digest, when
    // not null, is the caller's SHA-256 of data (taken once for the signature and its check);
    // else it is taken here. signature receives modulus().size() bytes, big-endian as PKCS#11
    // returns them. Returns 0, or an mbedTLS RSA error as a signing library would
    // (MBEDTLS_ERR_RSA_BAD_INPUT_DATA when the key is not open, MBEDTLS_ERR_RSA_PRIVATE_FAILED when
    // the token refuses).
    int sign(const uint8_t *data, size_t length, uint8_t *signature,
             const uint8_t *digest = nullptr);
    // The same, telling why it failed, and giving up on the token's retries when stopping()
    // becomes true.
    SignOutcome sign_for(const uint8_t *data, size_t length, uint8_t *signature,
                         const uint8_t *digest, const std::function<bool()> &stopping);
    // The sessions open for signing (at most OpenOptions::sessions).
    size_t sessions() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The public values of an RSA key on a token (a public or a private key object; public keys are
// preferred when both match, as a SoftHSM2 import makes both). Logs in only when the URI gives a
// PIN and login allows it: most tokens show public values without one, and a login makes some
// (SoftHSM2) rewrite their files, which a run that changes nothing must not cause.
struct PublicKey {
    std::vector<uint8_t> modulus;   // big-endian, without leading zeros
    std::vector<uint8_t> exponent;  // big-endian, without leading zeros
};
enum class PublicKeyLogin { when_pin_given, never };
bool read_public_key(const std::string &uri, PublicKey &key, std::string &error,
                     PublicKeyLogin login = PublicKeyLogin::when_pin_given);

// Generates an RSA-2048 key pair (e = 65537) on the token the URI names, with the URI's object
// (the label) and id, at least one of them given. The private key is sensitive, never
// extractable and signs only; the public key verifies only. Refused, with nothing made, when any
// object on the token already has that label or that id, so that no URI comes to name two keys.
// Needs the PIN. key receives the new key's public values.
bool generate_signing_key(const std::string &uri, PublicKey &key, std::string &error);

}  // namespace token

#endif
