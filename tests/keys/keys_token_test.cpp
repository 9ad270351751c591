// quorvex-keys on a SoftHSM2 token: a signing key generated inside it signs images that verify,
// has the record quorvex prints, cannot be read out, and its label or id cannot be taken twice.
#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "keys_workspace.h"
#include "softhsm_token.h"

namespace {

using keys_workspace::KeysWorkspace;
using keys_workspace::printed_digest;
using softhsm_token::kPin;

// What the module itself says of the private key labelled label: its CKA_SENSITIVE and
// CKA_EXTRACTABLE, and the result of asking for its private exponent.
struct PrivateKeyView {
    // Each default is the value the test rejects, so a module that fails to load, a failed login
    // or a missing key cannot pass for a protected key.
    bool found = false;
    CK_BBOOL sensitive = CK_FALSE;
    CK_BBOOL extractable = CK_TRUE;
    CK_RV exponent_read = CKR_OK;
};

// Loads the PKCS#11 module into the test process and asks it directly, so the answer does not
// depend on what quorvex-keys or pkcs11-tool report. The label is taken by value because
// CK_ATTRIBUTE needs a pointer to non-const data.
PrivateKeyView view_private_key(const softhsm_token::Token &token, std::string label) {
    PrivateKeyView view;
    // The module runs in this process here, not in a child that work_ starts, so the token's
    // variable must be set in this process before C_Initialize. It stays set afterwards.
    setenv(token.env().first.c_str(), token.env().second.c_str(), 1);
    void *module = dlopen(softhsm_token::kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return view;
    auto get_list =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST **)>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST *f = nullptr;
    // The short-circuit order matters: the function list is used only once it has been fetched,
    // and C_Finalize below runs only after a successful C_Initialize.
    if (get_list != nullptr && get_list(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK) {
        CK_SLOT_ID slots[4];
        // On input the room in slots, on output the number of slots found. With more than four the
        // call fails and the view stays at its defaults.
        CK_ULONG count = 4;
        CK_SESSION_HANDLE session = 0;
        std::string pin = kPin;
        // A read-only session is enough, but the login is needed: a private object stays invisible
        // to a search without it. The first slot holding a token is used, with no check of its
        // label.
        if (f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count > 0 &&
            f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK &&
            f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()),
                       pin.size()) == CKR_OK) {
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            // Both attributes must match; the class keeps out a public key that has the same
            // label.
            CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                                     {CKA_LABEL, label.data(), label.size()}};
            CK_OBJECT_HANDLE key = 0;
            CK_ULONG found = 0;
            f->C_FindObjectsInit(session, search, 2);
            // At most one handle is asked for, so found is 0 or 1 and a second key with this label
            // would go unnoticed.
            f->C_FindObjects(session, &key, 1, &found);
            f->C_FindObjectsFinal(session);
            view.found = found == 1;
            CK_ATTRIBUTE flags[] = {{CKA_SENSITIVE, &view.sensitive, sizeof view.sensitive},
                                    {CKA_EXTRACTABLE, &view.extractable, sizeof view.extractable}};
            if (view.found) f->C_GetAttributeValue(session, key, flags, 2);
            // Room for the exponent of a 4096-bit key, so a short buffer is not what makes the
            // read fail. It is asked for apart from the flags to get a result code of its own.
            unsigned char exponent[512];
            CK_ATTRIBUTE secret = {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent};
            if (view.found) view.exponent_read = f->C_GetAttributeValue(session, key, &secret, 1);
        }
        // Also ends the session and its login, and must come before the module is unloaded.
        f->C_Finalize(nullptr);
    }
    dlclose(module);
    return view;
}

// Each test gets a token and a workspace of its own, so labels and ids used in one test cannot
// clash with another's.
class KeysToken : public testing::Test {
  protected:
    KeysToken() : token_("quorvex-keys") {
        work_.set_env(token_.env());
        tool_runner::write_text(token_.file("pin"), kPin + "\n");
    }

    // The key's URI; with_pin adds the PIN file.
    std::string uri(const std::string &path, bool with_pin = true) const {
        // For example, uri("object=release", false) gives
        // "pkcs11:token=quorvex-keys;object=release?module-path=" and the module's path, with no
        // pin-source.
        return "pkcs11:token=quorvex-keys;" + path + "?module-path=" + softhsm_token::kModule +
               (with_pin ? "&pin-source=file:" + token_.file("pin") : "");
    }

