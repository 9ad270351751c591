// A network HSM as the tests see one: a PKCS#11 module that forwards every call to SoftHSM2 and
// adds, on demand, what a device behind a network does to its signatures. The tests load it by
// its path like any module (tests/support/hsm_standin.h).
//
// Settings, from the environment at C_Initialize (a C_Initialize after C_Finalize reads them
// again and starts the counts anew). A setting that does not parse fails C_Initialize with
// CKR_ARGUMENTS_BAD and one line on standard error naming it.
// - QUORVEX_HSM_TARGET: the module forwarded to (default /usr/lib/softhsm/libsofthsm2.so).
// - QUORVEX_HSM_SIGN_LATENCY_MS=N: each C_Sign (a failing, dropped or wrong one too) waits N ms
//   before it goes on, one round trip per signature; one refused while the device is gone
//   answers at once. No lock is held while waiting: signs on distinct sessions wait side by side.
// - QUORVEX_HSM_FAIL_EVERY=N: every Nth C_Sign returns QUORVEX_HSM_FAIL_RV (a hexadecimal CK_RV,
//   default CKR_DEVICE_ERROR) and hands back no signature. The operation is ended in SoftHSM2 as
//   a failing C_Sign ends it: the next C_SignInit on the session works.
// - QUORVEX_HSM_DROP_EVERY=N: every Nth C_Sign closes its session in SoftHSM2 and returns
//   CKR_SESSION_HANDLE_INVALID, as a dropped connection would; every later call on that handle
//   returns CKR_SESSION_HANDLE_INVALID too. SoftHSM2 ends the login with its last session.
// - QUORVEX_HSM_WRONG_EVERY=N: every Nth C_Sign returns CKR_OK with the middle byte of the
//   signature inverted.
// - QUORVEX_HSM_AWAY_AFTER=N with QUORVEX_HSM_AWAY_MS=T: once the Nth C_Sign has returned its
//   signature, the device is gone for T ms (-1: for good). Every session open then is closed in
//   SoftHSM2, and with them the login. While gone, a call on a session returns CKR_DEVICE_REMOVED,
//   and C_OpenSession, C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo and C_InitToken
//   return CKR_TOKEN_NOT_PRESENT; the slot list and slot information still answer, as a network
//   HSM's client library keeps its slots. Afterwards the old handles return
//   CKR_SESSION_HANDLE_INVALID, new sessions open, and they need a C_Login again.
// - QUORVEX_HSM_MAX_SESSIONS=N: C_GetTokenInfo reports ulMaxSessionCount N, and C_OpenSession
//   with N sessions open returns CKR_SESSION_COUNT.
// - QUORVEX_HSM_COUNT_FILE=path: rewritten (whole, by rename) after every C_Sign, C_OpenSession
//   and C_Login and at C_Finalize, one "name value" line each, counted since C_Initialize:
//     signs                C_Sign calls that reached the device: the count "every Nth" counts
//     forwarded            of those, signatures SoftHSM2 made and that were handed back
//     failed dropped wrong the faults above that happened
//     removals             times the device went away
//     sessions_opened      C_OpenSession calls that opened one
//     max_sessions_open    the most sessions open at once
//     logins               C_Login calls SoftHSM2 accepted
//     max_signs_in_flight  the most C_Sign calls between their start and their return at once
//
// "Every Nth" counts C_Sign calls with a signature buffer, across all sessions of the process; a
// length query (no buffer) is forwarded as it is, and a C_Sign refused while the device is gone
// is not counted. At one count, a drop comes before a failure, a failure before a wrong
// signature; the device goes away after any of them. Multi-part signing (C_SignUpdate,
// C_SignFinal) is forwarded without faults.
//
// Session handles are the stand-in's own, mapped to SoftHSM2's and never given twice, so that a
// dropped handle stays invalid whatever the target does with its numbers. SoftHSM2's
// notification callbacks are not passed on (it makes none). C_GetInfo answers with SoftHSM2's
// information, so a URI's library-manufacturer=SoftHSM still matches. SoftHSM2 is shared with any
// other user of it in the process: one that finalises it ends the stand-in's sessions as well.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

