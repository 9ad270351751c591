// RSASSA-PSS verification under a device key record: what the device's loader does, used by the
// packager to check its own signature and by the image checker.
#include <cstring>

#include <mbedtls/rsa.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"

namespace {

// A thread's last key, ready for the next check. A batch checks every image under one signer,
// and a fresh context added a third to each check: the completion, the key check and R^2 mod n,
// which mbedTLS works out at a context's first public operation and keeps in the context.
class PreparedKey {
  public:
    PreparedKey() { mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256); }
    ~PreparedKey() { mbedtls_rsa_free(&rsa_); }
    PreparedKey(const PreparedKey &) = delete;
    PreparedKey &operator=(const PreparedKey &) = delete;

    // The context for the record's n and e, or nullptr when they make no usable key.
    mbedtls_rsa_context *for_record(const rsa_device_pubkey &record) {
        if (ready_ && std::memcmp(n_, record.n, sizeof n_) == 0 &&
            std::memcmp(e_, record.e, sizeof e_) == 0) {
            return &rsa_;
        }
        ready_ = false;
        mbedtls_rsa_free(&rsa_);
        mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
        mbedtls_mpi n, e;
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
        const bool usable = mbedtls_mpi_read_binary_le(&n, record.n, sizeof record.n) == 0 &&
                            mbedtls_mpi_read_binary_le(&e, record.e, sizeof record.e) == 0 &&
                            mbedtls_rsa_import(&rsa_, &n, nullptr, nullptr, nullptr, &e) == 0 &&
                            mbedtls_rsa_complete(&rsa_) == 0 &&
                            mbedtls_rsa_check_pubkey(&rsa_) == 0 &&
                            mbedtls_rsa_get_len(&rsa_) == RSA_DEVICE_MODULUS_BYTES;
        mbedtls_mpi_free(&e);
        mbedtls_mpi_free(&n);
        if (!usable) return nullptr;
        std::memcpy(n_, record.n, sizeof n_);
        std::memcpy(e_, record.e, sizeof e_);
        ready_ = true;
        return &rsa_;
    }

  private:
    mbedtls_rsa_context rsa_;
    uint8_t n_[sizeof rsa_device_pubkey::n] = {};
    uint8_t e_[sizeof rsa_device_pubkey::e] = {};
    bool ready_ = false;
};

thread_local PreparedKey t_prepared;

}  // namespace

extern "C" int32_t rsa_verify_pss(const rsa_device_pubkey *record, const uint8_t hash[32],
                                  const uint8_t signature[256]) {
    if (record == nullptr || hash == nullptr || signature == nullptr) {
        return RSA_PSS_UNUSABLE_KEY;
    }
    mbedtls_rsa_context *rsa = t_prepared.for_record(*record);
    if (rsa == nullptr) return RSA_PSS_UNUSABLE_KEY;
    // Stored least significant byte first; mbedTLS wants the standard octet string.
    uint8_t octets[RSA_SIGNATURE_BYTES];
    for (size_t i = 0; i < sizeof octets; ++i) octets[i] = signature[sizeof octets - 1 - i];
    const int rc = mbedtls_rsa_rsassa_pss_verify_ext(
        rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, FIRMWARE_CIPHER_DIGEST_BYTES,
        hash, MBEDTLS_MD_SHA256, FIRMWARE_CIPHER_DIGEST_BYTES, octets);
    return rc == 0 ? RSA_PSS_VALID : RSA_PSS_INVALID;
}

