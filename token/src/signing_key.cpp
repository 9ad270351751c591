// A private RSA key on a token, signing RSASSA-PSS over SHA-256 on a pool of sessions, and trying
// again on a fresh session when one fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <mbedtls/rsa.h>

#include <cipher/building_blocks.h>

#include "key_uri.h"
#include "token/token_key.h"
#include "token_session.h"

namespace token {

namespace {

constexpr size_t kDigestBytes = 32;

// A signature the token failed (not one it refused) is tried this many times in all.
constexpr int kFailedSignTries = 4;
// The waits between tries: doubling from the first to the last, until retry_for has passed.
constexpr std::chrono::milliseconds kFirstWait{10};
constexpr std::chrono::milliseconds kLongestWait{1000};

// What a failed call says about the session and the token.
enum class Failure {
    refused,        // the token will not make this signature: no retry helps
    session_lost,   // the session is gone (dropped, closed): a new one may sign
    device_failed,  // the token failed this call: a new session may sign, a few times
    token_gone,     // the token is not there (removed, not present): wait for it
    not_logged_in,  // a new session of a token that came back: log in again
    key_lost,       // the key's handle no longer names it (a token that came back): find it
};

Failure classify(CK_RV rv) {
    switch (rv) {
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
            return Failure::session_lost;
        case CKR_DEVICE_ERROR:
        case CKR_FUNCTION_FAILED:
        case CKR_DEVICE_MEMORY:
        case CKR_GENERAL_ERROR:
            return Failure::device_failed;
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_SLOT_ID_INVALID:
            return Failure::token_gone;
        case CKR_USER_NOT_LOGGED_IN:
            return Failure::not_logged_in;
        case CKR_KEY_HANDLE_INVALID:
        case CKR_OBJECT_HANDLE_INVALID:
            return Failure::key_lost;
        default:
            return Failure::refused;
    }
}

}  // namespace

struct SigningKey::State {
    KeyUri uri;  // kept to log in again and find the key again
    TokenSession session;
    std::atomic<CK_OBJECT_HANDLE> key{0};  // found again by one signer while others sign
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    SignMechanism mechanism = SignMechanism::pss_over_digest;
    std::chrono::milliseconds retry_for{30000};
    bool open = false;

    // The pool: each slot a session (or none, after a failure: opened again when taken), free
    // or taken by one signature.
    struct Slot {
        CK_SESSION_HANDLE handle = 0;
        bool open = false;
        bool taken = false;
    };
    std::mutex pool_mutex;
    std::condition_variable slot_freed;
    std::vector<Slot> slots;
    // What the whole token needs, once for every session: a login or a search for the key after
    // it came back. Held while that is done; unusable is set for good once the token refused the
    // PIN or showed another key.
    std::mutex token_mutex;
    bool unusable = false;
    std::string unusable_reason;

