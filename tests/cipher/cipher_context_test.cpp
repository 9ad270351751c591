// Key loading: the key forms accepted and refused, the device record built from the key and the
// lines printed for it.
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "ecies_reference.h"

namespace {

using quorvex_test::read_test_data;
using Bytes = std::vector<uint8_t>;

Bytes first_half(Bytes bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

Bytes with_trailing_zero(Bytes bytes) {
    bytes.push_back(0);
    return bytes;
}

// Parsed by mbedTLS here, independently of the library: the key's type and modulus size.
struct ParsedKey {
    bool parses = false;
    mbedtls_pk_type_t type = MBEDTLS_PK_NONE;
    size_t modulus_bytes = 0;
    Bytes modulus_be;
};

ParsedKey parse_independently(const Bytes &key) {
    ParsedKey parsed;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    if (!key.empty() && mbedtls_pk_parse_key(&pk, key.data(), key.size(), nullptr, 0) == 0) {
        parsed.parses = true;
        parsed.type = mbedtls_pk_get_type(&pk);
        if (parsed.type == MBEDTLS_PK_RSA) {
            const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
            parsed.modulus_bytes = mbedtls_rsa_get_len(rsa);
            parsed.modulus_be.resize(parsed.modulus_bytes);
            mbedtls_rsa_export_raw(rsa, parsed.modulus_be.data(), parsed.modulus_be.size(), nullptr,
                                   0, nullptr, 0, nullptr, 0, nullptr, 0);
        }
    }
    mbedtls_pk_free(&pk);
    return parsed;
}

// -m0^-1 mod 2^32 bit by bit (Hensel lifting), a different route from the library's.
uint32_t minus_inverse(uint32_t m0) {
    uint32_t x = 0;
    for (int bit = 0; bit < 32; ++bit) {
        if (((m0 * x + 1u) >> bit) & 1u) x |= 1u << bit;
    }
    return x;
}

std::string expected_lines(uint32_t n0_inv, const uint8_t digest[32]) {
    char line[32];
    std::snprintf(line, sizeof line, "const n: 0x%08x\n", n0_inv);
    std::string text = std::string(line) + "hash:\n";
    for (int i = 0; i < 32; ++i) {
        std::snprintf(line, sizeof line, "%02x", digest[i]);
        text += line;
    }
    return text + "\n";
}

struct KeyForm {
    const char *name;
    Bytes key;
};

class CipherContext : public testing::Test {
  protected:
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
    Bytes n_le(parsed.modulus_be.rbegin(), parsed.modulus_be.rend());
    const uint32_t m0 = quorvex_test::detail::load_le32(n_le.data());
    const uint32_t n0_inv = minus_inverse(m0);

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
        const uint8_t e_65537[4] = {0x01, 0x00, 0x01, 0x00};
        EXPECT_EQ(std::memcmp(record.e, e_65537, 4), 0);
        EXPECT_EQ(quorvex_test::detail::load_le32(record.n0_inv), n0_inv);
        EXPECT_EQ(n0_inv * m0, 0xFFFFFFFFu);

        uint32_t routine_n0_inv = 0;
        uint8_t rr[256];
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

        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&record);
        if (first_record.empty()) first_record.assign(bytes, bytes + 520);
        EXPECT_EQ(Bytes(bytes, bytes + 520), first_record);
        firmwareCipher_free(context);
    }
}

struct RefusedKey {
    const char *name;
    Bytes key;
    bool parses_elsewhere;  // mbedTLS takes it: the refusal is the library's own check
};

TEST_F(CipherContext, RefusesKeysThatDoNotFitAndPrintsNothing) {
    const RefusedKey refused[] = {
        {"PEM ending in its line feed", read_test_data("test_only_rsa2048_pkcs1.pem"), false},
        {"PKCS#8 PEM without zero", read_test_data("test_only_rsa2048_pkcs8.pem"), false},
        {"encrypted PEM", read_test_data("test_only_rsa2048_encrypted.pem"), false},
        {"encrypted PEM + zero", read_test_data("test_only_rsa2048_encrypted_nul.pem"), false},
        {"empty", Bytes{}, false},
        {"truncated DER", first_half(read_test_data("test_only_rsa2048_pkcs1.der")), false},
        {"EC P-256", read_test_data("test_only_ec_p256.der"), true},
        {"RSA-1024", read_test_data("test_only_rsa1024.der"), true},
        {"RSA-3072", read_test_data("test_only_rsa3072.der"), true},
        {"exponent 2^24 + 1", read_test_data("test_only_rsa2048_e16777217.der"), true},
    };
    for (const RefusedKey &key : refused) {
        SCOPED_TRACE(key.name);
        EXPECT_EQ(parse_independently(key.key).parses, key.parses_elsewhere);
        std::string printed;
        EXPECT_EQ(init_capturing(key.key, printed), nullptr);
        EXPECT_EQ(printed, "");
    }

    testing::internal::CaptureStdout();
    EXPECT_EQ(firmwareCipher_init(nullptr, 100), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CipherContext, ExponentKeyReallyHasAWideExponent) {
    // Guards the fixture: the refused key differs from a good one only by its exponent.
    const Bytes key = read_test_data("test_only_rsa2048_e16777217.der");
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    ASSERT_EQ(mbedtls_pk_parse_key(&pk, key.data(), key.size(), nullptr, 0), 0);
    mbedtls_mpi e;
    mbedtls_mpi_init(&e);
    ASSERT_EQ(mbedtls_rsa_export(mbedtls_pk_rsa(pk), nullptr, nullptr, nullptr, nullptr, &e), 0);
    EXPECT_EQ(mbedtls_mpi_bitlen(&e), 25u);
    EXPECT_EQ(mbedtls_rsa_get_len(mbedtls_pk_rsa(pk)), 256u);
    mbedtls_mpi_free(&e);
    mbedtls_pk_free(&pk);
}

}  // namespace