struct Settings {
    std::string target = "/usr/lib/softhsm/libsofthsm2.so";
    long latency_ms = 0;
    long fail_every = 0;
    CK_RV fail_rv = CKR_DEVICE_ERROR;
    long drop_every = 0;
    long wrong_every = 0;
    long away_after = 0;
    long away_ms = 0;
    long max_sessions = 0;
    std::string count_file;
};

// A whole number of at least minimum, or false with the reason on standard error.
bool read_number(const char *name, long minimum, long &value, int base = 10) {
    const char *text = std::getenv(name);
    if (text == nullptr) return true;
    char *end = nullptr;
    errno = 0;
    const long read = std::strtol(text, &end, base);
    if (*text == '\0' || *end != '\0' || errno != 0 || read < minimum) {
        std::fprintf(stderr, "hsm_standin: %s=%s is not a number of at least %ld\n", name, text,
                     minimum);
        return false;
    }
    value = read;
    return true;
}

bool read_settings(Settings &s) {
    if (const char *target = std::getenv("QUORVEX_HSM_TARGET")) s.target = target;
    if (const char *file = std::getenv("QUORVEX_HSM_COUNT_FILE")) s.count_file = file;
    long fail_rv = static_cast<long>(s.fail_rv);
    const bool read = read_number("QUORVEX_HSM_SIGN_LATENCY_MS", 0, s.latency_ms) &&
                      read_number("QUORVEX_HSM_FAIL_EVERY", 0, s.fail_every) &&
                      read_number("QUORVEX_HSM_FAIL_RV", 0, fail_rv, 16) &&
                      read_number("QUORVEX_HSM_DROP_EVERY", 0, s.drop_every) &&
                      read_number("QUORVEX_HSM_WRONG_EVERY", 0, s.wrong_every) &&
                      read_number("QUORVEX_HSM_AWAY_AFTER", 0, s.away_after) &&
                      read_number("QUORVEX_HSM_AWAY_MS", -1, s.away_ms) &&
                      read_number("QUORVEX_HSM_MAX_SESSIONS", 0, s.max_sessions);
    if (!read) return false;
    s.fail_rv = static_cast<CK_RV>(fail_rv);
    if (s.away_after > 0 && std::getenv("QUORVEX_HSM_AWAY_MS") == nullptr) {
        std::fprintf(stderr, "hsm_standin: QUORVEX_HSM_AWAY_AFTER needs QUORVEX_HSM_AWAY_MS\n");
        return false;
    }
    return true;
}

// A session as the caller knows it. use is held through each call forwarded on it, so that a
// close from another thread (the device going away, C_CloseAllSessions) waits for the call in
// progress instead of closing the session under it.
struct Session {
    Session(CK_SLOT_ID slot_id, CK_SESSION_HANDLE handle) : slot(slot_id), target(handle) {}
    const CK_SLOT_ID slot;
    const CK_SESSION_HANDLE target;
    std::mutex use;
    bool closed = false;
};

// What the count file shows, in its order.
enum Count {
    kSigns,
    kForwarded,
    kFailed,
    kDropped,
    kWrong,
    kRemovals,
    kSessionsOpened,
    kMaxSessionsOpen,
    kLogins,
    kMaxSignsInFlight,
    kCounts
};
const char *const kCountNames[kCounts] = {
    "signs",  "forwarded",          "failed",          "dropped",
    "wrong",  "removals",           "sessions_opened", "max_sessions_open",
    "logins", "max_signs_in_flight"};

using Clock = std::chrono::steady_clock;
constexpr int64_t kForGood = INT64_MAX;

Settings g_settings;
void *g_library = nullptr;
CK_FUNCTION_LIST *g_target = nullptr;
bool g_owns_target = false;  // SoftHSM2 initialised by this module, so finalised by it
std::atomic<bool> g_initialised{false};

std::mutex g_sessions_lock;  // the map and the next handle; never held while waiting on a Session
std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> g_sessions;
CK_SESSION_HANDLE g_next_handle = 0;

std::atomic<int64_t> g_away_until{0};  // steady clock nanoseconds; 0: never went away
std::array<std::atomic<unsigned long>, kCounts> g_counts{};
std::atomic<unsigned long> g_signs_in_flight{0};
std::mutex g_count_file_lock;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

