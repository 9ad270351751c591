// Loading a module, finding the token, logging in and searching for objects.
#include "token_session.h"

#include <fileio/file_io.h>
#include <stop_signals/stop_signals.h>
#include <text/escape.h>

#include <cstring>

#include <p11-kit/p11-kit.h>

namespace token {

namespace {

// A label the token (or the URI) gives, blank-padded, without its blanks.
std::string label_text(const unsigned char *padded, size_t length) {
    // The field is fixed-size and not null-terminated, so its length is passed in: "abc" and 29
    // blanks in a 32-byte field count as 3.
    return std::string(reinterpret_cast<const char *>(padded),
                       p11_kit_space_strlen(padded, length));
}

// A label as messages show it: free text, escaped and quoted.
std::string shown_label(const unsigned char *padded, size_t length) {
    return text::quoted(label_text(padded, length));
}

}  // namespace

// Called by log_in once the token has refused a PIN. The worst state is tested first, so a token
// that sets both the final-try and the count-low flag is reported as having one try left.
std::string TokenSession::pin_state(CK_RV login_result) const {
    // The flags as the refusal left them; the ones read before the login are older.
    CK_TOKEN_INFO info;
    // If the token can't be read now, the flags open() stored stand in, so the refusal is still
    // reported.
    const CK_FLAGS flags =
        functions_->C_GetTokenInfo(slot_, &info) == CKR_OK ? info.flags : token_flags_;
    if (login_result == CKR_PIN_LOCKED || (flags & CKF_USER_PIN_LOCKED) != 0)
        return ": the PIN is locked (the token's security officer must set a new one)";
    if ((flags & CKF_USER_PIN_FINAL_TRY) != 0)
        return ": the token reports one PIN try left before it locks the PIN";
    if ((flags & CKF_USER_PIN_COUNT_LOW) != 0)
        return ": the token reports few PIN tries left before it locks the PIN";
    return "";
}

std::string describe(const char *what, CK_RV rv) {
    return std::string(what) + " failed: " + p11_kit_strerror(rv);
}

// No C_Logout: the login belongs to the whole process and ends with the token's last session,
// so a key opened beside this one on the same token stays usable.
TokenSession::~TokenSession() {
    // session_open_ is set only once C_OpenSession succeeded, so after a failed open() nothing is
    // called through functions_, which may still be null. module_ is released after this body, so
    // the module is still held for the call. Sessions from open_another are not closed here.
    if (session_open_) functions_->C_CloseSession(session_);
}

bool TokenSession::open(const KeyUri &uri, std::string &error, bool read_write) {
    std::string path;
    if (!module_to_load(uri, path, error)) return false;
    module_ = Module::acquire(path, error);
    if (!module_) return false;
    functions_ = module_->functions();

    CK_INFO module_info;
    CK_RV rv = functions_->C_GetInfo(&module_info);
    if (rv != CKR_OK) {
        error = describe("reading the module's information", rv);
        return false;
    }
    if (!p11_kit_uri_match_module_info(uri.uri.get(), &module_info)) {
        error = "the module " + fileio::shown_path(path) +
                " does not match library-manufacturer of the URI";
        return false;
    }

    CK_ULONG count = 0;
    // A null list asks only for the count, and CK_TRUE limits it to slots with a token present.
    rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    // With no tokens the second call is skipped, and the loop below ends in the "no token matches"
    // error.
    if (rv == CKR_OK && count > 0) rv = functions_->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) {
        error = describe("listing the module's tokens", rv);
        return false;
    }
    // The second call sets count to what it wrote. If a token went away in between, say 3 and then
    // 2, the unused last entry must go, or it would be read as slot 0.
    slots.resize(count);
    int matches = 0;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        // SoftHSM2 and others keep a blank token in a spare slot: no key can be on it.
        if (functions_->C_GetTokenInfo(slot, &info) != CKR_OK ||
            (info.flags & CKF_TOKEN_INITIALIZED) == 0 ||
            !p11_kit_uri_match_token_info(uri.uri.get(), &info))
            continue;
        // The first match makes matches 1 and fills label_; a second makes it 2 and ends the
        // search, so label_ still names the first token in the message.
        if (++matches > 1) {
            error = "more than one token matches the URI (" + label_ + " and " +
                    shown_label(info.label, sizeof info.label) + "): add token= or serial=";
            return false;
        }
        // Later sessions, mechanism queries and token reads all use this slot, so they stay on the
        // token matched here.
        slot_ = slot;
        token_flags_ = info.flags;
        label_ = shown_label(info.label, sizeof info.label);
    }
    if (matches == 0) {
        const CK_TOKEN_INFO *wanted = p11_kit_uri_get_token_info(uri.uri.get());
        const std::string label = label_text(wanted->label, sizeof wanted->label);
        error = "no token matches the URI" +
                (label.empty() ? "" : " (token=" + text::quoted(label) + ")");
        return false;
    }
    // PKCS#11 requires CKF_SERIAL_SESSION on every C_OpenSession; without it the call fails.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
    rv = functions_->C_OpenSession(slot_, flags, nullptr, nullptr, &session_);
    if (rv != CKR_OK) {
        error = describe("opening a session on the token", rv);
        return false;
    }
    session_open_ = true;
    searching_on_ = session_;
    return true;
}