    size_t take_slot();
    void give_back(size_t slot, bool lost);
    bool log_in_again(CK_SESSION_HANDLE on, std::string &error);
    bool find_key_again(CK_SESSION_HANDLE on, std::string &error);
    CK_RV sign_on(CK_SESSION_HANDLE on, const uint8_t *message, size_t length, uint8_t *signature);
};

SigningKey::SigningKey() : state_(new State) {}

SigningKey::~SigningKey() {
    if (!state_) return;
    CK_FUNCTION_LIST *f = state_->session.functions();
    // The TokenSession closes its own session; every other one open is closed here.
    for (const State::Slot &slot : state_->slots) {
        if (slot.open && slot.handle != state_->session.handle()) f->C_CloseSession(slot.handle);
    }
}

bool SigningKey::open(const std::string &uri_text, std::string &error, const OpenOptions &options) {
    State &s = *state_;
    if (!parse_key_uri(uri_text, s.uri, error)) return false;
    if (s.uri.has_type && s.uri.object_class != CKO_PRIVATE_KEY) {
        error = "only type=private names a key that signs";
        return false;
    }
    // Log in before searching: tokens hide private objects until then.
    if (!s.session.open(s.uri, error) || !s.session.login(s.uri, true, error)) return false;

    CK_OBJECT_HANDLE key = 0;
    if (!s.session.find_one(s.uri, {CKO_PRIVATE_KEY}, "private key", key, error) ||
        !s.session.rsa_public_values(key, s.modulus, s.exponent, error))
        return false;
    s.key = key;

    if (options.allow_pss_over_digest && s.session.offers(CKM_RSA_PKCS_PSS, CKF_SIGN)) {
        s.mechanism = SignMechanism::pss_over_digest;
    } else if (s.session.offers(CKM_SHA256_RSA_PKCS_PSS, CKF_SIGN)) {
        s.mechanism = SignMechanism::pss_with_sha256;
    } else {
        error = "token " + s.session.label() + " offers no RSA-PSS signing";
        return false;
    }
    // The pool: the first session and as many more as asked for and the token allows. One that
    // the token will not open leaves the pool at the sessions it has.
    size_t wanted = std::max<size_t>(options.sessions, 1);
    const CK_ULONG limit = s.session.max_sessions();
    if (limit > 0) wanted = std::min<size_t>(wanted, limit);
    s.slots.push_back({s.session.handle(), true, false});
    while (s.slots.size() < wanted) {
        CK_SESSION_HANDLE more = 0;
        if (s.session.open_another(more) != CKR_OK) break;
        s.slots.push_back({more, true, false});
    }
    s.retry_for = options.retry_for;
    s.open = true;
    return true;
}

const std::vector<uint8_t> &SigningKey::modulus() const { return state_->modulus; }
const std::vector<uint8_t> &SigningKey::exponent() const { return state_->exponent; }
SignMechanism SigningKey::mechanism() const { return state_->mechanism; }
size_t SigningKey::sessions() const { return state_->slots.size(); }

size_t SigningKey::State::take_slot() {
    std::unique_lock<std::mutex> lock(pool_mutex);
    for (;;) {
        for (size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i].taken) {
                slots[i].taken = true;
                return i;
            }
        }
        slot_freed.wait(lock);
    }
}

// A lost session is closed (its handle may be dead already) and opened again when next taken.
void SigningKey::State::give_back(size_t slot, bool lost) {
    {
        std::lock_guard<std::mutex> lock(pool_mutex);
        Slot &taken = slots[slot];
        if (lost && taken.open) {
            session.functions()->C_CloseSession(taken.handle);
            taken.open = false;
        }
        taken.taken = false;
    }
    slot_freed.notify_one();
}

bool SigningKey::State::log_in_again(CK_SESSION_HANDLE on, std::string &error) {
    std::lock_guard<std::mutex> lock(token_mutex);
    if (unusable) {
        error = unusable_reason;
        return false;
    }
    // Logged in already (another session did it since): a login rewrites a token's files, so it
    // is made once for all sessions.
    CK_SESSION_INFO info;
    if (session.functions()->C_GetSessionInfo(on, &info) == CKR_OK &&
        (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS))
        return true;
    bool refused = false;
    if (session.login_again(uri, on, refused, error)) return true;
    // A PIN refused once is never offered again: a token locks it after a few.
    if (refused) {
        unusable = true;
        unusable_reason = error + " when logging in again; it is not tried again";
    }
    return false;
}

bool SigningKey::State::find_key_again(CK_SESSION_HANDLE on, std::string &error) {
    std::lock_guard<std::mutex> lock(token_mutex);
    if (unusable) {
        error = unusable_reason;
        return false;
    }
    // Found through the session that lost it: every session of the process shares the handles.
    CK_OBJECT_HANDLE found = 0;
    std::vector<uint8_t> found_modulus;
    std::vector<uint8_t> found_exponent;
    if (!session.find_private_key_on(on, uri, found, found_modulus, found_exponent, error))
        return false;
    if (found_modulus != modulus || found_exponent != exponent) {
        unusable = true;
        unusable_reason = "the key the URI names on token " + session.label() +
                          " is no longer the one the run opened";
        error = unusable_reason;
        return false;
    }
    key = found;
    return true;
}

