// Key loading: the key forms accepted and refused, the device record built from the key and the
// lines printed for it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "cipher/building_blocks.h"
#include "cipher/engine.h"
#include "cipher/firmware_cipher.h"
#include "ecies_reference.h"
#include "hex_text.h"

namespace {

using quorvex_test::read_test_data;
using Bytes = std::vector<uint8_t>;

// Builds contexts from RSA test keys and compares them with values obtained by other means:
// mbedTLS parses the key directly, a bitwise routine gives the Montgomery constant and a fresh
// SHA-256 gives the digest. Keys come as file bytes, as an owner's key behind callbacks, or as a
// bare modulus and exponent, and all three routes must agree on record and printed lines. Refusals
// must return null, and where output is captured it must stay empty. The tests also follow
// ownership: an accepted owner's key moves into the context, a refused one stays with the caller.
Bytes first_half(Bytes bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// mbedTLS recognises PEM only when the buffer ends in a zero byte that is counted in the length; a
// text file read as it stands lacks it.
Bytes with_trailing_zero(Bytes bytes) {
    bytes.push_back(0);
    return bytes;
}

// Parsed by mbedTLS here, independently of the library: the key's type and modulus size.
struct ParsedKey {
    // Stays false for an empty key as well, and the fields below then keep their defaults.
    bool parses = false;
    mbedtls_pk_type_t type = MBEDTLS_PK_NONE;
    // Set for RSA keys only: 256 for a 2048-bit modulus.
    size_t modulus_bytes = 0;
    // Most significant byte first, the reverse of the order in the device record.
    Bytes modulus_be;
};

ParsedKey parse_independently(const Bytes &key) {
    ParsedKey parsed;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    // The null password makes every encrypted key count as unparsed, and an empty key is not
    // handed to mbedTLS at all.
    if (!key.empty() && mbedtls_pk_parse_key(&pk, key.data(), key.size(), nullptr, 0) == 0) {
        parsed.parses = true;
        parsed.type = mbedtls_pk_get_type(&pk);
        if (parsed.type == MBEDTLS_PK_RSA) {
            const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
            parsed.modulus_bytes = mbedtls_rsa_get_len(rsa);
            parsed.modulus_be.resize(parsed.modulus_bytes);
            // Only the modulus is asked for; a null pointer with length 0 skips each of the other
            // key parts.
            mbedtls_rsa_export_raw(rsa, parsed.modulus_be.data(), parsed.modulus_be.size(), nullptr,
                                   0, nullptr, 0, nullptr, 0, nullptr, 0);
        }
    }
    // Reached on success and failure alike, since the context was initialised before the parse.
    // The modulus has been copied out by now.
    mbedtls_pk_free(&pk);
    return parsed;
}

// -m0^-1 mod 2^32 bit by bit (Hensel lifting), a different route from the library's.
uint32_t minus_inverse(uint32_t m0) {
    // Needs an odd m0, which the lowest word of an RSA modulus is. For m0 = 3 the result is
    // 0x55555555, as 3 * 0x55555555 = 0xFFFFFFFF, which is -1 mod 2^32.
    uint32_t x = 0;
    for (int bit = 0; bit < 32; ++bit) {
        // Before each step the bits of m0 * x + 1 below this one are zero. If this one is set,
        // adding 2^bit to x adds m0 * 2^bit, which clears it because m0 is odd and leaves the
        // lower bits alone. With m0 = 3, x goes 1, 5, 21 while the sum goes 4, 16, 64.
        if (((m0 * x + 1u) >> bit) & 1u) x |= 1u << bit;
    }
    return x;
}

// The exact text an accepted key prints, compared whole, so a change to the wording or line breaks
// in the library must be made here too.
std::string expected_lines(uint32_t n0_inv, const uint8_t digest[32]) {
    char line[32];
    // Eight digits with leading zeros, so the line is 20 characters and a terminator, within the
    // 32 bytes.
    std::snprintf(line, sizeof line, "const n: 0x%08x\n", n0_inv);
    return std::string(line) + "hash:\n" + hex_text::to_hex(digest, 32) + "\n";
}

struct KeyForm {
    const char *name;
    Bytes key;
};

class CipherContext : public testing::Test {
  protected:
    // The caller owns the returned context, which is null for a refused key; the printed text is
    // filled in either way. GoogleTest allows one stdout capture at a time, so this must not be
    // called while another is open.
    static firmwareCipher_context *init_capturing(const Bytes &key, std::string &printed) {
        testing::internal::CaptureStdout();
        firmwareCipher_context *context = firmwareCipher_init(key.data(), key.size());
        printed = testing::internal::GetCapturedStdout();
        return context;
    }
};

TEST_F(CipherContext, EveryUnencryptedFormGivesTheSameRecord) {
    const Bytes der = read_test_data("test_only_rsa2048_pkcs1.der");
    const ParsedKey parsed = parse_independently(der);
    ASSERT_EQ(parsed.modulus_bytes, 256u);
    // The record keeps the modulus least significant byte first, so the big-endian export is
    // reversed, and its first four bytes then make the lowest word.
    Bytes n_le(parsed.modulus_be.rbegin(), parsed.modulus_be.rend());
    const uint32_t m0 = quorvex_test::detail::load_le32(n_le.data());
    const uint32_t n0_inv = minus_inverse(m0);

    // Both PEM forms need their closing zero: one file is read with it, the other has it appended
    // here.
    const KeyForm forms[] = {
        {"PKCS#1 DER", der},
        {"PKCS#8 DER", read_test_data("test_only_rsa2048_pkcs8.der")},
        {"PKCS#1 PEM + zero", read_test_data("test_only_rsa2048_pkcs1_nul.pem")},
        {"PKCS#8 PEM + zero", with_trailing_zero(read_test_data("test_only_rsa2048_pkcs8.pem"))},
    };
    Bytes first_record;
    for (const KeyForm &form : forms) {
        SCOPED_TRACE(form.name);
        std::string printed;
        firmwareCipher_context *context = init_capturing(form.key, printed);
        ASSERT_NE(context, nullptr);
        const rsa_device_pubkey &record = context->pubkey;
        EXPECT_EQ(Bytes(record.n, record.n + 256), n_le);
        // 65537 is 0x00010001, written least significant byte first.
        const uint8_t e_65537[4] = {0x01, 0x00, 0x01, 0x00};
        EXPECT_EQ(std::memcmp(record.e, e_65537, 4), 0);
        EXPECT_EQ(quorvex_test::detail::load_le32(record.n0_inv), n0_inv);
        // Checks the helper above too: the constant times the lowest word must be -1 mod 2^32.
        EXPECT_EQ(n0_inv * m0, 0xFFFFFFFFu);

        uint32_t routine_n0_inv = 0;
        uint8_t rr[256];
        // Captured only to keep anything the routine prints out of the test's output; the text is
        // dropped.
        testing::internal::CaptureStdout();
        rsa_montgomery_params(record.n, &routine_n0_inv, rr);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::memcmp(record.rr, rr, 256), 0);

        // The digest printed and kept is that of the 520 bytes the image carries.
        uint8_t digest[32];
        ASSERT_EQ(mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                             reinterpret_cast<const uint8_t *>(&record), 520, digest),
                  0);
        EXPECT_EQ(std::memcmp(context->pubkey_digest, digest, 32), 0);
        EXPECT_EQ(printed, expected_lines(n0_inv, digest));

        // Quietly built, the same context prints nothing.
        testing::internal::CaptureStdout();
        firmwareCipher_context *quiet = firmwareCipher_init_quiet(form.key.data(), form.key.size());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_NE(quiet, nullptr);
        EXPECT_EQ(std::memcmp(&quiet->pubkey, &record, sizeof record), 0);
        EXPECT_EQ(std::memcmp(quiet->pubkey_digest, context->pubkey_digest, 32), 0);
        firmwareCipher_free(quiet);

        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&record);
        // The first form becomes the reference and so equals itself; the three after it are held
        // to its 520 bytes.
        if (first_record.empty()) first_record.assign(bytes, bytes + 520);
        EXPECT_EQ(Bytes(bytes, bytes + 520), first_record);
        // The record and the byte pointer refer into this context, so it is freed only after the
        // last comparison.
        firmwareCipher_free(context);
    }
}

