// The network-HSM stand-in on a SoftHSM2 token of the test's own: other clients and the
// project's token code see SoftHSM2 through it unchanged, and each fault comes as its settings
// say (hsm_standin.cpp), seen through direct calls where the exact CK_RV matters.
#include "hsm_standin.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "ecies_reference.h"
#include "softhsm_token.h"
#include "token/token_key.h"
#include "tool_runner.h"

namespace {

using softhsm_token::kPin;
using tool_runner::Bytes;
using Clock = std::chrono::steady_clock;

// Counts whole milliseconds on the steady clock, so a change of the wall clock cannot bend a
// measurement. The fraction is cut off: 199.9 ms gives 199, which makes a check for at least 200
// strict and never generous.
long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// RSASSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt over data, under the 2048-bit key with
// this modulus (big-endian) and e = 65537.
bool verifies(const Bytes &modulus, const Bytes &data, const Bytes &signature) {
    // The arrays below hold exactly 256 bytes and reverse_copy writes as many as it is given, so
    // any other length must stop here. The empty vectors that Direct::modulus and Direct::sign
    // leave on failure therefore come out as false.
    if (modulus.size() != 256 || signature.size() != 256) return false;
    uint8_t n_le[256];
    uint8_t signature_le[256];
    // 65537 is 0x010001; with the lowest byte first and padded to four bytes that is 01 00 01 00.
    const uint8_t e_le[4] = {0x01, 0x00, 0x01, 0x00};
    // PKCS#11 gives the modulus and the signature with the highest byte first, and the check takes
    // them lowest first, so both are turned round.
    std::reverse_copy(modulus.begin(), modulus.end(), n_le);
    std::reverse_copy(signature.begin(), signature.end(), signature_le);
    return quorvex_test::pss_verifies(n_le, e_le, data.data(), data.size(), signature_le);
}

// The stand-in loaded into this process and called directly, so that each CK_RV shows. One at a
// time, and not beside a token::SigningKey on the stand-in (they would share its initialisation).
class Direct {
  public:
    // Loads the module, fetches its function list, initialises it and picks the slot to use. A
    // module that cannot be loaded throws, but a refused C_Initialize is only kept in
    // initialised_, so that a test can look at the code. Settings must be in the environment
    // before this runs.
    Direct() {
        // RTLD_LOCAL keeps the module's C_ functions out of the symbols that other libraries
        // resolve against; RTLD_NOW makes an unresolved symbol fail here and not at some later
        // call.
        library_ = dlopen(hsm_standin::kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) throw std::runtime_error(dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
        if (get == nullptr || get(&f_) != CKR_OK) throw std::runtime_error("no function list");
        CK_C_INITIALIZE_ARGS args;
        // The mutex callbacks and the reserved pointer have to be null: with CKF_OS_LOCKING_OK
        // that asks the module to lock with the system's own primitives.
        std::memset(&args, 0, sizeof args);
        args.flags = CKF_OS_LOCKING_OK;
        initialised_ = f_->C_Initialize(&args);
        // SoftHSM2 keeps a blank token in a spare slot beside the test's.
        if (initialised_ != CKR_OK) return;
        // A blank token lacks CKF_TOKEN_INITIALIZED and is passed over. If no slot qualifies,
        // slot_ stays 0; if several did, the last one would win.
        for (CK_SLOT_ID slot : slots()) {
            CK_TOKEN_INFO info;
            // The flags are read only after the call succeeded, as info is not filled in
            // otherwise.
            if (f_->C_GetTokenInfo(slot, &info) == CKR_OK &&
                (info.flags & CKF_TOKEN_INITIALIZED) != 0)
                slot_ = slot;
        }
    }
    // Finalises only what was initialised, and before the unloading, because f_ points into the
    // library. Finalising here is what lets the next Direct initialise anew and pick up other
    // settings.
    ~Direct() {
        if (initialised_ == CKR_OK) f_->C_Finalize(nullptr);
        dlclose(library_);
    }
    // A copy would finalise the module and close the library handle a second time.
    Direct(const Direct &) = delete;
    Direct &operator=(const Direct &) = delete;

    CK_RV initialised() const { return initialised_; }
    CK_FUNCTION_LIST *f() const { return f_; }
    CK_SLOT_ID slot() const { return slot_; }
    // Lists the slots that report a token, at most eight. count goes in as the room and comes back
    // as the number found; any error, a list too long for the room included, gives an empty
    // result.
    std::vector<CK_SLOT_ID> slots() const {
        std::vector<CK_SLOT_ID> listed(8);
        CK_ULONG count = listed.size();
        if (f_->C_GetSlotList(CK_TRUE, listed.data(), &count) != CKR_OK) count = 0;
        listed.resize(count);
        return listed;
    }

    // The standard requires CKF_SERIAL_SESSION on every open. Without CKF_RW_SESSION the session
    // is read-only, which is enough for finding keys and signing.
    CK_RV open(CK_SESSION_HANDLE &session) const {
        return f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    }
    // A login holds for the token and not just for this session: the application's other sessions
    // on it, also those opened later, are logged in as well.
    CK_RV login(CK_SESSION_HANDLE session) const {
        // C_Login takes a pointer to non-const bytes, hence the local copy.
        std::string pin = kPin;
        return f_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()),
                           pin.size());
    }
    // The private keys the session sees (none before a login).
    std::vector<CK_OBJECT_HANDLE> private_keys(CK_SESSION_HANDLE session) const {
        CK_OBJECT_CLASS private_key = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search = {CKA_CLASS, &private_key, sizeof private_key};
        // Room for four handles is plenty, as the tests here expect one key or none; further
        // matches would go unreported.
        CK_OBJECT_HANDLE found[4];
        // Stays 0 when the search cannot start, so a failed search looks the same as a token
        // without visible keys.
        CK_ULONG n = 0;
        if (f_->C_FindObjectsInit(session, &search, 1) == CKR_OK) {
            f_->C_FindObjects(session, found, 4, &n);
            // A session holds one search at a time; left open, it would make the next
            // C_FindObjectsInit on this session fail.
            f_->C_FindObjectsFinal(session);
        }
        return std::vector<CK_OBJECT_HANDLE>(found, found + n);
    }
    // The buffer fits the 2048-bit test key exactly. On failure the result is empty, which
    // verifies() answers with false.
    Bytes modulus(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) const {
        Bytes n(256);
        CK_ATTRIBUTE query = {CKA_MODULUS, n.data(), n.size()};
        if (f_->C_GetAttributeValue(session, key, &query, 1) != CKR_OK) n.clear();
        return n;
    }
    // Signs with the token hashing, asking the length first as many clients do (not a
    // signature: the stand-in's counts must not see it).
    CK_RV sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const Bytes &data,
               Bytes &signature) const {
        // The hash and the mask function must agree with the SHA-256 in the mechanism, and the
        // salt of 32 bytes is the length verifies() checks for.
        CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, 32};
        CK_MECHANISM how = {CKM_SHA256_RSA_PKCS_PSS, &params, sizeof params};
        CK_RV rv = f_->C_SignInit(session, &how, key);
        if (rv != CKR_OK) return rv;
        Bytes input = data;
        CK_ULONG length = 0;
        // With a null buffer C_Sign only reports the length needed and leaves the operation
        // active, so the second call below continues it without another C_SignInit.
        rv = f_->C_Sign(session, input.data(), input.size(), nullptr, &length);
        if (rv != CKR_OK) return rv;
        signature.assign(length, 0);
        rv = f_->C_Sign(session, input.data(), input.size(), signature.data(), &length);
        // Cut to the length really written, or emptied on an error, so that no caller takes the
        // zero filling for a signature.
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

  private:
    void *library_ = nullptr;
    CK_FUNCTION_LIST *f_ = nullptr;
    CK_RV initialised_ = CKR_GENERAL_ERROR;
    CK_SLOT_ID slot_ = 0;
};