CK_RV SigningKey::State::sign_on(CK_SESSION_HANDLE on, const uint8_t *message, size_t length,
                                 uint8_t *signature) {
    CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, kDigestBytes};
    CK_MECHANISM how = {
        mechanism == SignMechanism::pss_over_digest ? CKM_RSA_PKCS_PSS : CKM_SHA256_RSA_PKCS_PSS,
        &params, sizeof params};
    CK_FUNCTION_LIST *f = session.functions();
    CK_ULONG written = modulus.size();
    CK_RV rv = f->C_SignInit(on, &how, key.load());
    if (rv == CKR_OK)
        rv = f->C_Sign(on, const_cast<uint8_t *>(message), length, signature, &written);
    if (rv == CKR_OK && written != modulus.size()) rv = CKR_FUNCTION_FAILED;
    return rv;
}

SignOutcome SigningKey::sign_for(const uint8_t *data, size_t length, uint8_t *signature,
                                 const uint8_t *digest, const std::function<bool()> &stopping) {
    State &s = *state_;
    if (!s.open || data == nullptr || signature == nullptr)
        return {Signed::failed, "the key on the token is not open"};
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

    const auto give_up_at = std::chrono::steady_clock::now() + s.retry_for;
    std::chrono::milliseconds wait = kFirstWait;
    int failed_tries = 0;
    std::string last;
    for (;;) {
        std::string error;
        const size_t slot = s.take_slot();
        State::Slot &taken = s.slots[slot];  // this caller's alone until given back
        CK_RV rv = CKR_OK;
        if (!taken.open) {
            rv = s.session.open_another(taken.handle);
            taken.open = rv == CKR_OK;
        }
        if (rv == CKR_OK) rv = s.sign_on(taken.handle, message, message_length, signature);
        Failure failure = classify(rv);
        // A token that came back: its new sessions need the login (its private objects are
        // hidden until then), and its key's handle may have changed. Done on this session, then
        // the signature is tried again at once.
        if (rv != CKR_OK && (failure == Failure::not_logged_in || failure == Failure::key_lost) &&
            s.log_in_again(taken.handle, error) && s.find_key_again(taken.handle, error)) {
            rv = s.sign_on(taken.handle, message, message_length, signature);
            failure = classify(rv);
        }
        if (rv == CKR_OK) {
            s.give_back(slot, false);
            return {};
        }
        const bool lost = failure != Failure::refused;
        s.give_back(slot, lost);
        {
            std::lock_guard<std::mutex> lock(s.token_mutex);
            if (s.unusable) return {Signed::unavailable, s.unusable_reason};
        }
        if (!error.empty()) {
            // The login or the search failed for another reason: the token is tried again.
            last = error;
        } else {
            last = describe(("signing on token " + s.session.label()).c_str(), rv);
        }
        if (failure == Failure::refused) return {Signed::failed, last};
        if (failure == Failure::device_failed && ++failed_tries >= kFailedSignTries)
            return {Signed::failed, last + " (" + std::to_string(kFailedSignTries) + " tries)"};
        if (std::chrono::steady_clock::now() + wait > give_up_at) {
            return {Signed::unavailable, last + "; tried again for " +
                                             std::to_string(s.retry_for.count()) +
                                             " ms, the token did not come back"};
        }
        // The wait is cut short by a stop: the caller then ends its run.
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            if (stopping && stopping()) return {Signed::stopped, last};
            std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(10)));
        }
        wait = std::min(wait * 2, kLongestWait);
    }
}

int SigningKey::sign(const uint8_t *data, size_t length, uint8_t *signature,
                     const uint8_t *digest) {
    if (!state_->open || data == nullptr || signature == nullptr)
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    const SignOutcome outcome = sign_for(data, length, signature, digest, nullptr);
    return outcome.status == Signed::ok ? 0 : MBEDTLS_ERR_RSA_PRIVATE_FAILED;
}

}  // namespace token