bool TokenSession::login(const KeyUri &uri, bool pin_required, std::string &error) {
    Secret pin;
    bool given = false;
    if (!read_pin(uri, pin, given, error)) return false;
    // A token with its own PIN pad takes no PIN from here; it is asked only when a PIN is needed.
    const bool keypad = (token_flags_ & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    // A login follows when the URI gave a PIN, or when one is required and the token has its own
    // PIN pad. In other cases the code below either reports the missing PIN or goes on without a
    // login.
    if (!given && !(pin_required && keypad)) {
        if (pin_required && (token_flags_ & CKF_LOGIN_REQUIRED) != 0) {
            error = "token " + label_ + " needs a PIN: add pin-source (or pin-value) to the URI";
            return false;
        }
        return true;
    }
    // The flag is dropped here because the first login is not repeated; error already holds the
    // reason.
    bool refused = false;
    const bool logged_in = log_in(session_, pin, given, refused, error);
    pin.clear();
    return logged_in;
}

bool TokenSession::log_in(CK_SESSION_HANDLE session, const Secret &pin, bool given, bool &refused,
                          std::string &error) const {
    CK_RV rv;
    {
        // SoftHSM2 rewrites its token.object in place at every login, right or wrong: a stop
        // meanwhile can leave it empty and the token unusable, so a stop waits for the end.
        stop_signals::Held held;
        // A null PIN of length 0 is how PKCS#11 asks a token to take the PIN on its own pad. The
        // cast is there because C_Login takes a non-const pointer.
        rv = functions_->C_Login(session, CKU_USER,
                                 given ? const_cast<CK_UTF8CHAR *>(pin.bytes.data()) : nullptr,
                                 given ? pin.bytes.size() : 0);
    }
    // Only these answers count as a refusal, after which SigningKey stops using the token for
    // good. Any other failure, such as a device error, leaves refused false, so signing may try
    // the login again.
    refused = rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_LOCKED;
    if (refused) {
        error = "token " + label_ + " refused the PIN" + pin_state(rv);
        return false;
    }
    // PKCS#11 shares the login state among all of a process's sessions on a token, so a login made
    // earlier through another session serves this one too.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        error = describe("logging in to the token", rv);
        return false;
    }
    return true;
}

// The session is read-only and needs no login of its own while the token is logged in.
CK_RV TokenSession::open_another(CK_SESSION_HANDLE &session) const {
    return functions_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
}

bool TokenSession::login_again(const KeyUri &uri, CK_SESSION_HANDLE session, bool &refused,
                               std::string &error) const {
    // Cleared first, so that failing to read the PIN is not taken for a refusal by the token,
    // which would make the key unusable for good.
    refused = false;
    Secret pin;
    bool given = false;
    if (!read_pin(uri, pin, given, error)) return false;
    const bool logged_in = log_in(session, pin, given, refused, error);
    pin.clear();
    return logged_in;
}

// Zero also stands for a token that can't be read. SigningKey::open caps its pool only above zero:
// 8 sessions wanted with a limit of 4 give 4, with 0 they stay 8.
CK_ULONG TokenSession::max_sessions() const {
    CK_TOKEN_INFO info;
    if (functions_->C_GetTokenInfo(slot_, &info) != CKR_OK) return 0;
    const CK_ULONG limit = info.ulMaxSessionCount;
    return limit == CK_EFFECTIVELY_INFINITE || limit == CK_UNAVAILABLE_INFORMATION ? 0 : limit;
}

bool TokenSession::find(const KeyUri &uri, CK_OBJECT_CLASS object_class,
                        std::vector<CK_OBJECT_HANDLE> &found, std::string &error) {
    CK_ULONG count = 0;
    CK_ATTRIBUTE *given = p11_kit_uri_get_attributes(uri.uri.get(), &count);
    std::vector<CK_ATTRIBUTE> search;
    // The class in the URI is left out, since the caller's object_class replaces it; a template
    // with both could contradict itself and match nothing.
    for (CK_ULONG i = 0; i < count; ++i)
        if (given[i].type != CKA_CLASS) search.push_back(given[i]);
    // The template holds pointers, here to the parameter and above into the URI's own attributes,
    // so both must live until C_FindObjectsInit returns.
    search.push_back({CKA_CLASS, &object_class, sizeof object_class});

    CK_RV rv = functions_->C_FindObjectsInit(searching_on_, search.data(), search.size());
    if (rv != CKR_OK) {
        error = describe("searching the token", rv);
        return false;
    }
    CK_OBJECT_HANDLE objects[2];
    CK_ULONG n = 0;
    rv = functions_->C_FindObjects(searching_on_, objects, 2, &n);
    // Ended even when C_FindObjects failed: a session has one search at a time, and one left
    // active would make the next C_FindObjectsInit fail.
    functions_->C_FindObjectsFinal(searching_on_);
    if (rv != CKR_OK) {
        error = describe("searching the token", rv);
        return false;
    }
    found.assign(objects, objects + n);
    return true;
}