// Each test gets a fresh fixture, and with it a token, a PIN file and a count file of its own.
// Faults are chosen through environment variables, so a test calls set() first, then creates a
// Direct or opens a token::SigningKey, and reads counts() afterwards.
class HsmStandin : public testing::Test {
  protected:
    void SetUp() override {
        token_.import("test_only_rsa2048_pkcs1.der", "signer", "01");
        tool_runner::write_text(pin_file(), kPin + "\n");
        set({{"SOFTHSM2_CONF", token_.conf()}, {"QUORVEX_HSM_COUNT_FILE", count_file()}});
    }
    void TearDown() override {
        // Removes every variable that went through set(), so that no fault reaches the next test.
        // A name recorded twice is unset twice, which does no harm.
        for (const std::string &name : set_names_) unsetenv(name.c_str());
    }

    // Settings for the next C_Initialize of the stand-in in this process or a tool it runs.
    void set(const std::vector<std::pair<std::string, std::string>> &settings) {
        for (const auto &setting : settings) {
            // The last argument overwrites an older value, so a loop may set the same name again
            // for its next round. As setenv is not made for use beside other threads, set()
            // belongs before any are started.
            setenv(setting.first.c_str(), setting.second.c_str(), 1);
            set_names_.push_back(setting.first);
        }
    }
    std::string pin_file() const { return token_.file("pin.txt"); }
    std::string count_file() const { return token_.file("counts"); }
    // Reads the file anew on each call. The tests use at() on the result, so a counter that is
    // absent throws and fails the test instead of passing as zero.
    std::map<std::string, unsigned long> counts() const {
        return hsm_standin::read_counts(count_file());
    }
    std::string uri(const std::string &object = "signer") const {
        return hsm_standin::key_uri(token_.label(), object, pin_file());
    }