    // Logs in on every call, so that listings include the private objects.
    tool_runner::RunResult pkcs11_tool(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {
            "--module", softhsm_token::kModule, "--token-label", "quorvex-keys", "--login", "--pin",
            kPin};
        all.insert(all.end(), args.begin(), args.end());
        return work_.run(softhsm_token::kPkcs11Tool, all);
    }

    softhsm_token::Token token_;
    KeysWorkspace work_;
};

TEST_F(KeysToken, AGeneratedKeySignsAndNeverLeavesTheToken) {
    const auto made = work_.keys({"signer", "-o", uri("object=release;id=%2a")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string digest = printed_digest(made.out);
    // Also rules out the "" that printed_digest returns when there is no hash, which would let the
    // comparisons below succeed on two empty strings.
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(made.out.find(kPin), std::string::npos);
    EXPECT_EQ(made.err.find(kPin), std::string::npos);

    // The record needs no PIN; quorvex signs on the token and prints the same pin.
    const auto record = work_.keys({"record", uri("object=release", false)});
    ASSERT_EQ(record.exit_code, 0) << record.err;
    EXPECT_EQ(printed_digest(record.out), digest);
    ASSERT_EQ(work_.keys({"devices", "--count", "1", "-o", work_.file("fleet")}).exit_code, 0);
    const std::string firmware_key = work_.file("fleet/device-00001.key");
    // Signing finds the key by its id alone, the record and the verification by its label alone;
    // equal digests show that both name the same pair.
    const auto packaged = work_.package(firmware_key, uri("id=%2a"), work_.file("img"));
    ASSERT_EQ(packaged.exit_code, 0) << packaged.err;
    EXPECT_EQ(printed_digest(packaged.out), digest);
    const auto verified = work_.run(
        QUORVEX_VERIFY_BINARY, {"-m", work_.file("img"), "-s", uri("object=release", false), "-e",
                                firmware_key, "-k", digest});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

    // The token tells that the private key is sensitive, never extractable and signs only, and
    // refuses to give its value.
    const auto listed = pkcs11_tool({"--list-objects", "--type", "privkey"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("sensitive, always sensitive, never extractable"), std::string::npos)
        << listed.out;
    // The newline right after "sign" is part of the check: a further usage on that line would make
    // it fail.
    EXPECT_NE(listed.out.find("Usage:      sign\n"), std::string::npos) << listed.out;
    const PrivateKeyView view = view_private_key(token_, "release");
    ASSERT_TRUE(view.found);
    EXPECT_EQ(view.sensitive, CK_TRUE);
    EXPECT_EQ(view.extractable, CK_FALSE);
    // Only this code counts as the refusal; another error, or the default CKR_OK, fails the test.
    EXPECT_EQ(view.exponent_read, static_cast<CK_RV>(CKR_ATTRIBUTE_SENSITIVE));
}

TEST_F(KeysToken, ALabelOrIdOnTheTokenIsNotTakenTwice) {
    ASSERT_EQ(work_.keys({"signer", "-o", uri("object=first;id=%01")}).exit_code, 0);
    struct Case {
        std::string path;
        std::string names;
    };
    // In turn: a taken label with a free id, a free label with a taken id, and a taken label with
    // no id given.
    for (const Case &c : std::vector<Case>{{"object=first;id=%02", "object (label)"},
                                           {"object=second;id=%01", "id"},
                                           {"object=first", "object (label)"}}) {
        SCOPED_TRACE(c.path);
        const auto refused = work_.keys({"signer", "-o", uri(c.path)});
        EXPECT_EQ(refused.exit_code, 3);
        EXPECT_NE(refused.err.find("with this " + c.names + " is on token"), std::string::npos)
            << refused.err;
    }
    // Still one key pair: one private and one public object.
    const auto listed = pkcs11_tool({"--list-objects"});
    // Counts the "Object;" headings in the listing; a refused run that left even half a pair
    // behind would bring the count to 3.
    size_t objects = 0;
    for (size_t at = listed.out.find("Object;"); at != std::string::npos;
         at = listed.out.find("Object;", at + 1))
        ++objects;
    EXPECT_EQ(objects, 2u) << listed.out;

    // A URI that names no label nor id, and one without the PIN, make nothing either.
    EXPECT_EQ(work_.keys({"signer", "-o", uri("type=private")}).exit_code, 3);
    // The label is a new one, so the refusal comes from the absent PIN and not from a clash.
    const auto no_pin = work_.keys({"signer", "-o", uri("object=third", false)});
    EXPECT_EQ(no_pin.exit_code, 3);
    EXPECT_NE(no_pin.err.find("needs a PIN"), std::string::npos) << no_pin.err;
}

}  // namespace