bool TokenSession::any_object_with(const CK_ATTRIBUTE &attribute, bool &found, std::string &error) {
    // Copied because C_FindObjectsInit takes a non-const template. The search runs on session_
    // itself, whatever searching_on_ is.
    CK_ATTRIBUTE search = attribute;
    CK_RV rv = functions_->C_FindObjectsInit(session_, &search, 1);
    if (rv != CKR_OK) {
        error = describe("searching the token", rv);
        return false;
    }
    CK_OBJECT_HANDLE object;
    CK_ULONG n = 0;
    rv = functions_->C_FindObjects(session_, &object, 1, &n);
    functions_->C_FindObjectsFinal(session_);
    if (rv != CKR_OK) {
        error = describe("searching the token", rv);
        return false;
    }
    found = n > 0;
    return true;
}

bool TokenSession::find_one(const KeyUri &uri, const std::vector<CK_OBJECT_CLASS> &classes,
                            const std::string &noun, CK_OBJECT_HANDLE &object, std::string &error) {
    std::vector<CK_OBJECT_HANDLE> found;
    for (CK_OBJECT_CLASS object_class : classes) {
        if (!find(uri, object_class, found, error)) return false;
        // The order of classes is a preference: a match in an earlier class ends the search, and
        // later classes are not looked at, even for duplicates.
        if (!found.empty()) break;
    }
    const std::string on_token = " on token " + label_;
    if (found.empty()) {
        error = "no " + noun + on_token + " matches the URI";
        return false;
    }
    if (found.size() > 1) {
        // Picking one of them could sign with the wrong key.
        error = "more than one " + noun + on_token + " matches the URI: add id= or object=";
        return false;
    }
    object = found[0];
    return true;
}

bool TokenSession::rsa_public_values(CK_OBJECT_HANDLE key, std::vector<uint8_t> &modulus,
                                     std::vector<uint8_t> &exponent, std::string &error) {
    std::vector<uint8_t> type;
    CK_KEY_TYPE key_type = 0;
    // The size is checked before the memcpy below, which copies exactly sizeof key_type bytes.
    if (!attribute(key, CKA_KEY_TYPE, type) || type.size() != sizeof key_type) {
        error = "the token does not tell the key's type";
        return false;
    }
    std::memcpy(&key_type, type.data(), sizeof key_type);
    if (key_type != CKK_RSA) {
        error = "the key on token " + label_ + " is not an RSA key";
        return false;
    }
    if (!attribute(key, CKA_MODULUS, modulus) || !attribute(key, CKA_PUBLIC_EXPONENT, exponent)) {
        error = "the token does not show the key's modulus and public exponent";
        return false;
    }
    // Tokens may pad these numbers: 00 01 00 01 becomes 01 00 01. SigningKey compares the bytes
    // when it finds the key again, and takes the modulus size as the signature length, so a
    // 257-byte modulus with one leading zero must become 256.
    for (std::vector<uint8_t> *value : {&modulus, &exponent}) {
        size_t zeros = 0;
        while (zeros < value->size() && (*value)[zeros] == 0) ++zeros;
        value->erase(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(zeros));
        if (value->empty()) {
            error = "the token shows a zero modulus or exponent";
            return false;
        }
    }
    return true;
}

bool TokenSession::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                             std::vector<uint8_t> &value) {
    CK_ATTRIBUTE query = {type, nullptr, 0};
    // The first call has a null pValue and gets only the length; the second fills the buffer. Both
    // run on searching_on_, the session the handle was found through.
    if (functions_->C_GetAttributeValue(searching_on_, object, &query, 1) != CKR_OK ||
        query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value.assign(query.ulValueLen, 0);
    query.pValue = value.data();
    return functions_->C_GetAttributeValue(searching_on_, object, &query, 1) == CKR_OK;
}

bool TokenSession::offers(CK_MECHANISM_TYPE mechanism, CK_FLAGS usage) {
    CK_MECHANISM_INFO info;
    // Every bit in usage must be set, and a mechanism the token doesn't know counts as not
    // offered.
    return functions_->C_GetMechanismInfo(slot_, mechanism, &info) == CKR_OK &&
           (info.flags & usage) == usage;
}

bool TokenSession::find_private_key_on(CK_SESSION_HANDLE on, const KeyUri &uri,
                                       CK_OBJECT_HANDLE &key, std::vector<uint8_t> &modulus,
                                       std::vector<uint8_t> &exponent, std::string &error) {
    // find and attribute read searching_on_, so switching it moves the whole lookup to the other
    // session.
    searching_on_ = on;
    const bool found = find_one(uri, {CKO_PRIVATE_KEY}, "private key", key, error) &&
                       rsa_public_values(key, modulus, exponent, error);
    // Put back on success and failure alike, hence the stored result instead of an early return.
    // The caller may close its session afterwards, and later searches would then run on a dead
    // handle.
    searching_on_ = session_;
    return found;
}

}  // namespace token