    softhsm_token::Token token_;
    std::vector<std::string> set_names_;
};

// 64 bytes that differ for each i from 0 to 255: message(1) is A5 01 01 and so on. A signature
// made over one message therefore cannot pass for another's.
Bytes message(int i) {
    Bytes data(64, static_cast<uint8_t>(i));
    data[0] = 0xA5;
    return data;
}

// pkcs11-tool's self-test calls dozens of the module's functions (slots, mechanisms, random,
// digests, verifying, decrypting): through the stand-in it prints what it prints on SoftHSM2
// itself, and ends the same way.
TEST_F(HsmStandin, OtherClientsSeeSoftHsmThroughIt) {
    {
        Direct direct;
        ASSERT_EQ(direct.initialised(), CKR_OK);
        // Every entry of the list is there to forward: none is left empty.
        const auto *first = reinterpret_cast<const unsigned char *>(&direct.f()->C_Initialize);
        // The list begins with its version, so the walk starts at C_Initialize, the first function
        // pointer, and ends one past the structure. From there on it is pointers only, which makes
        // steps of one pointer size right.
        const auto *end = reinterpret_cast<const unsigned char *>(direct.f() + 1);
        for (const unsigned char *entry = first; entry < end; entry += sizeof(void *)) {
            void *function = nullptr;
            // The entries have many different function types; copying the bytes reads each as a
            // plain pointer without naming its type.
            std::memcpy(&function, entry, sizeof function);
            EXPECT_NE(function, nullptr) << "entry " << (entry - first) / sizeof(void *);
        }
    }
    // Both runs share these options and the arguments below, so the module path is the only
    // difference between them.
    tool_runner::RunOptions options;
    options.set_env = {token_.env()};
    hsm_standin::preload_sanitizer(options);  // for both runs alike
    const std::vector<std::string> args = {"--test", "--login", "--pin", kPin};
    std::vector<std::string> through_softhsm = {"--module", softhsm_token::kModule};
    std::vector<std::string> through_standin = {"--module", hsm_standin::kModule};
    through_softhsm.insert(through_softhsm.end(), args.begin(), args.end());
    through_standin.insert(through_standin.end(), args.begin(), args.end());
    const auto on_softhsm = tool_runner::run(softhsm_token::kPkcs11Tool, through_softhsm, options);
    const auto on_standin = tool_runner::run(softhsm_token::kPkcs11Tool, through_standin, options);
    // Two runs that both broke off at the start would also print the same, so this makes sure that
    // the self-test got as far as its digests.
    EXPECT_NE(on_softhsm.out.find("Digests:"), std::string::npos)
        << on_softhsm.out << on_softhsm.err;
    EXPECT_EQ(on_standin.out, on_softhsm.out);
    EXPECT_EQ(on_standin.err, on_softhsm.err);
    EXPECT_EQ(on_standin.exit_code, on_softhsm.exit_code);
}