bool away() { return now_ns() < g_away_until.load(); }

CK_FUNCTION_LIST *target() {
    return g_initialised.load(std::memory_order_acquire) ? g_target : nullptr;
}

void raise_to(std::atomic<unsigned long> &most, unsigned long value) {
    unsigned long seen = most.load();
    while (seen < value && !most.compare_exchange_weak(seen, value)) {
    }
}

void write_counts() {
    if (g_settings.count_file.empty()) return;
    std::lock_guard<std::mutex> lock(g_count_file_lock);
    std::string text;
    for (int i = 0; i < kCounts; ++i)
        text += std::string(kCountNames[i]) + " " + std::to_string(g_counts[i].load()) + "\n";
    // A reader sees the old counts or the new ones, never half a file.
    const std::string part = g_settings.count_file + "." + std::to_string(getpid()) + ".part";
    FILE *out = std::fopen(part.c_str(), "w");
    if (out == nullptr) return;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) == 0 && written) std::rename(part.c_str(), g_settings.count_file.c_str());
}

std::shared_ptr<Session> find_session(CK_SESSION_HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    const auto found = g_sessions.find(handle);
    return found == g_sessions.end() ? nullptr : found->second;
}

// Takes the sessions that match out of the map, so that no call finds them any more.
template <typename Match>
std::vector<std::shared_ptr<Session>> take_sessions(Match match) {
    std::vector<std::shared_ptr<Session>> taken;
    std::lock_guard<std::mutex> lock(g_sessions_lock);
    for (auto at = g_sessions.begin(); at != g_sessions.end();) {
        if (match(at->first, *at->second)) {
            taken.push_back(at->second);
            at = g_sessions.erase(at);
        } else {
            ++at;
        }
    }
    return taken;
}

std::vector<std::shared_ptr<Session>> take_session(CK_SESSION_HANDLE handle) {
    return take_sessions([&](CK_SESSION_HANDLE h, const Session &) { return h == handle; });
}

std::vector<std::shared_ptr<Session>> take_all_sessions() {
    return take_sessions([](CK_SESSION_HANDLE, const Session &) { return true; });
}

// Closes the session in SoftHSM2 once its call in progress has returned. Returns SoftHSM2's
// answer, or CKR_SESSION_HANDLE_INVALID when it was closed already.
CK_RV close_in_target(Session &session) {
    std::lock_guard<std::mutex> lock(session.use);
    if (session.closed) return CKR_SESSION_HANDLE_INVALID;
    session.closed = true;
    return g_target->C_CloseSession(session.target);
}

void close_all(const std::vector<std::shared_ptr<Session>> &sessions) {
    for (const auto &session : sessions) close_in_target(*session);
}

void go_away() {
    g_away_until = g_settings.away_ms < 0 ? kForGood : now_ns() + g_settings.away_ms * 1000000;
    ++g_counts[kRemovals];
    // C_OpenSession checks the time under the sessions' lock: none opens after this takes them.
    close_all(take_all_sessions());
}