struct RefusedKey {
    const char *name;
    Bytes key;
    bool parses_elsewhere;  // mbedTLS takes it: the refusal is the library's own check
    const char *reason;     // firmwareCipher_library_reason's words for it
};

// Each refusal says why; a key that mbedTLS parses but the record cannot hold names its size, so
// that a 2048-bit key refused tells its exponent is the cause.
TEST_F(CipherContext, RefusesKeysThatDoNotFitSaysWhyAndPrintsNothing) {
    // Rows refused for their size give only the end of the sentence, such as "3072 bits)", and
    // this start is put before it.
    const std::string misfit =
        "the key is not RSA-2048 with a public exponent below 2^24 (its modulus has ";
    const RefusedKey refused[] = {
        {"PEM ending in its line feed", read_test_data("test_only_rsa2048_pkcs1.pem"), false,
         "PK - Invalid key tag or value"},
        {"PKCS#8 PEM without zero", read_test_data("test_only_rsa2048_pkcs8.pem"), false,
         "PK - Invalid key tag or value"},
        {"encrypted PEM", read_test_data("test_only_rsa2048_encrypted.pem"), false,
         "PK - Invalid key tag or value"},
        {"encrypted PEM + zero", read_test_data("test_only_rsa2048_encrypted_nul.pem"), false,
         "PK - Private key password can't be empty"},
        {"empty", Bytes{}, false, "PK - Invalid key tag or value"},
        {"truncated DER", first_half(read_test_data("test_only_rsa2048_pkcs1.der")), false,
         "PK - Invalid key tag or value"},
        {"EC P-256", read_test_data("test_only_ec_p256.der"), true, "the key is not an RSA key"},
        {"RSA-1024", read_test_data("test_only_rsa1024.der"), true, "1024 bits)"},
        {"RSA-3072", read_test_data("test_only_rsa3072.der"), true, "3072 bits)"},
        {"exponent 2^24 + 1", read_test_data("test_only_rsa2048_e16777217.der"), true,
         "2048 bits)"},
    };
    for (const RefusedKey &key : refused) {
        SCOPED_TRACE(key.name);
        // Confirms the row itself: if the test key did not parse as stated, the refusal would be
        // tested for the wrong cause.
        EXPECT_EQ(parse_independently(key.key).parses, key.parses_elsewhere);
        std::string printed;
        EXPECT_EQ(init_capturing(key.key, printed), nullptr);
        EXPECT_EQ(printed, "");
        char reason[256];
        firmwareCipher_library_reason(reason, sizeof reason);
        // The closing bracket marks the size rows. The EC row also parses but has no bracket, so
        // its reason stands alone, as mbedTLS's own messages do.
        const std::string expected = key.parses_elsewhere && std::strchr(key.reason, ')') != nullptr
                                         ? misfit + key.reason
                                         : key.reason;
        // Finding the text at position 0 makes this a prefix match, so the reason may go on after
        // the expected words.
        EXPECT_EQ(std::string(reason).rfind(expected, 0), 0u) << reason;
    }

    testing::internal::CaptureStdout();
    // A null key with a nonzero length must be refused too, without an attempt to read 100 bytes.
    EXPECT_EQ(firmwareCipher_init(nullptr, 100), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A key set up by its owner (as a token's key is, behind RSA_ALT) gives the record of the same
// key from a file, signs through the owner's callback, and is refused where a file key would be.
struct AltKey {
    mbedtls_pk_context parsed;  // the private key the callback signs with
    mbedtls_pk_context alt;     // what the cipher library is given
    // The public half handed over beside alt, because an RSA_ALT key exposes only callbacks and no
    // modulus. Both stay zero when the parsed key is not RSA.
    mbedtls_mpi n, e;
    // Counts the callback's calls, which is how a test knows that the signature came through the
    // owner.
    int signatures = 0;

    // Failures are reported with EXPECT because GoogleTest's ASSERT macros return from the
    // function, which a constructor does not permit.
    explicit AltKey(const Bytes &der) {
        mbedtls_pk_init(&parsed);
        mbedtls_pk_init(&alt);
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
        EXPECT_EQ(mbedtls_pk_parse_key(&parsed, der.data(), der.size(), nullptr, 0), 0);
        if (mbedtls_pk_get_type(&parsed) == MBEDTLS_PK_RSA) {
            mbedtls_rsa_context *rsa = mbedtls_pk_rsa(parsed);
            mbedtls_rsa_export(rsa, &n, nullptr, nullptr, nullptr, &e);
            // A parsed RSA key starts with PKCS#1 v1.5 padding; the callback's PSS signing needs
            // this setting.
            mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
        }
        // The alt key keeps a pointer to this object, so the object must stay in place and outlive
        // any context that took alt over. The null is the decrypt callback: this key only signs.
        EXPECT_EQ(mbedtls_pk_setup_rsa_alt(&alt, this, nullptr, sign, length), 0);
    }
    // Freeing alt releases only mbedTLS's wrapper, not the parsed key behind it. Once a context
    // has taken alt over it is empty, so nothing is freed twice.
    ~AltKey() {
        mbedtls_pk_free(&alt);
        mbedtls_pk_free(&parsed);
        mbedtls_mpi_free(&n);
        mbedtls_mpi_free(&e);
    }
    // The signature is the one mbedTLS prescribes for RSA_ALT. The unnamed int is the mode,
    // ignored here because the private key is always used.
    static int sign(void *self, int (*f_rng)(void *, unsigned char *, size_t), void *p_rng, int,
                    mbedtls_md_type_t md, unsigned int hash_length, const unsigned char *hash,
                    unsigned char *signature) {
        auto *key = static_cast<AltKey *>(self);
        ++key->signatures;
        return mbedtls_rsa_rsassa_pss_sign(mbedtls_pk_rsa(key->parsed), f_rng, p_rng,
                                           MBEDTLS_RSA_PRIVATE, md, hash_length, hash, signature);
    }
    // In bytes, not bits: 256 for an RSA-2048 key.
    static size_t length(void *self) {
        return mbedtls_pk_get_len(&static_cast<AltKey *>(self)->parsed);
    }
};

TEST_F(CipherContext, KeySetUpByItsOwnerGivesTheSameRecordAndSigns) {
    const Bytes der = read_test_data("test_only_rsa2048_pkcs1.der");
    std::string from_file;
    firmwareCipher_context *file_context = init_capturing(der, from_file);
    ASSERT_NE(file_context, nullptr);

    // Must live until the context is freed, as the context signs through a pointer to it.
    AltKey key(der);
    testing::internal::CaptureStdout();
    firmwareCipher_context *context = firmwareCipher_init_with_key(&key.alt, &key.n, &key.e);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(printed, from_file);
    EXPECT_EQ(std::memcmp(&context->pubkey, &file_context->pubkey, RSA_DEVICE_PUBKEY_BYTES), 0);
    EXPECT_EQ(std::memcmp(context->pubkey_digest, file_context->pubkey_digest, 32), 0);
    EXPECT_EQ(mbedtls_pk_get_type(&key.alt), MBEDTLS_PK_NONE) << "the context took the key over";

    // The signing call is told 300 bytes but also covers the record-sized space behind them, so
    // the buffer must include it. The hash below therefore spans the whole buffer.
    Bytes data(300 + RSA_DEVICE_PUBKEY_BYTES, 0x3C);
    uint8_t signature[256];
    size_t length = 0;
    ASSERT_EQ(rsa_sign_pss(context, data.data(), 300, signature, &length), 0);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(key.signatures, 1) << "the owner's callback made the signature";
    uint8_t hash[32];
    ASSERT_EQ(
        mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), data.data(), data.size(), hash),
        0);
    EXPECT_EQ(rsa_verify_pss(&context->pubkey, hash, signature), RSA_PSS_VALID);
    firmwareCipher_free(context);
    firmwareCipher_free(file_context);
}

TEST_F(CipherContext, KeySetUpByItsOwnerIsRefusedWhereTheFileWouldBe) {
    for (const char *name :
         {"test_only_rsa3072.der", "test_only_rsa1024.der", "test_only_rsa2048_e16777217.der"}) {
        SCOPED_TRACE(name);
        AltKey key(read_test_data(name));
        testing::internal::CaptureStdout();
        EXPECT_EQ(firmwareCipher_init_with_key(&key.alt, &key.n, &key.e), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // A refusal leaves the type unchanged, so the destructor still has alt to release.
        EXPECT_EQ(mbedtls_pk_get_type(&key.alt), MBEDTLS_PK_RSA_ALT) << "the caller keeps it";
        EXPECT_EQ(firmwareCipher_key_fits(&key.n, &key.e), 0);
    }
    // An RSA-2048 n and e do not make an EC key usable.
    AltKey rsa(read_test_data("test_only_rsa2048_pkcs1.der"));
    // Shows that this modulus and exponent fit, so the refusal below can only come from the key's
    // type.
    EXPECT_EQ(firmwareCipher_key_fits(&rsa.n, &rsa.e), 1);
    const Bytes ec_der = read_test_data("test_only_ec_p256.der");
    mbedtls_pk_context ec;
    mbedtls_pk_init(&ec);
    ASSERT_EQ(mbedtls_pk_parse_key(&ec, ec_der.data(), ec_der.size(), nullptr, 0), 0);
    EXPECT_EQ(firmwareCipher_init_with_key(&ec, &rsa.n, &rsa.e), nullptr);
    EXPECT_EQ(mbedtls_pk_get_type(&ec), MBEDTLS_PK_ECKEY);
    mbedtls_pk_free(&ec);
}

// A key that signs elsewhere (on a token) gets the file key's record and lines, and no signing
// key: a signature asked of the context is refused, never made with some other key. A key the
// record cannot hold is refused as a file key is.
TEST_F(CipherContext, PublicOnlyContextHasTheRecordAndSignsNothing) {
    const Bytes der = read_test_data("test_only_rsa2048_pkcs1.der");
    std::string from_file;
    firmwareCipher_context *file_context = init_capturing(der, from_file);
    ASSERT_NE(file_context, nullptr);
    AltKey key(der);
    // The record, digest and lines must not depend on the engine, and both must refuse to sign
    // alike.
    for (const firmwareCipher_engine engine :
         {FIRMWARE_CIPHER_ENGINE_MBEDTLS, FIRMWARE_CIPHER_ENGINE_OPENSSL}) {
        SCOPED_TRACE(engine);
        testing::internal::CaptureStdout();
        // Only the numbers are passed. The alt key is left out, so the context has no callback to
        // sign with.
        firmwareCipher_context *context = firmwareCipher_init_public_on(engine, &key.n, &key.e, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), from_file);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->engine, engine);
        EXPECT_EQ(std::memcmp(&context->pubkey, &file_context->pubkey, RSA_DEVICE_PUBKEY_BYTES), 0);
        EXPECT_EQ(std::memcmp(context->pubkey_digest, file_context->pubkey_digest, 32), 0);
        Bytes data(100 + RSA_DEVICE_PUBKEY_BYTES, 0x3C);
        uint8_t signature[256] = {0};
        size_t length = 0;
        EXPECT_EQ(rsa_sign_pss(context, data.data(), 100, signature, &length),
                  MBEDTLS_ERR_PK_BAD_INPUT_DATA);
        // The refused call must leave the length at 0, so that no caller takes the buffer for a
        // signature.
        EXPECT_EQ(length, 0u);
        firmwareCipher_free(context);
    }
    for (const char *name : {"test_only_rsa3072.der", "test_only_rsa2048_e16777217.der"}) {
        SCOPED_TRACE(name);
        AltKey refused(read_test_data(name));
        testing::internal::CaptureStdout();
        EXPECT_EQ(firmwareCipher_init_public_on(FIRMWARE_CIPHER_ENGINE_MBEDTLS, &refused.n,
                                                &refused.e, 1),
                  nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    firmwareCipher_free(file_context);
}

}  // namespace