// Opening, both signing mechanisms, reading public values and generating a key pair, as the
// tools do them.
TEST_F(HsmStandin, TheProjectsTokenCodeWorksThroughIt) {
    const Bytes data = message(1);
    for (const bool over_digest : {true, false}) {
        SCOPED_TRACE(over_digest ? "token given the digest" : "token hashes");
        token::SigningKey key;
        std::string error;
        token::OpenOptions options;
        options.allow_pss_over_digest = over_digest;
        ASSERT_TRUE(key.open(uri(), error, options)) << error;
        EXPECT_EQ(key.mechanism(), over_digest ? token::SignMechanism::pss_over_digest
                                               : token::SignMechanism::pss_with_sha256);
        // sign() is given no buffer length, so the buffer must already have the size of the
        // modulus.
        Bytes signature(key.modulus().size());
        ASSERT_EQ(key.sign(data.data(), data.size(), signature.data()), 0);
        EXPECT_TRUE(verifies(key.modulus(), data, signature));
        // Also 1 in the second round, not 2: the counts start over with each initialisation.
        EXPECT_EQ(counts().at("signs"), 1u);
        EXPECT_EQ(counts().at("forwarded"), 1u);
    }
    token::PublicKey made;
    token::PublicKey read;
    std::string error;
    // The label "made" and the id 02 keep the new pair apart from the imported "signer" with id
    // 01, so the lookups below cannot land on the wrong key.
    const std::string made_uri = "pkcs11:token=" + token_.label() +
                                 ";object=made;id=%02?module-path=" + hsm_standin::kModule +
                                 "&pin-source=file:" + pin_file();
    ASSERT_TRUE(token::generate_signing_key(made_uri, made, error)) << error;
    ASSERT_TRUE(token::read_public_key(made_uri, read, error)) << error;
    EXPECT_EQ(read.modulus, made.modulus);
    token::SigningKey key;
    ASSERT_TRUE(key.open(uri("made"), error)) << error;
    EXPECT_EQ(key.modulus(), made.modulus);
    Bytes signature(key.modulus().size());
    ASSERT_EQ(key.sign(data.data(), data.size(), signature.data()), 0);
    // Checked under the modulus reported at generation, which shows that the private half found by
    // its label belongs to that public half.
    EXPECT_TRUE(verifies(made.modulus, data, signature));
}