namespace {

constexpr size_t kHashBytes = FIRMWARE_CIPHER_DIGEST_BYTES;
constexpr size_t kSaltBytes = 32;

// MGF1 with SHA-256 (RFC 8017, B.2.1): mask bytes from seed, XORed into out.
void xor_mgf1(const uint8_t *seed, size_t seed_length, uint8_t *out, size_t length) {
    uint8_t input[kHashBytes + 4];
    std::memcpy(input, seed, seed_length);
    uint8_t block[kHashBytes];
    for (uint32_t counter = 0; length > 0; ++counter) {
        for (int i = 0; i < 4; ++i)
            input[seed_length + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
        sha256_digest(input, static_cast<uint32_t>(seed_length + 4), block);
        const size_t take = length < kHashBytes ? length : kHashBytes;
        for (size_t i = 0; i < take; ++i) out[i] ^= block[i];
        out += take;
        length -= take;
    }
}

// The DigestInfo of SHA-256 that EMSA-PKCS1-v1_5 puts before the hash (RFC 8017, 9.2, note 1).
const uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

bool is_pkcs1_v15(const uint8_t *em, size_t length) {
    // 00 01 FF .. FF 00 DigestInfo H, at least 8 bytes of FF.
    const size_t tail = sizeof kSha256DigestInfo + kHashBytes;
    if (length < tail + 11 || em[0] != 0x00 || em[1] != 0x01) return false;
    const size_t zero = length - tail - 1;
    for (size_t i = 2; i < zero; ++i)
        if (em[i] != 0xFF) return false;
    return em[zero] == 0x00 &&
           std::memcmp(em + zero + 1, kSha256DigestInfo, sizeof kSha256DigestInfo) == 0;
}

}  // namespace

extern "C" rsa_signature_kind rsa_classify_signature(const rsa_device_pubkey *record,
                                                     const uint8_t hash[32],
                                                     const uint8_t signature[256]) {
    if (record == nullptr || hash == nullptr || signature == nullptr)
        return RSA_SIGNATURE_UNUSABLE_KEY;
    mbedtls_rsa_context *rsa = t_prepared.for_record(*record);
    if (rsa == nullptr) return RSA_SIGNATURE_UNUSABLE_KEY;
    if (rsa_verify_pss(record, hash, signature) == RSA_PSS_VALID) return RSA_SIGNATURE_VALID;
    uint8_t octets[RSA_SIGNATURE_BYTES];
    uint8_t em[RSA_SIGNATURE_BYTES];
    for (size_t i = 0; i < sizeof octets; ++i) octets[i] = signature[sizeof octets - 1 - i];
    // s^e mod n: refused for a value not below n, which no signature of this key is.
    if (mbedtls_rsa_public(rsa, octets, em) != 0) return RSA_SIGNATURE_NOT_THIS_KEY;
    if (is_pkcs1_v15(em, sizeof em)) return RSA_SIGNATURE_PKCS1_V15;

    // EMSA-PSS decoding (RFC 8017, 9.1.2), with emBits = modBits - 1.
    const size_t mod_bits = mbedtls_mpi_bitlen(&rsa->N);
    const size_t em_bits = mod_bits - 1;
    const size_t em_length = (em_bits + 7) / 8;
    const uint8_t *encoded = em + sizeof em - em_length;
    if (em_length < sizeof em && em[0] != 0) return RSA_SIGNATURE_NOT_THIS_KEY;
    if (em_length < kHashBytes + 2 || encoded[em_length - 1] != 0xBC)
        return RSA_SIGNATURE_NOT_THIS_KEY;
    const size_t db_length = em_length - kHashBytes - 1;
    const uint8_t *h = encoded + db_length;
    const unsigned unused_bits = static_cast<unsigned>(8 * em_length - em_bits);
    const uint8_t top_mask = static_cast<uint8_t>(0xFF >> unused_bits);
    if ((encoded[0] & ~top_mask) != 0) return RSA_SIGNATURE_NOT_THIS_KEY;
    uint8_t db[RSA_SIGNATURE_BYTES];
    std::memcpy(db, encoded, db_length);
    xor_mgf1(h, kHashBytes, db, db_length);
    db[0] &= top_mask;
    size_t one = 0;
    while (one < db_length && db[one] == 0) ++one;
    if (one == db_length || db[one] != 0x01) return RSA_SIGNATURE_NOT_THIS_KEY;
    const size_t salt_length = db_length - one - 1;
    if (salt_length != kSaltBytes) return RSA_SIGNATURE_PSS_OTHER_SALT;
    return RSA_SIGNATURE_PSS_OTHER_DATA;  // well formed, yet it did not verify: other data
}
