// What an outside signer's answer is, told apart under the record's key: the right RSA-PSS
// signature, a PKCS#1 v1.5 one, PSS over another digest or with another salt length, another
// key's, and bytes that are no signature. The signatures are made by libcrypto, as openssl
// pkeyutl or a signing service would make them.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "ecies_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

EVP_PKEY *read_key(const std::string &file) {
    const Bytes der = quorvex_test::read_test_data(file);
    const unsigned char *at = der.data();
    return d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size()));
}

// libcrypto's signature of digest, little-endian as the image keeps it; salt < 0: PKCS#1 v1.5.
Bytes sign(EVP_PKEY *key, const uint8_t digest[32], int salt) {
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, nullptr);
    Bytes signature(256);
    size_t length = signature.size();
    const bool ok = EVP_PKEY_sign_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(
                        context, salt < 0 ? RSA_PKCS1_PADDING : RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
                    (salt < 0 || EVP_PKEY_CTX_set_rsa_pss_saltlen(context, salt) == 1) &&
                    EVP_PKEY_sign(context, signature.data(), &length, digest, 32) == 1;
    EVP_PKEY_CTX_free(context);
    EXPECT_TRUE(ok);
    std::reverse(signature.begin(), signature.end());
    return signature;
}

TEST(SignatureKind, TellsTheSignersMistakes) {
    const Bytes der = quorvex_test::read_test_data("test_only_rsa2048_pkcs1.der");
    firmwareCipher_context *context = firmwareCipher_init_quiet(der.data(), der.size());
    ASSERT_NE(context, nullptr);
    EVP_PKEY *key = read_key("test_only_rsa2048_pkcs1.der");
    EVP_PKEY *other = read_key("test_only_rsa2048_other.der");
    ASSERT_NE(key, nullptr);
    ASSERT_NE(other, nullptr);
    uint8_t digest[32];
    uint8_t other_digest[32];
    sha256_digest(reinterpret_cast<const uint8_t *>("the image"), 9, digest);
    sha256_digest(reinterpret_cast<const uint8_t *>("another image"), 13, other_digest);
    Bytes noise(256);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
    noise[255] = 0;  // below n

    const struct {
        const char *what;
        Bytes signature;
        rsa_signature_kind kind;
    } cases[] = {
        {"RSA-PSS, salt 32", sign(key, digest, 32), RSA_SIGNATURE_VALID},
        {"PKCS#1 v1.5", sign(key, digest, -1), RSA_SIGNATURE_PKCS1_V15},
        {"RSA-PSS over another digest", sign(key, other_digest, 32), RSA_SIGNATURE_PSS_OTHER_DATA},
        {"RSA-PSS, salt 20", sign(key, digest, 20), RSA_SIGNATURE_PSS_OTHER_SALT},
        {"RSA-PSS, salt 0", sign(key, digest, 0), RSA_SIGNATURE_PSS_OTHER_SALT},
        {"another key's RSA-PSS", sign(other, digest, 32), RSA_SIGNATURE_NOT_THIS_KEY},
        {"another key's PKCS#1 v1.5", sign(other, digest, -1), RSA_SIGNATURE_NOT_THIS_KEY},
        {"no signature", noise, RSA_SIGNATURE_NOT_THIS_KEY},
        {"all ones (not below n)", Bytes(256, 0xFF), RSA_SIGNATURE_NOT_THIS_KEY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rsa_classify_signature(&context->pubkey, digest, c.signature.data()), c.kind)
            << c.what;
    }
    EVP_PKEY_free(other);
    EVP_PKEY_free(key);
    firmwareCipher_free(context);
}

}  // namespace
