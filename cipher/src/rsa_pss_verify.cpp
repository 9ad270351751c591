// RSASSA-PSS verification under a device key record: what the device's loader does, used by the
// packager to check its own signature and by the image checker.
#include <cstring>

#include <mbedtls/rsa.h>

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
