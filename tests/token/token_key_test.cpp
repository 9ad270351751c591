// Keys on a SoftHSM2 token of the test's own: the URI refusals, signing in one call with either
// mechanism, from several threads, reading public values, PIN files.
#include "token/token_key.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "signer_token.h"
#include "softhsm_token.h"
#include "tool_runner.h"

namespace {

using softhsm_token::kPin;
using tool_runner::Bytes;

// The RSA public key of a test-only key file, for checking the token's signatures.
class FileKey {
  public:
    explicit FileKey(const std::string &name) {
        // The context has to be initialised before it is parsed into or freed.
        mbedtls_pk_init(&pk_);
        const Bytes der = tool_runner::read_file(std::string(QUORVEX_TEST_DATA) + "/" + name);
        // The null password means that the file must hold an unencrypted key.
        if (mbedtls_pk_parse_key(&pk_, der.data(), der.size(), nullptr, 0) != 0)
            throw std::runtime_error("cannot parse " + name);
        mbedtls_rsa_set_padding(mbedtls_pk_rsa(pk_), MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    }
    ~FileKey() { mbedtls_pk_free(&pk_); }

    // Exports N alone; the null pointers with length 0 skip the primes and the exponents. The
    // result is big-endian at the full key length, so it compares byte for byte with the modulus
    // read from the token.
    Bytes modulus() const {
        Bytes n(mbedtls_rsa_get_len(mbedtls_pk_rsa(pk_)));
        mbedtls_rsa_export_raw(mbedtls_pk_rsa(pk_), n.data(), n.size(), nullptr, 0, nullptr, 0,
                               nullptr, 0, nullptr, 0);
        return n;
    }
    // RSASSA-PSS, SHA-256, MGF1-SHA-256, salt of exactly 32 bytes.
    bool verifies(const uint8_t hash[32], const uint8_t *signature) const {
        // The public operation needs no random source, hence the null arguments. No signature
        // length is passed: the call reads as many bytes as the modulus has, so a caller must make
        // sure of 256 first.
        return mbedtls_rsa_rsassa_pss_verify_ext(mbedtls_pk_rsa(pk_), nullptr, nullptr,
                                                 MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, 32, hash,
                                                 MBEDTLS_MD_SHA256, 32, signature) == 0;
    }

  private:
    mbedtls_pk_context pk_;
};

void sha256(const Bytes &data, uint8_t hash[32]) {
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), data.data(), data.size(), hash);
}

// Signs data on the token: the result, and the signature (empty on failure).
int sign(token::SigningKey &key, const Bytes &data, Bytes &signature) {
    // key.sign() takes no buffer length, so the space is set from the modulus beforehand.
    signature.assign(key.modulus().size(), 0);
    const int rc = key.sign(data.data(), data.size(), signature.data());
    if (rc != 0) signature.clear();
    return rc;
}

// The id 01a2 is two raw bytes, the second outside ASCII, so a URI can only match it if its
// percent-encoding is decoded to bytes. The base class imports the key and sets SOFTHSM2_CONF
// before each test body runs.
class TokenKey : public SignerToken {
  protected:
    TokenKey() : SignerToken("01a2") {}

    // Leaves out the "?" for an empty query, so uri("") is the bare path part, without PIN or
    // module.
    std::string uri(const std::string &query) const {
        return "pkcs11:token=" + token_.label() + ";object=signer" + (query.empty() ? "" : "?") +
               query;
    }

    FileKey file_key_{"test_only_rsa2048_pkcs1.der"};
};

TEST_F(TokenKey, RefusesUrisItCannotHonourAndNamesTheProblem) {
    // Each message is a fragment looked for in the error. In the third case the raw '&' splits the
    // PIN, so its second half arrives as an attribute name; the error may give the position but
    // not that name. In the one with an escape character, the character must come out as the text
    // \x1b, so that the error cannot steer a terminal.
    const struct {
        std::string uri;
        std::string message;
    } refused[] = {
        {uri("colour=blue&pin-value=" + kPin), "unknown attribute \"colour\""},
        // After pin-value an unknown "name" may be the rest of a PIN with a raw '&'.
        {uri("pin-value=" + kPin + "&colour=blue"),
         "attribute after pin-value in the pkcs11 URI "
         "is unknown (a PIN that holds '&' must write it "
         "as %26)"},
        {uri("pin-value=ab&" + kPin + "=x"), "attribute after pin-value"},
        {"pkcs11:token=x;slot-id=1?pin-value=" + kPin, "unknown attribute \"slot-id\""},
        {"pkcs11:token=x;token=y", "attribute \"token\" is given twice"},
        {"pkcs11:token=x;" + kPin, "not of the form name=value"},
        {uri("module-path=libsofthsm2.so&pin-value=" + kPin), "module-path must be an absolute"},
        {uri("pin-value=" + kPin + "&pin-source=file:/dev/null"), "pin-source or pin-value"},
        {uri("pin-source=/etc/pin"), "pin-source must be file:"},
        {uri("module-name=softhsm2&module-path=" + softhsm_token::kModule),
         "module-path or module-name"},
        {"pkcs11:token=x;type=public?pin-value=" + kPin, "only type=private"},
        {"pkcs11:token=%zz", "malformed"},
        {"pkcs11:token=x;\x1b[2J=1", "unknown attribute \"\\x1b[2J\""},
        {"pkcs11:library-manufacturer=Nobody;object=signer?module-path=" + softhsm_token::kModule +
             "&pin-value=" + kPin,
         "does not match library-manufacturer"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.uri);
        token::SigningKey key;
        std::string error;
        EXPECT_FALSE(key.open(r.uri, error));
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
        // Checked for all the refusals, also where the PIN stands without a name or in the place
        // of one.
        EXPECT_EQ(error.find(kPin), std::string::npos) << "the PIN is in the error";
    }
}