// A call on a session: the caller's handle mapped to SoftHSM2's, the session held meanwhile.
template <typename Call>
CK_RV on_session(CK_SESSION_HANDLE handle, Call call) {
    CK_FUNCTION_LIST *t = target();
    if (t == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (away()) return CKR_DEVICE_REMOVED;
    const std::shared_ptr<Session> session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    std::lock_guard<std::mutex> lock(session->use);
    if (session->closed) return CKR_SESSION_HANDLE_INVALID;
    return call(t, session->target);
}

// A call on a slot's token, which needs the device.
template <typename Call>
CK_RV on_token(Call call) {
    CK_FUNCTION_LIST *t = target();
    if (t == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (away()) return CKR_TOKEN_NOT_PRESENT;
    return call(t);
}

CK_RV initialize(CK_VOID_PTR args) {
    if (g_initialised) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    Settings settings;
    if (!read_settings(settings)) return CKR_ARGUMENTS_BAD;
    void *library = dlopen(settings.target.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get_functions =
        library == nullptr
            ? nullptr
            : reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST *functions = nullptr;
    if (get_functions == nullptr || get_functions(&functions) != CKR_OK || functions == nullptr) {
        std::fprintf(stderr, "hsm_standin: cannot load the PKCS#11 module %s\n",
                     settings.target.c_str());
        if (library != nullptr) dlclose(library);
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = functions->C_Initialize(args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        dlclose(library);
        return rv;
    }
    g_settings = settings;
    g_library = library;
    g_target = functions;
    g_owns_target = rv == CKR_OK;
    g_away_until = 0;
    g_next_handle = 0x1000;  // far from SoftHSM2's small numbers: one passed by mistake is refused
    for (auto &count : g_counts) count = 0;
    g_signs_in_flight = 0;
    g_initialised.store(true, std::memory_order_release);
    write_counts();
    return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR reserved) {
    if (!g_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    close_all(take_all_sessions());
    const CK_RV rv = g_owns_target ? g_target->C_Finalize(reserved) : CKR_OK;
    write_counts();
    g_initialised = false;
    dlclose(g_library);
    g_library = nullptr;
    g_target = nullptr;
    return rv;
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return on_token([&](CK_FUNCTION_LIST *t) {
        const CK_RV rv = t->C_GetTokenInfo(slot, info);
        if (rv == CKR_OK && g_settings.max_sessions > 0)
            info->ulMaxSessionCount = static_cast<CK_ULONG>(g_settings.max_sessions);
        return rv;
    });
}

CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                   CK_SESSION_HANDLE_PTR handle) {
    CK_FUNCTION_LIST *t = target();
    if (t == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (handle == nullptr) return CKR_ARGUMENTS_BAD;
    {
        std::lock_guard<std::mutex> lock(g_sessions_lock);
        if (away()) return CKR_TOKEN_NOT_PRESENT;
        if (g_settings.max_sessions > 0 &&
            g_sessions.size() >= static_cast<size_t>(g_settings.max_sessions))
            return CKR_SESSION_COUNT;
        CK_SESSION_HANDLE opened = 0;
        const CK_RV rv = t->C_OpenSession(slot, flags, nullptr, nullptr, &opened);
        if (rv != CKR_OK) return rv;
        *handle = g_next_handle++;
        g_sessions[*handle] = std::make_shared<Session>(slot, opened);
        ++g_counts[kSessionsOpened];
        raise_to(g_counts[kMaxSessionsOpen], g_sessions.size());
    }
    write_counts();
    return CKR_OK;
}

CK_RV close_session(CK_SESSION_HANDLE handle) {
    if (target() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const auto taken = take_session(handle);
    return taken.empty() ? CKR_SESSION_HANDLE_INVALID : close_in_target(*taken.front());
}

CK_RV close_all_sessions(CK_SLOT_ID slot) {
    CK_FUNCTION_LIST *t = target();
    if (t == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    close_all(take_sessions([&](CK_SESSION_HANDLE, const Session &s) { return s.slot == slot; }));
    return t->C_CloseAllSessions(slot);
}

CK_RV login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    const CK_RV rv = on_session(handle, [&](CK_FUNCTION_LIST *t, CK_SESSION_HANDLE own) {
        return t->C_Login(own, user, pin, length);
    });
    if (rv == CKR_OK) {
        ++g_counts[kLogins];
        write_counts();
    }
    return rv;
}

bool every(long n, unsigned long count) {
    return n > 0 && count % static_cast<unsigned long>(n) == 0;
}

// Ends the signing operation in SoftHSM2 without handing its signature to anyone.
void sign_into_nothing(CK_FUNCTION_LIST *t, CK_SESSION_HANDLE own, CK_BYTE_PTR data,
                       CK_ULONG length) {
    CK_ULONG size = 0;
    if (t->C_Sign(own, data, length, nullptr, &size) != CKR_OK) return;
    std::vector<CK_BYTE> discarded(size);
    t->C_Sign(own, data, length, discarded.data(), &size);
}

// The signing call with the faults, once it holds its session.
CK_RV sign_with_faults(CK_FUNCTION_LIST *t, CK_SESSION_HANDLE handle, Session &session,
                       unsigned long count, CK_BYTE_PTR data, CK_ULONG length,
                       CK_BYTE_PTR signature, CK_ULONG_PTR signature_length) {
    if (away()) return CKR_DEVICE_REMOVED;
    if (session.closed) return CKR_SESSION_HANDLE_INVALID;
    if (every(g_settings.drop_every, count)) {
        take_session(handle);
        session.closed = true;
        t->C_CloseSession(session.target);
        ++g_counts[kDropped];
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (every(g_settings.fail_every, count)) {
        sign_into_nothing(t, session.target, data, length);
        ++g_counts[kFailed];
        return g_settings.fail_rv;
    }
    const CK_RV rv = t->C_Sign(session.target, data, length, signature, signature_length);
    if (rv != CKR_OK) return rv;
    ++g_counts[kForwarded];
    if (every(g_settings.wrong_every, count) && *signature_length > 0) {
        signature[*signature_length / 2] ^= 0xFF;
        ++g_counts[kWrong];
    }
    return CKR_OK;
}

CK_RV sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_length) {
    if (signature == nullptr || signature_length == nullptr) {
        return on_session(handle, [&](CK_FUNCTION_LIST *t, CK_SESSION_HANDLE own) {
            return t->C_Sign(own, data, length, signature, signature_length);
        });
    }
    CK_FUNCTION_LIST *t = target();
    if (t == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (away()) return CKR_DEVICE_REMOVED;
    const std::shared_ptr<Session> session = find_session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    const unsigned long count = ++g_counts[kSigns];
    raise_to(g_counts[kMaxSignsInFlight], ++g_signs_in_flight);
    // The round trip, before the session is held: a close meanwhile need not wait for it.
    if (g_settings.latency_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_settings.latency_ms));
    CK_RV rv;
    {
        std::lock_guard<std::mutex> lock(session->use);
        rv =
            sign_with_faults(t, handle, *session, count, data, length, signature, signature_length);
    }
    --g_signs_in_flight;
    if (static_cast<long>(count) == g_settings.away_after) go_away();
    write_counts();
    return rv;
}

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list);

// Forwarded as they are: what needs no device.
#define QUORVEX_FORWARD(name)                                                      \
    list.name = [](auto... args) -> CK_RV {                                        \
        CK_FUNCTION_LIST *t = target();                                            \
        if (t == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;                     \
        return t->name != nullptr ? t->name(args...) : CKR_FUNCTION_NOT_SUPPORTED; \
    }
// Forwarded on the token of the slot they name first.
#define QUORVEX_FORWARD_ON_TOKEN(name)                                                       \
    list.name = [](CK_SLOT_ID slot, auto... rest) -> CK_RV {                                 \
        return on_token([&](CK_FUNCTION_LIST *t) {                                           \
            return t->name != nullptr ? t->name(slot, rest...) : CKR_FUNCTION_NOT_SUPPORTED; \
        });                                                                                  \
    }
// Forwarded on the session they name first.
#define QUORVEX_FORWARD_ON_SESSION(name)                                                    \
    list.name = [](CK_SESSION_HANDLE handle, auto... rest) -> CK_RV {                       \
        return on_session(handle, [&](CK_FUNCTION_LIST *t, CK_SESSION_HANDLE own) {         \
            return t->name != nullptr ? t->name(own, rest...) : CKR_FUNCTION_NOT_SUPPORTED; \
        });                                                                                 \
    }

CK_FUNCTION_LIST make_list() {
    CK_FUNCTION_LIST list;
    std::memset(&list, 0, sizeof list);
    list.version = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    list.C_Initialize = initialize;
    list.C_Finalize = finalize;
    list.C_GetFunctionList = get_function_list;
    list.C_GetTokenInfo = get_token_info;
    list.C_OpenSession = open_session;
    list.C_CloseSession = close_session;
    list.C_CloseAllSessions = close_all_sessions;
    list.C_Login = login;
    list.C_Sign = sign;
    QUORVEX_FORWARD(C_GetInfo);
    QUORVEX_FORWARD(C_GetSlotList);
    QUORVEX_FORWARD(C_GetSlotInfo);
    QUORVEX_FORWARD(C_WaitForSlotEvent);
    QUORVEX_FORWARD_ON_TOKEN(C_GetMechanismList);
    QUORVEX_FORWARD_ON_TOKEN(C_GetMechanismInfo);
    QUORVEX_FORWARD_ON_TOKEN(C_InitToken);
    QUORVEX_FORWARD_ON_SESSION(C_InitPIN);
    QUORVEX_FORWARD_ON_SESSION(C_SetPIN);
    QUORVEX_FORWARD_ON_SESSION(C_GetSessionInfo);
    QUORVEX_FORWARD_ON_SESSION(C_GetOperationState);
    QUORVEX_FORWARD_ON_SESSION(C_SetOperationState);
    QUORVEX_FORWARD_ON_SESSION(C_Logout);
    QUORVEX_FORWARD_ON_SESSION(C_CreateObject);
    QUORVEX_FORWARD_ON_SESSION(C_CopyObject);
    QUORVEX_FORWARD_ON_SESSION(C_DestroyObject);
    QUORVEX_FORWARD_ON_SESSION(C_GetObjectSize);
    QUORVEX_FORWARD_ON_SESSION(C_GetAttributeValue);
    QUORVEX_FORWARD_ON_SESSION(C_SetAttributeValue);
    QUORVEX_FORWARD_ON_SESSION(C_FindObjectsInit);
    QUORVEX_FORWARD_ON_SESSION(C_FindObjects);
    QUORVEX_FORWARD_ON_SESSION(C_FindObjectsFinal);
    QUORVEX_FORWARD_ON_SESSION(C_EncryptInit);
    QUORVEX_FORWARD_ON_SESSION(C_Encrypt);
    QUORVEX_FORWARD_ON_SESSION(C_EncryptUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_EncryptFinal);
    QUORVEX_FORWARD_ON_SESSION(C_DecryptInit);
    QUORVEX_FORWARD_ON_SESSION(C_Decrypt);
    QUORVEX_FORWARD_ON_SESSION(C_DecryptUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_DecryptFinal);
    QUORVEX_FORWARD_ON_SESSION(C_DigestInit);
    QUORVEX_FORWARD_ON_SESSION(C_Digest);
    QUORVEX_FORWARD_ON_SESSION(C_DigestUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_DigestKey);
    QUORVEX_FORWARD_ON_SESSION(C_DigestFinal);
    QUORVEX_FORWARD_ON_SESSION(C_SignInit);
    QUORVEX_FORWARD_ON_SESSION(C_SignUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_SignFinal);
    QUORVEX_FORWARD_ON_SESSION(C_SignRecoverInit);
    QUORVEX_FORWARD_ON_SESSION(C_SignRecover);
    QUORVEX_FORWARD_ON_SESSION(C_VerifyInit);
    QUORVEX_FORWARD_ON_SESSION(C_Verify);
    QUORVEX_FORWARD_ON_SESSION(C_VerifyUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_VerifyFinal);
    QUORVEX_FORWARD_ON_SESSION(C_VerifyRecoverInit);
    QUORVEX_FORWARD_ON_SESSION(C_VerifyRecover);
    QUORVEX_FORWARD_ON_SESSION(C_DigestEncryptUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_DecryptDigestUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_SignEncryptUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_DecryptVerifyUpdate);
    QUORVEX_FORWARD_ON_SESSION(C_GenerateKey);
    QUORVEX_FORWARD_ON_SESSION(C_GenerateKeyPair);
    QUORVEX_FORWARD_ON_SESSION(C_WrapKey);
    QUORVEX_FORWARD_ON_SESSION(C_UnwrapKey);
    QUORVEX_FORWARD_ON_SESSION(C_DeriveKey);
    QUORVEX_FORWARD_ON_SESSION(C_SeedRandom);
    QUORVEX_FORWARD_ON_SESSION(C_GenerateRandom);
    QUORVEX_FORWARD_ON_SESSION(C_GetFunctionStatus);
    QUORVEX_FORWARD_ON_SESSION(C_CancelFunction);
    return list;
}

CK_FUNCTION_LIST g_list = make_list();

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &g_list;
    return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    return get_function_list(list);
}
