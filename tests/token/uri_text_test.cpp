// Telling a pkcs11: URI from a file name, and the URI as logs show it: the path attributes with
// their values percent-encoded, the query attributes by name alone, whatever a hostile or
// careless URI holds (a PIN with a raw ';', '?' or '&', escape codes, unknown attributes).
#include <string>

#include <gtest/gtest.h>

#include "token/token_key.h"

namespace {

TEST(UriText, TheSchemeIsRecognisedInAnyCase) {
    const struct {
        const char *value;
        bool is_uri;
    } cases[] = {
        {"pkcs11:object=b", true},
        {"PKCS11:object=b", true},
        {"Pkcs11:object=b", true},
        {"pKcS11:", true},
        {"pkcs11", false},
        {"pkcs12:object=b", false},
        {"keys/pkcs11:object=b", false},
        {" pkcs11:object=b", false},
        {"", false},
        {"pkcs11;object=b", false},
    };
    for (const auto &c : cases) EXPECT_EQ(token::is_pkcs11_uri(c.value), c.is_uri) << c.value;
}

TEST(UriText, RedactionShowsPathValuesAndOnlyTheNamesOfTheQuery) {
    const struct {
        std::string uri;
        std::string shown;
    } cases[] = {
        {"pkcs11:token=a;object=b?pin-value=9471-secret&module-name=m",
         "pkcs11:token=a;object=b?pin-value=(hidden)&module-name=(hidden)"},
        {"PKCS11:token=a?module-path=/opt/m.so&pin-value=9471-secret",
         "pkcs11:token=a?module-path=(hidden)&pin-value=(hidden)"},
        // p11-kit takes a raw ';' or '?' in a query value as part of it.
        {"pkcs11:object=b?pin-value=94;71?secret", "pkcs11:object=b?pin-value=(hidden)"},
        {"pkcs11:object=b?pin-value=94?71;token=secret", "pkcs11:object=b?pin-value=(hidden)"},
        // A raw '&' ends the PIN for p11-kit; what follows is no name to show either.
        {"pkcs11:object=b?pin-value=94&71-secret", "pkcs11:object=b?pin-value=(hidden)&(hidden)"},
        {"pkcs11:object=b?pin-value=94&71=secret",
         "pkcs11:object=b?pin-value=(hidden)&(unknown)=(hidden)"},
        {"pkcs11:object=b?pin-value=%39%34%26%37%31", "pkcs11:object=b?pin-value=(hidden)"},
        {"pkcs11:object=b?pin-source=file:/home/me/pin", "pkcs11:object=b?pin-source=(hidden)"},
        // Path values decoded and encoded again: the same value reads the same.
        {"pkcs11:id=%01%a2;model=SoftHSM%20v2;token=x y",
         "pkcs11:id=%01%A2;model=SoftHSM%20v2;token=x%20y"},
        {"pkcs11:token=\x1b[2J\n;object=%0A%1b", "pkcs11:token=%1B[2J%0A;object=%0A%1B"},
        {"pkcs11:token=100%;object=%4", "pkcs11:token=100%25;object=%254"},
        // A PIN in the path is no path attribute: nothing of it is shown.
        {"pkcs11:token=a;pin-value=9471-secret", "pkcs11:token=a;(unknown)=(hidden)"},
        {"pkcs11:token=a;9471-secret", "pkcs11:token=a;(hidden)"},
        {"pkcs11:", "pkcs11:"},
        {"pkcs11:?", "pkcs11:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        const std::string shown = token::redacted_uri(c.uri);
        EXPECT_EQ(shown, c.shown);
        for (const char *secret : {"9471", "secret", "94", "71", "\n", "\x1b", "/home"})
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
