// A PKCS#11 module of one token that refuses every login, for the PIN states SoftHSM2 never
// reports. QUORVEX_FAKE_LOGIN_RESULT is the CK_RV C_Login returns (hexadecimal, default
// CKR_PIN_INCORRECT); QUORVEX_FAKE_PIN_FLAGS the flags (hexadecimal) C_GetTokenInfo adds once a
// login was refused. Only the calls a login makes are there.
#include <cstdlib>
#include <cstring>

#include <p11-kit/pkcs11.h>

namespace {

// Hands out a function table whose login sets g_refused, which later token information calls read
// to add the configured flags. A caller takes the table from C_GetFunctionList, finds slot 1,
// opens a session and logs in. Nothing clears g_refused, not even C_Finalize, so it lasts as long
// as the loaded module.
bool g_refused = false;

// Looked up on each call. Base 16 takes "a0" and "0xa0" alike; a set value without digits gives 0,
// not the fallback.
CK_ULONG from_environment(const char *name, CK_ULONG fallback) {
    const char *text = std::getenv(name);
    return text != nullptr ? std::strtoul(text, nullptr, 16) : fallback;
}

// PKCS#11 text fields are blank-padded with no terminating null; text must fit in size.
void pad(CK_UTF8CHAR *field, size_t size, const char *text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::strlen(text));
}

CK_RV initialize(CK_VOID_PTR) { return CKR_OK; }
CK_RV finalize(CK_VOID_PTR) { return CKR_OK; }

CK_RV get_info(CK_INFO_PTR info) {
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    pad(info->manufacturerID, sizeof info->manufacturerID, "quorvex tests");
    pad(info->libraryDescription, sizeof info->libraryDescription, "fake PIN states");
    return CKR_OK;
}

// A null slots asks for the count alone; otherwise *count is first read as the buffer's capacity.
CK_RV get_slot_list(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    if (slots != nullptr) {
        if (*count < 1) return CKR_BUFFER_TOO_SMALL;
        slots[0] = 1;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV get_token_info(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
    std::memset(info, 0, sizeof *info);
    pad(info->label, sizeof info->label, "fake");
    pad(info->manufacturerID, sizeof info->manufacturerID, "quorvex tests");
    pad(info->model, sizeof info->model, "fake");
    pad(info->serialNumber, sizeof info->serialNumber, "1");
    info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    // With the variable at 40000, the token shows CKF_USER_PIN_LOCKED only after a login attempt.
    if (g_refused) info->flags |= from_environment("QUORVEX_FAKE_PIN_FLAGS", 0);
    return CKR_OK;
}

CK_RV open_session(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    *session = 1;
    return CKR_OK;
}

CK_RV close_session(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    g_refused = true;
    return from_environment("QUORVEX_FAKE_LOGIN_RESULT", CKR_PIN_INCORRECT);
}

CK_FUNCTION_LIST make_functions() {
    CK_FUNCTION_LIST functions;
    // Entries not assigned below stay null, so a caller must not call them.
    std::memset(&functions, 0, sizeof functions);
    functions.version = {2, 40};
    functions.C_Initialize = initialize;
    functions.C_Finalize = finalize;
    functions.C_GetInfo = get_info;
    functions.C_GetSlotList = get_slot_list;
    functions.C_GetTokenInfo = get_token_info;
    functions.C_OpenSession = open_session;
    functions.C_CloseSession = close_session;
    functions.C_Login = login;
    return functions;
}

// Static, since callers keep the pointer C_GetFunctionList gives them.
CK_FUNCTION_LIST g_functions = make_functions();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    *list = &g_functions;
    return CKR_OK;
}