// Signs alternate between two sessions, so a count per session would put the faults elsewhere;
// a third session stays logged in, as a pool's others do, while a dropped one is replaced.
TEST_F(HsmStandin, SignFaultsComeAtTheirCountsAcrossSessions) {
    // Only a mark in the table. It has to differ from every real code used there, because the
    // checks compare with it before they take an entry for a return value.
    constexpr CK_RV kWrong = ~CK_RV{0};  // CKR_OK, and a signature that does not verify
    // Each list gives the outcome of sign 1, 2, 3 and so on. In the last case signs 2 and 4 are
    // wrong and sign 3 fails; sign 6 is a multiple of 6, 3 and 2 at once, and the drop wins. The
    // 0x6 of the third case is CKR_FUNCTION_FAILED.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<CK_RV> signs;
    } cases[] = {
        {"no faults", {}, {CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
        {"every third fails",
         {{"QUORVEX_HSM_FAIL_EVERY", "3"}},
         {CKR_OK, CKR_OK, CKR_DEVICE_ERROR, CKR_OK, CKR_OK, CKR_DEVICE_ERROR, CKR_OK}},
        {"every second fails as asked",
         {{"QUORVEX_HSM_FAIL_EVERY", "2"}, {"QUORVEX_HSM_FAIL_RV", "0x6"}},
         {CKR_OK, CKR_FUNCTION_FAILED, CKR_OK, CKR_FUNCTION_FAILED}},
        {"every second drops its session",
         {{"QUORVEX_HSM_DROP_EVERY", "2"}},
         {CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_OK}},
        {"every second is wrong",
         {{"QUORVEX_HSM_WRONG_EVERY", "2"}},
         {CKR_OK, kWrong, CKR_OK, kWrong}},
        {"a drop before a failure before a wrong signature",
         {{"QUORVEX_HSM_DROP_EVERY", "6"},
          {"QUORVEX_HSM_FAIL_EVERY", "3"},
          {"QUORVEX_HSM_WRONG_EVERY", "2"}},
         {CKR_OK, kWrong, CKR_DEVICE_ERROR, kWrong, CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_OK}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set(c.settings);
        {
            Direct direct;
            ASSERT_EQ(direct.initialised(), CKR_OK);
            CK_SESSION_HANDLE kept = 0;
            CK_SESSION_HANDLE sessions[2] = {0, 0};
            ASSERT_EQ(direct.open(kept), CKR_OK);
            // The only login of the case. The sessions opened below, replacements for dropped ones
            // included, see the private key just because this one remains open and logged in.
            ASSERT_EQ(direct.login(kept), CKR_OK);
            unsigned long failed = 0, wrong = 0;
            std::vector<CK_SESSION_HANDLE> dropped;
            for (size_t i = 0; i < c.signs.size(); ++i) {
                SCOPED_TRACE("sign " + std::to_string(i + 1));
                // Odd signs use the first session and even signs the second. With every third
                // failing, the first session's own third sign would be sign 5, while the table
                // wants the fault at sign 3. Being a reference, it lets the code below clear the
                // entry itself.
                CK_SESSION_HANDLE &session = sessions[i % 2];
                // 0 is PKCS#11's invalid handle, so it can mark a place that needs a session: at
                // the start, and again after a drop.
                if (session == 0) {
                    ASSERT_EQ(direct.open(session), CKR_OK);
                }
                const std::vector<CK_OBJECT_HANDLE> keys = direct.private_keys(session);
                ASSERT_EQ(keys.size(), 1u);
                const Bytes data = message(static_cast<int>(i));
                Bytes signature;
                const CK_RV rv = direct.sign(session, keys[0], data, signature);
                // A wrong signature is reported as CKR_OK; only the verification below tells it
                // apart.
                EXPECT_EQ(rv, c.signs[i] == kWrong ? CKR_OK : c.signs[i]);
                if (rv == CKR_OK) {
                    // Compares two truth values: the signature has to verify when the entry is not
                    // kWrong, and has to fail when it is.
                    EXPECT_EQ(verifies(direct.modulus(session, keys[0]), data, signature),
                              c.signs[i] != kWrong);
                }
                if (c.signs[i] == kWrong) ++wrong;
                if (c.signs[i] == CKR_SESSION_HANDLE_INVALID) {
                    dropped.push_back(session);
                    session = 0;
                } else if (c.signs[i] != CKR_OK && c.signs[i] != kWrong) {
                    ++failed;  // and the session signs on: the next of its signs must work
                }
            }
            // A dropped handle stays dead for every call, also once newer sessions are open.
            CK_SESSION_HANDLE fresh = 0;
            // Opened after all the drops, so that a handle number given out a second time would
            // show up as a dead session coming alive.
            ASSERT_EQ(direct.open(fresh), CKR_OK);
            const std::vector<CK_OBJECT_HANDLE> keys = direct.private_keys(fresh);
            ASSERT_EQ(keys.size(), 1u);
            for (CK_SESSION_HANDLE gone : dropped) {
                CK_SESSION_INFO info;
                Bytes signature;
                EXPECT_EQ(direct.f()->C_GetSessionInfo(gone, &info), CKR_SESSION_HANDLE_INVALID);
                EXPECT_EQ(direct.sign(gone, keys[0], message(0), signature),
                          CKR_SESSION_HANDLE_INVALID);
                EXPECT_EQ(direct.f()->C_CloseSession(gone), CKR_SESSION_HANDLE_INVALID);
            }
            const auto seen = counts();
            EXPECT_EQ(seen.at("signs"), c.signs.size());
            // Wrong signatures count as forwarded, failed and dropped ones do not. In the last
            // case that is 7 signs less 1 failed and 1 dropped, so 5, with 2 of them wrong. The
            // signs tried on dead handles above add nothing.
            EXPECT_EQ(seen.at("forwarded"), c.signs.size() - failed - dropped.size());
            EXPECT_EQ(seen.at("failed"), failed);
            EXPECT_EQ(seen.at("dropped"), dropped.size());
            EXPECT_EQ(seen.at("wrong"), wrong);
        }
        // Has to happen before the next case, or its settings would add to these; TearDown would
        // come too late. The Direct is already gone by then.
        for (const auto &setting : c.settings) unsetenv(setting.first.c_str());
    }
}

// The device goes away after the second signature: its sessions and the login with it. Back
// after the time set, it opens new sessions that need a login; set to -1, it stays away.
TEST_F(HsmStandin, ADeviceThatGoesAwayTakesItsSessionsAndLogin) {
    constexpr long kAwayMs = 2000;  // long enough that the checks while away come well inside it
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "back after a while" : "gone for good");
        set({{"QUORVEX_HSM_AWAY_AFTER", "2"},
             {"QUORVEX_HSM_AWAY_MS", back ? std::to_string(kAwayMs) : "-1"}});
        Direct direct;
        ASSERT_EQ(direct.initialised(), CKR_OK);
        CK_SESSION_HANDLE signing = 0;
        CK_SESSION_HANDLE other = 0;
        ASSERT_EQ(direct.open(signing), CKR_OK);
        ASSERT_EQ(direct.login(signing), CKR_OK);
        ASSERT_EQ(direct.open(other), CKR_OK);
        const std::vector<CK_OBJECT_HANDLE> keys = direct.private_keys(signing);
        ASSERT_EQ(keys.size(), 1u);
        const Bytes modulus = direct.modulus(signing, keys[0]);
        const Bytes data = message(7);
        Bytes signature;
        ASSERT_EQ(direct.sign(signing, keys[0], data, signature), CKR_OK);
        // Taken before the sign that triggers the removal, so it is never later than the removal.
        // That makes both time checks below sound: less than kAwayMs since here means the device
        // is still away, and a return on time cannot measure as less than kAwayMs.
        const Clock::time_point before_last = Clock::now();
        ASSERT_EQ(direct.sign(signing, keys[0], data, signature), CKR_OK);
        EXPECT_TRUE(verifies(modulus, data, signature));

        // While away, calls on an existing session get CKR_DEVICE_REMOVED, and calls on the slot
        // get CKR_TOKEN_NOT_PRESENT. The session "other" never signed and is hit all the same.
        EXPECT_EQ(direct.sign(signing, keys[0], data, signature), CKR_DEVICE_REMOVED);
        CK_OBJECT_CLASS any = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search = {CKA_CLASS, &any, sizeof any};
        EXPECT_EQ(direct.f()->C_FindObjectsInit(other, &search, 1), CKR_DEVICE_REMOVED);
        EXPECT_EQ(direct.login(other), CKR_DEVICE_REMOVED);
        CK_SESSION_HANDLE refused = 0;
        EXPECT_EQ(direct.open(refused), CKR_TOKEN_NOT_PRESENT);
        CK_TOKEN_INFO info;
        EXPECT_EQ(direct.f()->C_GetTokenInfo(direct.slot(), &info), CKR_TOKEN_NOT_PRESENT);
        const std::vector<CK_SLOT_ID> slots = direct.slots();
        // The slot itself must stay listed while its token is away, so that a client can go on
        // asking for it.
        EXPECT_NE(std::find(slots.begin(), slots.end(), direct.slot()), slots.end());
        EXPECT_LT(ms_since(before_last), kAwayMs) << "the machine was too slow for the checks";
        EXPECT_EQ(counts().at("removals"), 1u);
        EXPECT_EQ(counts().at("signs"), 2u) << "a sign refused while away never reached it";

        CK_SESSION_HANDLE again = 0;
        CK_RV opened = CKR_TOKEN_NOT_PRESENT;
        // Tries every 50 ms until 3000 ms after before_last, one second more than the absence. Any
        // other answer ends the loop at once. In the round that is gone for good it runs the full
        // time, which shows that -1 does not expire.
        while (opened == CKR_TOKEN_NOT_PRESENT && ms_since(before_last) < kAwayMs + 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            opened = direct.open(again);
        }
        if (!back) {
            EXPECT_EQ(opened, CKR_TOKEN_NOT_PRESENT);
            continue;
        }
        ASSERT_EQ(opened, CKR_OK);
        EXPECT_GE(ms_since(before_last), kAwayMs);
        // Once the device is back, the old handles are plainly invalid and no longer report a
        // removed device.
        for (CK_SESSION_HANDLE old : {signing, other}) {
            CK_SESSION_INFO session_info;
            EXPECT_EQ(direct.f()->C_GetSessionInfo(old, &session_info), CKR_SESSION_HANDLE_INVALID);
        }
        EXPECT_EQ(direct.private_keys(again).size(), 0u) << "the login outlived the device";
        ASSERT_EQ(direct.login(again), CKR_OK);
        const std::vector<CK_OBJECT_HANDLE> found = direct.private_keys(again);
        ASSERT_EQ(found.size(), 1u);
        ASSERT_EQ(direct.sign(again, found[0], data, signature), CKR_OK);
        // Uses the modulus read before the removal, so it must be the same key that came back.
        EXPECT_TRUE(verifies(modulus, data, signature));
        // One login before the removal and one after; the attempt refused while away is not
        // counted.
        EXPECT_EQ(counts().at("logins"), 2u);
    }
}