// Both mechanisms, through the module itself, the p11-kit proxy and the registry's name; the
// id is percent-decoded to its raw bytes.
TEST_F(TokenKey, SignaturesFromTheTokenVerifyUnderTheFileKey) {
    const Bytes data = tool_runner::read_file(std::string(QUORVEX_TEST_DATA) + "/README.md");
    uint8_t hash[32];
    // Hashed here even for the case where the token does the hashing, because FileKey::verifies
    // takes the digest and not the data.
    sha256(data, hash);
    const std::string module = "module-path=" + softhsm_token::kModule;
    // The same key is reached by label, by id alone and by the module's maker and model. The last
    // case repeats the first URI with the digest mechanism disallowed, so only the option can
    // account for the other mechanism.
    const struct {
        std::string uri;
        bool allow_digest;
        token::SignMechanism expected;
    } cases[] = {
        {uri(module + "&pin-value=" + kPin), true, token::SignMechanism::pss_over_digest},
        {uri("pin-value=" + kPin), true, token::SignMechanism::pss_over_digest},
        {"pkcs11:id=%01%A2;type=private?module-name=softhsm2&pin-value=" + kPin, true,
         token::SignMechanism::pss_over_digest},
        {"pkcs11:library-manufacturer=SoftHSM;model=SoftHSM%20v2;object=signer?" + module +
             "&pin-value=" + kPin,
         true, token::SignMechanism::pss_over_digest},
        {uri(module + "&pin-value=" + kPin), false, token::SignMechanism::pss_with_sha256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri + (c.allow_digest ? "" : " (token hashes)"));
        token::SigningKey key;
        std::string error;
        token::OpenOptions options;
        options.allow_pss_over_digest = c.allow_digest;
        ASSERT_TRUE(key.open(c.uri, error, options)) << error;
        EXPECT_EQ(key.mechanism(), c.expected);
        EXPECT_EQ(key.modulus(), file_key_.modulus());
        // Highest byte first and without leading zeros: 65537 is the three bytes 01 00 01.
        EXPECT_EQ(key.exponent(), (Bytes{0x01, 0x00, 0x01}));

        Bytes signature;
        ASSERT_EQ(sign(key, data, signature), 0);
        // An ASSERT, because the verification below reads 256 bytes whatever the vector holds.
        ASSERT_EQ(signature.size(), 256u);
        EXPECT_TRUE(file_key_.verifies(hash, signature.data()));
        Bytes again;
        ASSERT_EQ(sign(key, data, again), 0);
        EXPECT_NE(again, signature) << "PSS draws a fresh salt for every signature";
    }
}

