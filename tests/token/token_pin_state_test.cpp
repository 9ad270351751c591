// What a refused login says of the token's PIN: SoftHSM2's own flag after a wrong PIN, and the
// states it never reports (final try, locked) from a module that reports them on demand.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "softhsm_token.h"
#include "token/token_key.h"

namespace {

std::string hex(CK_ULONG value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lx", value);
    return text;
}

TEST(PinState, RefusalsSayWhatTheTokenReportsOfItsPin) {
    const std::string refused = "token \"fake\" refused the PIN";
    const struct {
        const char *name;
        CK_RV login_result;
        CK_FLAGS flags;
        std::string message;
    } cases[] = {
        {"wrong PIN, nothing reported", CKR_PIN_INCORRECT, 0, refused},
        {"few tries left", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW,
         refused + ": the token reports few PIN tries left before it locks the PIN"},
        {"final try", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
         refused + ": the token reports one PIN try left before it locks the PIN"},
        {"locked by this try", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED,
         refused + ": the PIN is locked (the token's security officer must set a new one)"},
        {"locked before", CKR_PIN_LOCKED, 0,
         refused + ": the PIN is locked (the token's security officer must set a new one)"},
        {"PIN of a wrong length", CKR_PIN_LEN_RANGE, CKF_USER_PIN_FINAL_TRY,
         refused + ": the token reports one PIN try left before it locks the PIN"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("QUORVEX_FAKE_LOGIN_RESULT", hex(c.login_result).c_str(), 1);
        setenv("QUORVEX_FAKE_PIN_FLAGS", hex(c.flags).c_str(), 1);
        token::SigningKey key;
        std::string error;
        EXPECT_FALSE(key.open(std::string("pkcs11:token=fake?module-path=") +
                                  QUORVEX_FAKE_PIN_MODULE + "&pin-value=secret-1",
                              error));
        EXPECT_EQ(error, c.message);
    }
    unsetenv("QUORVEX_FAKE_LOGIN_RESULT");
    unsetenv("QUORVEX_FAKE_PIN_FLAGS");
}

// SoftHSM2 sets CKF_USER_PIN_COUNT_LOW after every wrong PIN and clears it at the next right one;
// it never counts down to a final try nor locks the PIN.
TEST(PinState, SoftHsmReportsFewTriesAfterAWrongPin) {
    softhsm_token::Token token;
    token.import("test_only_rsa2048_pkcs1.der", "signer", "01");
    setenv("SOFTHSM2_CONF", token.conf().c_str(), 1);
    const std::string uri = "pkcs11:token=" + token.label() +
                            ";object=signer?module-path=" + softhsm_token::kModule + "&pin-value=";
    const struct {
        std::string pin;
        std::string error;
    } logins[] = {
        {"0000-wrong",
         "token \"quorvex-test\" refused the PIN: the token reports few PIN tries "
         "left before it locks the PIN"},
        {"0000-wrong",
         "token \"quorvex-test\" refused the PIN: the token reports few PIN tries "
         "left before it locks the PIN"},
        {softhsm_token::kPin, ""},
    };
    for (const auto &login : logins) {
        SCOPED_TRACE(login.pin);
        token::SigningKey key;
        std::string error;
        EXPECT_EQ(key.open(uri + login.pin, error), login.error.empty()) << error;
        EXPECT_EQ(error, login.error);
    }
    unsetenv("SOFTHSM2_CONF");
}

}  // namespace