// Eight keys, a session each, signing at once: each signature waits its round trip, and the
// waits overlap.
TEST_F(HsmStandin, SignaturesWaitTheirLatencySideBySide) {
    // 8 threads with 2 signs each make 16 waits of 200 ms: 3200 ms in a row, about 400 ms side by
    // side. The limit at the end is half the serial time, 1600 ms, which leaves room for a slow
    // machine.
    constexpr long kLatencyMs = 200;
    constexpr int kThreads = 8;
    constexpr int kSignsEach = 2;
    set({{"QUORVEX_HSM_SIGN_LATENCY_MS", std::to_string(kLatencyMs)}});
    // Opened before the clock starts, so that opening and login are not part of the measured
    // times.
    std::vector<token::SigningKey> keys(kThreads);
    for (token::SigningKey &key : keys) {
        std::string error;
        ASSERT_TRUE(key.open(uri(), error)) << error;
    }
    // Each thread writes only its own element, so no lock is needed.
    std::vector<long> slowest(kThreads, 0), quickest(kThreads, 0);
    std::vector<int> verified(kThreads, 0);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            quickest[t] = 1000000;
            for (int i = 0; i < kSignsEach; ++i) {
                const Bytes data = message(t * kSignsEach + i);
                Bytes signature(256);
                const Clock::time_point begun = Clock::now();
                const int rc = keys[t].sign(data.data(), data.size(), signature.data());
                // Taken before the verification, so that the time covers the signature alone.
                const long took = ms_since(begun);
                slowest[t] = std::max(slowest[t], took);
                quickest[t] = std::min(quickest[t], took);
                if (rc == 0 && verifies(keys[t].modulus(), data, signature)) ++verified[t];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    const long took = ms_since(start);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(verified[t], kSignsEach) << "thread " << t;
        // The quickest sign is the one to check: if even that one waited the full latency, all of
        // them did.
        EXPECT_GE(quickest[t], kLatencyMs) << "thread " << t;
    }
    const auto seen = counts();
    EXPECT_EQ(seen.at("signs"), static_cast<unsigned long>(kThreads * kSignsEach));
    // Asks for an overlap of two only, since the scheduler decides how many of the eight really
    // meet.
    EXPECT_GE(seen.at("max_signs_in_flight"), 2u);
    // One after another they would take kThreads * kSignsEach round trips.
    EXPECT_LT(took, kThreads * kSignsEach * kLatencyMs / 2);
}