// A key that did not open signs nothing, whatever the token would do.
TEST_F(TokenKey, AKeyThatDidNotOpenRefusesToSign) {
    token::SigningKey key;
    std::string error;
    // The URI is well formed and names an existing key, so the PIN is the only thing that can make
    // this fail.
    EXPECT_FALSE(key.open(uri("pin-value=wrong-pin"), error));
    uint8_t signature[256] = {0};
    const Bytes data(100, 0x5A);
    // The answer is an mbedtls code, as the caller of sign() gets from an RSA function, and not a
    // PKCS#11 one.
    EXPECT_EQ(key.sign(data.data(), data.size(), signature), MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
    // The buffer still holds its zeros: a refused sign must not write to it.
    EXPECT_EQ(Bytes(signature, signature + 256), Bytes(256, 0));
}

TEST_F(TokenKey, SignsFromSeveralThreadsAtOnce) {
    // One key object for all threads, so that their signs really meet in it.
    token::SigningKey key;
    std::string error;
    ASSERT_TRUE(key.open(uri("pin-value=" + kPin), error)) << error;
    constexpr int kThreads = 4;
    std::vector<Bytes> data(kThreads, Bytes(100));
    std::vector<Bytes> signatures(kThreads);
    // -1 stands for a thread that never finished a round, 0 for success and 1 for a failure.
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Stops at the first failure, so that a later good round cannot cover it.
            for (int round = 0; round < 5 && results[t] != 1; ++round) {
                // The first byte is t * 40 + round: 0 to 4 for thread 0, 40 to 44 for thread 1. No
                // two inputs are alike, so a signature handed to the wrong thread does not verify.
                // The largest value, 120 + 99 + 4 = 223, still fits a byte.
                for (int i = 0; i < 100; ++i) data[t][i] = static_cast<uint8_t>(t * 40 + i + round);
                uint8_t hash[32];
                sha256(data[t], hash);
                // The && keeps the verification from reading the vector that sign() empties on
                // failure.
                results[t] = sign(key, data[t], signatures[t]) == 0 &&
                                     file_key_.verifies(hash, signatures[t].data())
                                 ? 0
                                 : 1;
            }
        });
    }
    // The results may be read only once every thread has ended.
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], 0) << "thread " << t;
}

// Keys opened side by side share the module and the token's login: closing one must leave the
// other signing.
TEST_F(TokenKey, KeyStaysUsableWhenAnotherOnTheSameTokenCloses) {
    const Bytes data = {1, 2, 3};
    uint8_t hash[32];
    sha256(data, hash);
    Bytes signature;
    // Declared outside the block, so that it outlives the first key.
    token::SigningKey second;
    std::string error;
    {
        token::SigningKey first;
        ASSERT_TRUE(first.open(uri("pin-value=" + kPin), error)) << error;
        ASSERT_TRUE(second.open(uri("pin-value=" + kPin), error)) << error;
        // Shows that both keys were in use at the same time before the first one closes at the end
        // of this block.
        ASSERT_EQ(sign(first, data, signature), 0);
    }
    ASSERT_EQ(sign(second, data, signature), 0);
    EXPECT_TRUE(file_key_.verifies(hash, signature.data()));
}

TEST_F(TokenKey, PinSourceGivesTheFirstLineWithoutItsEnd) {
    // Only the line end is removed. In the last case the space stays part of the PIN, so the token
    // must refuse it.
    const struct {
        const char *name;
        std::string contents;
        bool opens;
    } files[] = {
        {"line feed and more lines", kPin + "\nsecond line\n", true},
        {"carriage return and line feed", kPin + "\r\n", true},
        {"no line end", kPin, true},
        {"a space before the line end", kPin + " \n", false},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        // Rewrites the same file for each case; the key is opened afterwards and so reads the new
        // contents.
        tool_runner::write_text(token_.file("pin.txt"), f.contents);
        token::SigningKey key;
        std::string error;
        EXPECT_EQ(key.open(uri("pin-source=file:" + token_.file("pin.txt")), error), f.opens)
            << error;
        if (!f.opens) {
            // This error shows that the file was read and its PIN tried, and that the failure did
            // not come from the file.
            EXPECT_NE(error.find("refused the PIN"), std::string::npos) << error;
        }
    }
    token::SigningKey key;
    std::string error;
    EXPECT_FALSE(key.open(uri("pin-source=file:" + token_.file("absent.txt")), error));
    // The whole text is compared, with the path and the system's own wording for a missing file.
    EXPECT_EQ(error, "cannot read the pin-source file \"" + token_.file("absent.txt") +
                         "\": No such file or directory");
}

TEST_F(TokenKey, PublicValuesAreReadWithoutAPin) {
    // Three lookups succeed, two without a PIN and one on the private object with it. The message
    // counts only for those that fail.
    const struct {
        std::string uri;
        bool found;
        std::string message;
    } cases[] = {
        {uri(""), true, ""},
        {"pkcs11:object=signer;type=public", true, ""},
        {"pkcs11:object=signer;type=private?pin-value=" + kPin, true, ""},
        // Private objects stay hidden without a login.
        {"pkcs11:object=signer;type=private", false, "no key on token"},
        {"pkcs11:object=nobody", false, "no key on token"},
        {"pkcs11:object=signer;type=cert", false, "only type=public or type=private"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        token::PublicKey key;
        std::string error;
        EXPECT_EQ(token::read_public_key(c.uri, key, error), c.found) << error;
        if (c.found) {
            // Holds for the public and the private object alike, as an RSA private key object
            // carries the modulus too.
            EXPECT_EQ(key.modulus, file_key_.modulus());
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
}

}  // namespace