TEST_F(HsmStandin, SessionsBeyondTheMaximumAreRefused) {
    set({{"QUORVEX_HSM_MAX_SESSIONS", "2"}});
    Direct direct;
    ASSERT_EQ(direct.initialised(), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(direct.f()->C_GetTokenInfo(direct.slot(), &info), CKR_OK);
    // The limit is also announced in the token info, where a client can read it before it opens
    // anything.
    EXPECT_EQ(info.ulMaxSessionCount, 2u);
    CK_SESSION_HANDLE sessions[3] = {0, 0, 0};
    ASSERT_EQ(direct.open(sessions[0]), CKR_OK);
    ASSERT_EQ(direct.open(sessions[1]), CKR_OK);
    EXPECT_EQ(direct.open(sessions[2]), CKR_SESSION_COUNT);
    ASSERT_EQ(direct.f()->C_CloseSession(sessions[0]), CKR_OK);
    EXPECT_EQ(direct.open(sessions[2]), CKR_OK);
    EXPECT_NE(sessions[2], sessions[0]) << "a closed handle given again";
    // The replacement took the one free place, so the limit of two is reached again.
    EXPECT_EQ(direct.open(sessions[0]), CKR_SESSION_COUNT);
    // Closing all of the slot's sessions frees their places too.
    ASSERT_EQ(direct.f()->C_CloseAllSessions(direct.slot()), CKR_OK);
    for (CK_SESSION_HANDLE closed : {sessions[1], sessions[2]}) {
        CK_SESSION_INFO session_info;
        EXPECT_EQ(direct.f()->C_GetSessionInfo(closed, &session_info), CKR_SESSION_HANDLE_INVALID);
    }
    EXPECT_EQ(direct.open(sessions[0]), CKR_OK);
    EXPECT_EQ(direct.open(sessions[1]), CKR_OK);
    // Five opens succeeded: two at first, one after the single close and two after the close of
    // all. The two refused ones are not counted.
    EXPECT_EQ(counts().at("sessions_opened"), 5u);
    EXPECT_EQ(counts().at("max_sessions_open"), 2u);
}

// A setting that does not parse must not quietly leave its fault out.
TEST_F(HsmStandin, SettingsThatDoNotParseFailTheInitialisation) {
    // Text that cannot be used as a setting gives CKR_ARGUMENTS_BAD; a well-formed path at which
    // no module can be loaded gives CKR_GENERAL_ERROR.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> settings;
        CK_RV rv;
    } cases[] = {
        {"not a number", {{"QUORVEX_HSM_FAIL_EVERY", "third"}}, CKR_ARGUMENTS_BAD},
        {"a negative count", {{"QUORVEX_HSM_DROP_EVERY", "-2"}}, CKR_ARGUMENTS_BAD},
        {"trailing text", {{"QUORVEX_HSM_SIGN_LATENCY_MS", "5ms"}}, CKR_ARGUMENTS_BAD},
        {"away without a time", {{"QUORVEX_HSM_AWAY_AFTER", "3"}}, CKR_ARGUMENTS_BAD},
        {"no such module", {{"QUORVEX_HSM_TARGET", "/nonexistent/module.so"}}, CKR_GENERAL_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set(c.settings);
        {
            // After a refusal the constructor returns without looking for a slot, and the
            // destructor does not finalise, so only initialised() is of use here.
            Direct direct;
            EXPECT_EQ(direct.initialised(), c.rv);
        }
        for (const auto &setting : c.settings) unsetenv(setting.first.c_str());
    }
}

}  // namespace
